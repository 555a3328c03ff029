// The service-manager operations over the notify-socket protocol.
//
// A Linux service manager that waits for readiness (systemd's Type=notify,
// or the bundled supervisor) passes the path of a datagram socket in
// NOTIFY_SOCKET; the service reports "READY=1" there once it runs, and is
// asked to stop with SIGTERM. The dispatcher plays the part the Windows
// service control manager plays: it keeps the main thread, runs the
// service main function on a thread of its own, and delivers stop requests
// to the registered handler on the main thread.

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include "platform/process_exit.h"
#include "platform/service_manager.h"

namespace platform {

namespace {

// What the dispatcher shares with the registration: the stand-in for the
// manager's own bookkeeping, written once by register_control_handler.
struct Registration {
  std::atomic<ControlHandlerFunction> handler{nullptr};
  std::atomic<void*> context{nullptr};
  // The exit code of the service's stop report, and whether the service
  // has reported itself stopped or its main function has returned: the
  // dispatcher's result.
  std::atomic<std::uint32_t> exit_code{0};
  std::atomic<bool> service_ended{false};
  // The thread in the dispatcher, which is woken (SIGUSR1) when the
  // service has ended; set before any other thread of the service exists.
  pthread_t dispatcher{};
};

Registration& registration() {
  static Registration instance;
  return instance;
}

// The notify socket's address, from NOTIFY_SOCKET ("@name" is abstract).
bool notify_address(sockaddr_un& address, socklen_t& length) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (path == nullptr || path[0] == '\0') return false;
  std::size_t size = std::strlen(path);
  if (size >= sizeof address.sun_path) return false;
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path, size);
  if (path[0] == '@') address.sun_path[0] = '\0';
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + size);
  return true;
}

// Sends one notify message; the error of the failing call otherwise.
Status notify(const std::string& message) {
  sockaddr_un address;
  socklen_t length;
  if (!notify_address(address, length)) return OsError{ENOENT};
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return OsError{static_cast<std::uint32_t>(errno)};
  ssize_t sent = ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL,
                          reinterpret_cast<const sockaddr*>(&address), length);
  int error = errno;
  ::close(fd);
  if (sent < 0) return OsError{static_cast<std::uint32_t>(error)};
  return Ok{};
}

// Whether NOTIFY_SOCKET names a socket we can reach: the test a Windows
// service gets from its dispatcher call.
Status probe_notify_socket() {
  sockaddr_un address;
  socklen_t length;
  if (!notify_address(address, length)) return OsError{ENOENT};
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return OsError{static_cast<std::uint32_t>(errno)};
  int connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length);
  int error = errno;
  ::close(fd);
  if (connected != 0) return OsError{static_cast<std::uint32_t>(error)};
  return Ok{};
}

// Lets the dispatcher return: the service has ended.
void end_service() {
  registration().service_ended.store(true);
  pthread_kill(registration().dispatcher, SIGUSR1);
}

}  // namespace

Result<std::uint32_t> run_service_dispatcher(std::string_view, ServiceMainFunction service_main) {
  if (Status probed = probe_notify_socket(); !probed) return probed.error();

  // Stop requests are taken on this thread only: block them here before any
  // other thread exists, so every thread of the service inherits the block.
  // SIGUSR1 is how the service says that it has ended (reported itself
  // stopped, or its main function returned), as the dispatcher call of a
  // Windows service returns then.
  sigset_t dispatcher_signals;
  sigemptyset(&dispatcher_signals);
  sigaddset(&dispatcher_signals, SIGTERM);
  sigaddset(&dispatcher_signals, SIGINT);
  sigaddset(&dispatcher_signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &dispatcher_signals, nullptr);
  // A client that goes away mid-reply must not end the service.
  ::signal(SIGPIPE, SIG_IGN);

  registration().dispatcher = pthread_self();
  try {
    std::thread([service_main] {
      service_main(0, nullptr);
      end_service();
    }).detach();
  } catch (const std::system_error& error) {
    return OsError{static_cast<std::uint32_t>(error.code().value())};
  }

  for (;;) {
    int received = 0;
    if (sigwait(&dispatcher_signals, &received) != 0) continue;
    if (received == SIGUSR1) {
      // Anyone may send SIGUSR1; only the service's own counts.
      if (registration().service_ended.load()) return registration().exit_code.load();
      continue;
    }
    ControlHandlerFunction handler = registration().handler.load();
    // Before a handler exists the manager has nobody to ask: a stop then
    // simply ends the process, as the manager would.
    if (handler == nullptr) exit_process_now(0);
    handler(kServiceControlStop, 0, nullptr, registration().context.load());
  }
}

std::string describe_dispatcher_failure(OsError error) {
  std::string description =
      "this program is a service and was not started by a service manager "
      "(NOTIFY_SOCKET does not name a usable notify socket";
  if (error.code != ENOENT) description += ": " + system_error_text(error);
  description +=
      "); run it under systemd with Type=notify, or through the bundled supervisor: "
      "qz-supervise <path of this program>";
  return description;
}

Result<ServiceStatusHandle> register_control_handler(std::string_view service_name,
                                                     ControlHandlerFunction handler,
                                                     void* context) {
  if (service_name.find('\0') != std::string_view::npos) return OsError{EINVAL};
  registration().context.store(context);
  registration().handler.store(handler);
  return ServiceStatusHandle{&registration()};
}

Status report_service_status(ServiceStatusHandle, const ServiceStatus& status) {
  switch (status.current_state) {
    case kServiceStopped: {
      // The manager hears the cause before the process ends; a message
      // that does not reach it does not keep the service from stopping.
      Status told = Ok{};
      if (status.win32_exit_code != 0) {
        told = notify("ERRNO=" + std::to_string(status.win32_exit_code) + "\n");
      }
      registration().exit_code.store(status.win32_exit_code);
      end_service();
      return told;
    }
    case kServiceStopPending:
      return notify("STOPPING=1\n");
    case kServiceRunning:
      return notify("READY=1\nMAINPID=" + std::to_string(::getpid()) + "\n");
    default:
      return Ok{};
  }
}

}  // namespace platform
