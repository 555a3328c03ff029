// ServiceHost: how the service and its service manager meet, in the
// service's own terms. The service tells its manager that it is ready,
// that a stop is under way, and that it has stopped (with an exit code);
// the manager asks it to stop.
//
// Windows: the service control manager (StartServiceCtrlDispatcherW, the
// service main function, RegisterServiceCtrlHandlerExW, the HandlerEx
// callback, SetServiceStatus). Linux: the notify-socket readiness protocol
// of Linux service managers; the dispatcher runs the service main function
// on a thread of its own and turns SIGTERM (and SIGINT, for a terminal
// user) into a stop request on the calling thread, which it keeps.
//
// On both, the dispatcher returns once the service has reported itself
// stopped (or, on Linux, once the service main function has returned),
// while other threads of the service may still run: the caller ends the
// process then, without running static destructors.
//
// The dispatcher is entered once, from the process's main thread. The host
// it hands the service main function lives for the rest of the process;
// its methods may be called from any thread. Tests drive the run sequence
// through a ServiceHost of their own.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/os_error.h"

namespace platform {

class ServiceHost {
 public:
  // Called when the manager asks the service to stop, on a thread of the
  // manager's (Linux: the dispatcher's), which waits for it: it must
  // return promptly. It may be called more than once.
  using StopHandler = std::function<void()>;

  virtual ~ServiceHost() = default;

  // Registers the service with its manager: from the return on, a stop
  // request calls `stop_requested`, which must stay callable for the rest
  // of the process. Called once, before any report. A stop request that
  // comes before the registration has returned has nobody to tell: the
  // process ends at once with exit code 0, as the manager would end it.
  virtual Status listen_for_stop(StopHandler stop_requested) = 0;

  // The service runs and takes stop requests (Windows: SERVICE_RUNNING,
  // accepting the stop control; Linux: READY=1 and MAINPID).
  virtual Status report_ready() = 0;

  // A stop is under way and takes no longer than a few seconds (Windows:
  // SERVICE_STOP_PENDING, check point 1, a wait hint of 10 s; Linux:
  // STOPPING=1).
  virtual Status report_stopping() = 0;

  // The service has stopped, with `exit_code` 0 after a stop request, or
  // the system's code of the failure that kept it from running. The
  // dispatcher returns then with that code, and the manager may end the
  // process at any moment: nothing of the service may run after it
  // (Windows: SERVICE_STOPPED with the code as its Win32 exit code; Linux:
  // ERRNO=<code> when it is not 0).
  virtual Status report_stopped(std::uint32_t exit_code) = 0;
};

// The service main function: the service, given its host. Start
// parameters are not passed on (the service takes none).
using ServiceMainFunction = void (*)(ServiceHost& host);

// Connects the process to the service manager and blocks for the life of
// the service, calling `service_main` on a thread of the manager's. Returns
// an error at once when the process was not started by a service manager
// (Windows: 1063). Returns once the service has reported itself stopped
// (Linux: also once the service main function has returned), with the exit
// code of that report (0 when it reported no stop).
Result<std::uint32_t> run_service_dispatcher(std::string_view service_name,
                                             ServiceMainFunction service_main);

// The one-line description of a failed dispatcher call, for the entry
// point's "Error: " line.
std::string describe_dispatcher_failure(OsError error);

}  // namespace platform
