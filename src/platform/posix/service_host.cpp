// The service host over the notify-socket protocol.
//
// A Linux service manager that waits for readiness (systemd's Type=notify,
// or the bundled supervisor) passes the path of a datagram socket in
// NOTIFY_SOCKET; the service reports "READY=1" there once it runs, and is
// asked to stop with SIGTERM. The dispatcher plays the part the Windows
// service control manager plays: it keeps the main thread, runs the
// service main function on a thread of its own, and delivers stop requests
// to the service's stop handler on the main thread.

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
#include "platform/service_host.h"

namespace platform {

namespace {

// The one host of the process: the stand-in for the manager's own
// bookkeeping. The dispatcher and the service share it; it lives for the
// rest of the process (a function-local static), as the registration does.
class NotifySocketHost final : public ServiceHost {
 public:
  Status listen_for_stop(StopHandler stop_requested) override;
  Status report_ready() override;
  Status report_stopping() override;
  Status report_stopped(std::uint32_t exit_code) override;

  std::string_view service_name;  // set by the dispatcher before the service runs
  // The service's stop handler, written once before `registered` is set.
  StopHandler stop_handler;
  std::atomic<bool> registered{false};
  // The exit code of the service's stop report, and whether the service
  // has reported itself stopped or its main function has returned: the
  // dispatcher's result.
  std::atomic<std::uint32_t> exit_code{0};
  std::atomic<bool> service_ended{false};
  // The thread in the dispatcher, which is woken (SIGUSR1) when the
  // service has ended; set before any other thread of the service exists.
  pthread_t dispatcher{};
};

NotifySocketHost& host() {
  static NotifySocketHost instance;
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
  host().service_ended.store(true);
  pthread_kill(host().dispatcher, SIGUSR1);
}

}  // namespace

Result<std::uint32_t> run_service_dispatcher(std::string_view service_name,
                                             ServiceMainFunction service_main) {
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

  host().dispatcher = pthread_self();
  host().service_name = service_name;
  try {
    std::thread([service_main] {
      service_main(host());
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
      if (host().service_ended.load()) return host().exit_code.load();
      continue;
    }
    // Before the service has registered the manager has nobody to ask: a
    // stop then simply ends the process, as the manager would.
    if (!host().registered.load()) exit_process_now(0);
    host().stop_handler();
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

Status NotifySocketHost::listen_for_stop(StopHandler stop_requested) {
  if (service_name.find('\0') != std::string_view::npos) return OsError{EINVAL};
  stop_handler = std::move(stop_requested);
  registered.store(true);
  return Ok{};
}

Status NotifySocketHost::report_ready() {
  return notify("READY=1\nMAINPID=" + std::to_string(::getpid()) + "\n");
}

Status NotifySocketHost::report_stopping() {
  return notify("STOPPING=1\n");
}

Status NotifySocketHost::report_stopped(std::uint32_t code) {
  // The manager hears the cause before the process ends; a message that
  // does not reach it does not keep the service from stopping.
  Status told = Ok{};
  if (code != 0) told = notify("ERRNO=" + std::to_string(code) + "\n");
  exit_code.store(code);
  end_service();
  return told;
}

}  // namespace platform
