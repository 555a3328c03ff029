#include "service/windows/control_handler.h"

#include "platform/listener.h"
#include "platform/process_exit.h"

namespace service {

namespace {

constexpr std::uint32_t kControlStop = 1;
constexpr std::uint32_t kControlInterrogate = 4;

}  // namespace

ControlDecision decide_control(std::uint32_t control) {
  switch (control) {
    case kControlStop:
      return {true, kNoError};
    case kControlInterrogate:
      return {false, kNoError};
    default:
      return {false, kErrorCallNotImplemented};
  }
}

std::uint32_t control_handler(std::uint32_t control, std::uint32_t, void*, void*) {
  ControlDecision decision = decide_control(control);
  if (decision.stop) {
    // The process's exit clean-up, then the end: other threads are cut
    // wherever they are, connections with them.
    platform::flush_standard_output();
    platform::release_socket_library();
    platform::exit_process_now(0);
  }
  return decision.result;
}

}  // namespace service
