// The five operations through which the service meets its service manager.
//
// Windows: the service control manager (StartServiceCtrlDispatcherW, the
// service main function, RegisterServiceCtrlHandlerExW, the HandlerEx
// callback, SetServiceStatus). Linux: the notify-socket readiness protocol
// of Linux service managers; the dispatcher runs the service main function
// on a thread of its own and turns SIGTERM (and SIGINT, for a terminal
// user) into the stop control on the calling thread, which it keeps.
//
// On both, the dispatcher returns once the service has reported
// SERVICE_STOPPED (or, on Linux, once the service main function has
// returned), while other threads of the service may still run: the caller
// ends the process then, without running static destructors.
//
// The dispatcher is entered once, from the process's main thread; the
// other operations may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/os_error.h"

namespace platform {

// The service main function: the argument count and vector the manager
// passes (Windows: wide strings; Linux: none).
using ServiceMainFunction = void (*)(std::uint32_t argc, wchar_t** argv);

// The control handler: control code, event type, event data, context.
using ControlHandlerFunction = std::uint32_t (*)(std::uint32_t control, std::uint32_t event_type,
                                                 void* event_data, void* context);

inline constexpr std::uint32_t kServiceControlStop = 1;
inline constexpr std::uint32_t kServiceControlInterrogate = 4;
inline constexpr std::uint32_t kServiceWin32OwnProcess = 0x10;
inline constexpr std::uint32_t kServiceStopped = 1;
inline constexpr std::uint32_t kServiceStopPending = 3;
inline constexpr std::uint32_t kServiceRunning = 4;
inline constexpr std::uint32_t kServiceAcceptStop = 1;

struct ServiceStatus {
  std::uint32_t service_type = kServiceWin32OwnProcess;
  std::uint32_t current_state = kServiceRunning;
  std::uint32_t controls_accepted = kServiceAcceptStop;
  std::uint32_t win32_exit_code = 0;
  std::uint32_t service_specific_exit_code = 0;
  std::uint32_t check_point = 0;
  std::uint32_t wait_hint = 0;
};

// Opaque token for the registered service (Windows: SERVICE_STATUS_HANDLE).
struct ServiceStatusHandle {
  void* value = nullptr;
};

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

// From its return on, controls for the service reach `handler`.
Result<ServiceStatusHandle> register_control_handler(std::string_view service_name,
                                                     ControlHandlerFunction handler, void* context);

// Linux: READY=1 for the running state, STOPPING=1 for the stop-pending
// state; the stopped state makes the dispatcher return, after ERRNO=<code>
// when it carries an exit code (the process then ends with exit code 1).
Status report_service_status(ServiceStatusHandle handle, const ServiceStatus& status);

}  // namespace platform
