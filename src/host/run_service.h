// run_service: the run sequence.
//
// Registers control_handler under ServiceName, opens the Control API's
// listener, reports the service as running (once), then serves the Control
// API for the rest of the process's life; a stop control makes the reports
// of the stop (control_handler.h). When the listener cannot be
// opened it reports the service stopped instead, with the system's error
// code as its exit code, and fails with that error (the failure is logged).
// Fails at once, silently, with the error of a failed registration or
// report.
#pragma once

#include <asio/awaitable.hpp>

#include "host/serve_control_api.h"
#include "platform/os_error.h"

namespace service {

asio::awaitable<platform::Status> run_service(hub::ControlApiExecutors executors);

}  // namespace service
