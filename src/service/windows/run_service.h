// run_service: the run sequence.
//
// Registers control_handler under ServiceName, reports the service as
// running (once; the only status report the service ever makes), then
// serves the Control API for the rest of the process's life. Fails at once,
// silently, with the error of a failed registration or report.
#pragma once

#include <asio/awaitable.hpp>

#include "platform/os_error.h"
#include "service/hub/serve_control_api.h"

namespace service {

asio::awaitable<platform::Status> run_service(hub::ControlApiExecutors executors);

}  // namespace service
