// The service host over the service control manager (advapi32).

#include <windows.h>

#include <atomic>
#include <string>

#include "platform/listener.h"
#include "platform/process_exit.h"
#include "platform/service_host.h"
#include "platform/win32/service_control.h"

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

// How long the manager should expect a stop to take: it takes
// milliseconds, the rest is a margin for a busy machine.
constexpr DWORD kStopWaitHintMs = 10000;

// The one host of the process, which the manager's callbacks reach: the
// service main function has no context of its own, the HandlerEx callback
// gets this one. It lives for the rest of the process (a function-local
// static), as the registration does.
class ScmServiceHost final : public ServiceHost {
 public:
  Status listen_for_stop(StopHandler stop_requested) override;
  Status report_ready() override;
  Status report_stopping() override;
  Status report_stopped(std::uint32_t exit_code) override;

  // Set by the dispatcher before the manager runs the service.
  std::string_view service_name;
  ServiceMainFunction service_main = nullptr;
  // The service's stop handler, written once before the registration.
  StopHandler stop_handler;
  // Set once the registration has returned it.
  std::atomic<SERVICE_STATUS_HANDLE> status_handle{nullptr};
  // The exit code of the service's stop report: the dispatcher's result
  // once the manager lets the dispatcher call return.
  std::atomic<std::uint32_t> reported_exit_code{0};

 private:
  Status report(DWORD state, DWORD controls_accepted, DWORD exit_code, DWORD check_point,
                DWORD wait_hint);
};

ScmServiceHost& host() {
  static ScmServiceHost instance;
  return instance;
}

// The service main function the manager calls, on a thread of its own.
void WINAPI service_main_entry(DWORD, LPWSTR*) {
  host().service_main(host());
}

}  // namespace

ControlDecision decide_service_control(std::uint32_t control) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
      return {true, NO_ERROR};
    case SERVICE_CONTROL_INTERROGATE:
      return {false, NO_ERROR};
    default:
      return {false, ERROR_CALL_NOT_IMPLEMENTED};
  }
}

DWORD WINAPI service_control_handler(DWORD control, DWORD, void*, void* context) {
  const ControlDecision decision = decide_service_control(control);
  if (!decision.stop) return decision.result;
  auto* service = static_cast<ScmServiceHost*>(context);
  if (service == nullptr || service->status_handle.load() == nullptr) {
    // Before the registration has returned the service has told its
    // manager nothing, so there is nothing to report: the process just
    // ends, after the exit clean-up.
    flush_standard_output();
    release_socket_library();
    exit_process_now(0);
  }
  service->stop_handler();
  return NO_ERROR;
}

Result<std::uint32_t> run_service_dispatcher(std::string_view service_name,
                                             ServiceMainFunction service_main) {
  host().service_name = service_name;
  host().service_main = service_main;
  std::wstring name = wide_name(service_name);
  SERVICE_TABLE_ENTRYW table[] = {
      {name.data(), service_main_entry},
      {nullptr, nullptr},
  };
  if (StartServiceCtrlDispatcherW(table) == 0) return OsError{GetLastError()};
  return host().reported_exit_code.load();
}

std::string describe_dispatcher_failure(OsError error) {
  return "Windows API call StartServiceCtrlDispatcherW failed with error " +
         std::to_string(error.code) + ": " + quoted_one_line(system_message(error.code));
}

Status ScmServiceHost::listen_for_stop(StopHandler stop_requested) {
  if (service_name.find('\0') != std::string_view::npos) return OsError{ERROR_INVALID_PARAMETER};
  stop_handler = std::move(stop_requested);
  SERVICE_STATUS_HANDLE handle;
  {
    std::wstring name = wide_name(service_name);
    handle = RegisterServiceCtrlHandlerExW(name.c_str(), service_control_handler, this);
  }
  if (handle == nullptr) return OsError{GetLastError()};
  status_handle.store(handle);
  return Ok{};
}

Status ScmServiceHost::report(DWORD state, DWORD controls_accepted, DWORD exit_code,
                              DWORD check_point, DWORD wait_hint) {
  SERVICE_STATUS record{};
  record.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  record.dwCurrentState = state;
  record.dwControlsAccepted = controls_accepted;
  record.dwWin32ExitCode = exit_code;
  record.dwServiceSpecificExitCode = 0;
  record.dwCheckPoint = check_point;
  record.dwWaitHint = wait_hint;
  if (state == SERVICE_STOPPED) reported_exit_code.store(exit_code);
  if (SetServiceStatus(status_handle.load(), &record) == 0) return OsError{GetLastError()};
  return Ok{};
}

Status ScmServiceHost::report_ready() {
  return report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP, NO_ERROR, 0, 0);
}

Status ScmServiceHost::report_stopping() {
  return report(SERVICE_STOP_PENDING, 0, NO_ERROR, 1, kStopWaitHintMs);
}

Status ScmServiceHost::report_stopped(std::uint32_t exit_code) {
  return report(SERVICE_STOPPED, 0, exit_code, 0, 0);
}

}  // namespace platform
