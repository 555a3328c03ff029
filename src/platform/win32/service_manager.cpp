// The service-manager operations over advapi32.

#include <windows.h>

#include <atomic>
#include <string>

#include "platform/service_manager.h"

namespace platform {

namespace {

// The name converted afresh for each call, as the calls want it: UTF-16,
// NUL-terminated, alive until the call returns. The name is ASCII.
std::wstring wide_name(std::string_view name) {
  return std::wstring(name.begin(), name.end());
}

// The system's message made safe for one line inside double quotes.
std::string quoted_one_line(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}

// The exit code of the service's stop report: the dispatcher's result once
// the manager lets the dispatcher call return.
std::atomic<std::uint32_t>& reported_exit_code() {
  static std::atomic<std::uint32_t> code{0};
  return code;
}

}  // namespace

Result<std::uint32_t> run_service_dispatcher(std::string_view service_name,
                                             ServiceMainFunction service_main) {
  std::wstring name = wide_name(service_name);
  SERVICE_TABLE_ENTRYW table[] = {
      {name.data(), reinterpret_cast<LPSERVICE_MAIN_FUNCTIONW>(service_main)},
      {nullptr, nullptr},
  };
  if (StartServiceCtrlDispatcherW(table) == 0) return OsError{GetLastError()};
  return reported_exit_code().load();
}

std::string describe_dispatcher_failure(OsError error) {
  return "Windows API call StartServiceCtrlDispatcherW failed with error " +
         std::to_string(error.code) + ": " + quoted_one_line(system_message(error.code));
}

Result<ServiceStatusHandle> register_control_handler(std::string_view service_name,
                                                     ControlHandlerFunction handler,
                                                     void* context) {
  if (service_name.find('\0') != std::string_view::npos) return OsError{ERROR_INVALID_PARAMETER};
  SERVICE_STATUS_HANDLE handle;
  {
    std::wstring name = wide_name(service_name);
    handle = RegisterServiceCtrlHandlerExW(
        name.c_str(), reinterpret_cast<LPHANDLER_FUNCTION_EX>(handler), context);
  }
  if (handle == nullptr) return OsError{GetLastError()};
  return ServiceStatusHandle{reinterpret_cast<void*>(handle)};
}

Status report_service_status(ServiceStatusHandle handle, const ServiceStatus& status) {
  SERVICE_STATUS record{};
  record.dwServiceType = status.service_type;
  record.dwCurrentState = status.current_state;
  record.dwControlsAccepted = status.controls_accepted;
  record.dwWin32ExitCode = status.win32_exit_code;
  record.dwServiceSpecificExitCode = status.service_specific_exit_code;
  record.dwCheckPoint = status.check_point;
  record.dwWaitHint = status.wait_hint;
  if (status.current_state == kServiceStopped) reported_exit_code().store(status.win32_exit_code);
  if (SetServiceStatus(reinterpret_cast<SERVICE_STATUS_HANDLE>(handle.value), &record) == 0) {
    return OsError{GetLastError()};
  }
  return Ok{};
}

}  // namespace platform
