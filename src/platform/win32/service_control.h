// What the Windows backend answers each control code the service control
// manager sends (service_host.cpp): stop (1) is the one code that stops and
// answers NO_ERROR; interrogate (4) answers NO_ERROR; every other code
// answers ERROR_CALL_NOT_IMPLEMENTED (120). Event types and data never
// change the answer.
#pragma once

#include <windows.h>

#include <cstdint>

namespace platform {

struct ControlDecision {
  bool stop = false;         // ask the service to stop
  std::uint32_t result = 0;  // the answer
};

ControlDecision decide_service_control(std::uint32_t control);

// The HandlerEx callback the backend registers; `context` is its host. A
// stop reaches the service's stop handler, or ends the process at once when
// the service has not registered yet (no context, or no status handle).
DWORD WINAPI service_control_handler(DWORD control, DWORD event_type, void* event_data,
                                     void* context);

}  // namespace platform
