#include "host/control_handler.h"

#include <thread>

#include "platform/listener.h"
#include "platform/process_exit.h"

namespace service {

namespace {

// How long the manager should expect the stop to take: it takes
// milliseconds, the rest is a margin for a busy machine.
constexpr std::uint32_t kStopWaitHintMs = 10000;

void clean_up_for_exit() {
  platform::flush_standard_output();
  platform::release_socket_library();
}

// The end of the stop, once the handler has answered: the exit clean-up,
// then the stopped report. Nothing of the service may run after the report
// (the manager may end the process from then on): the dispatcher returns on
// the main thread, which ends the process with exit code 0. On Windows the
// dispatcher is that thread, so it has sent the handler's answer before it
// returns; ending the process here instead could cut that answer off.
void finish_stop(platform::ServiceStatusHandle handle) noexcept {
  clean_up_for_exit();
  platform::ServiceStatus stopped;
  stopped.current_state = platform::kServiceStopped;
  stopped.controls_accepted = 0;
  // A manager that did not take the report never lets the dispatcher
  // return: the process ends here, as a stop must end it.
  if (!platform::report_service_status(handle, stopped)) platform::exit_process_now(0);
}

}  // namespace

ControlDecision decide_control(std::uint32_t control) {
  switch (control) {
    case platform::kServiceControlStop:
      return {true, kNoError};
    case platform::kServiceControlInterrogate:
      return {false, kNoError};
    default:
      return {false, kErrorCallNotImplemented};
  }
}

std::uint32_t control_handler(std::uint32_t control, std::uint32_t, void*, void* context) {
  ControlDecision decision = decide_control(control);
  if (!decision.stop) return decision.result;

  auto* service = static_cast<ControlContext*>(context);
  std::optional<platform::ServiceStatusHandle> handle;
  if (service != nullptr) {
    // A stop that is already under way needs nothing more.
    if (!service->begin_stop()) return kNoError;
    handle = service->status_handle();
  }
  if (!handle) {
    // Before the registration has returned the service has told its
    // manager nothing, so there is nothing to report: the process just ends.
    clean_up_for_exit();
    platform::exit_process_now(0);
  }

  platform::ServiceStatus pending;
  pending.current_state = platform::kServiceStopPending;
  pending.controls_accepted = 0;
  pending.check_point = 1;
  pending.wait_hint = kStopWaitHintMs;
  (void)platform::report_service_status(*handle, pending);

  // The handler answers at once; the rest of the stop runs on a thread of
  // its own, or here when none can be started.
  try {
    std::thread(finish_stop, *handle).detach();
  } catch (...) {
    finish_stop(*handle);
  }
  return kNoError;
}

}  // namespace service
