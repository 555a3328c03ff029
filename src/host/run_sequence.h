// run_service: the run sequence.
//
// Registers for stop requests with the service's host, opens the Control
// API's listener, reports the service ready (once), then serves the
// Control API for the rest of the process's life. When the listener cannot
// be opened it reports the service stopped instead, with the system's
// error code as its exit code, and fails with that error (the failure is
// logged). Fails at once, silently, with the error of a failed
// registration or ready report.
//
// A stop request (the first; later ones change nothing) reports the stop
// under way and returns at once; a thread of its own then runs the
// process's exit clean-up and reports the service stopped with exit code
// 0, upon which the dispatcher returns and the process ends with exit code
// 0. When the host does not take that report, the process ends there, with
// exit code 0. The stop does not end a running child (it keeps running),
// does not wait for anything the service is doing, and cuts open
// connections with the process. A manager that sees no stopped report
// counts the end of the process as a crash (Windows logs it and runs the
// recovery actions, which restart the service), so a stop always reports
// it.
#pragma once

#include <asio/awaitable.hpp>
#include <functional>

#include "host/control_port.h"
#include "platform/listener.h"
#include "platform/os_error.h"
#include "platform/service_host.h"

namespace host {

// What the run sequence does between its reports; the service's own are
// the Control API's (run_service), tests bring their own.
struct ServiceSteps {
  // Opens the listener; its failure is logged.
  std::function<platform::Result<platform::NativeSocket>()> open_listener;
  // Serves on the listener for the rest of the process's life.
  std::function<asio::awaitable<void>(platform::NativeSocket listener)> serve;
  // The process's clean-up on the way out, before a stop is reported
  // (nothing of the service may run after that report).
  std::function<void()> clean_up_for_exit;
};

// The run sequence over `host`, which must live for the rest of the
// process (the stop handling it registers does).
asio::awaitable<platform::Status> run_sequence(platform::ServiceHost& host, ServiceSteps steps);

// The run sequence with the service's own steps: builds the service's
// state (ServiceState) and serves the Control API over it on `executors`.
asio::awaitable<platform::Status> run_service(platform::ServiceHost& host,
                                              ControlApiExecutors executors);

}  // namespace host
