// control_handler: what the service does with each control its manager
// sends.
//
// Interrogate answers NO_ERROR; every code but stop and interrogate answers
// ERROR_CALL_NOT_IMPLEMENTED. Stop reports SERVICE_STOP_PENDING and answers
// NO_ERROR; a thread of its own then runs the process's exit clean-up and
// reports SERVICE_STOPPED with exit code 0, upon which the dispatcher
// returns and the process ends with exit code 0. The stop does not end a
// running child (it keeps running), does not wait for anything the service
// is doing, and cuts open connections with the process. A manager that
// sees no stopped report counts the end of the process as a crash (Windows
// logs it and runs the recovery actions, which restart the service), so a
// stop always reports it.
//
// The handler shares only its ControlContext with the rest of the service
// and takes no lock; it is called on the dispatcher's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "platform/service_manager.h"

namespace service {

inline constexpr std::uint32_t kNoError = 0;
inline constexpr std::uint32_t kErrorCallNotImplemented = 120;

struct ControlDecision {
  bool stop = false;         // stop the service
  std::uint32_t result = 0;  // the answer otherwise
};

// The decision for one control code; the event type and data never change it.
ControlDecision decide_control(std::uint32_t control);

// The context the manager hands back to control_handler: the status handle
// the stop reports with, once the registration has returned it, and
// whether a stop is under way. It must live as long as the registration,
// which is the rest of the process's life. Thread-safe.
class ControlContext {
 public:
  void set_status_handle(platform::ServiceStatusHandle handle) { handle_.store(handle.value); }
  std::optional<platform::ServiceStatusHandle> status_handle() const {
    void* value = handle_.load();
    if (value == nullptr) return std::nullopt;
    return platform::ServiceStatusHandle{value};
  }
  // True for the first caller only.
  bool begin_stop() { return !stopping_.exchange(true); }

 private:
  std::atomic<void*> handle_{nullptr};
  std::atomic<bool> stopping_{false};
};

// The HandlerEx callback registered with the service manager; `context` is
// the service's ControlContext.
std::uint32_t control_handler(std::uint32_t control, std::uint32_t event_type, void* event_data,
                              void* context);

}  // namespace service
