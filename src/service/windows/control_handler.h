// control_handler: what the service does with each control its manager
// sends.
//
// Interrogate answers NO_ERROR; stop ends the process with exit code 0 at
// once (no status report, no clean-up of the hub or the runtime, a running
// child keeps running); every other code answers
// ERROR_CALL_NOT_IMPLEMENTED. Stateless; it shares nothing with the rest of
// the service and takes no lock.
#pragma once

#include <cstdint>

namespace service {

inline constexpr std::uint32_t kNoError = 0;
inline constexpr std::uint32_t kErrorCallNotImplemented = 120;

struct ControlDecision {
  bool stop = false;         // end the process; nothing is returned
  std::uint32_t result = 0;  // the answer otherwise
};

// The decision for one control code; the event type and data never change it.
ControlDecision decide_control(std::uint32_t control);

// The HandlerEx callback registered with the service manager.
std::uint32_t control_handler(std::uint32_t control, std::uint32_t event_type, void* event_data,
                              void* context);

}  // namespace service
