#include "platform/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

void ensure_socket_library() {}
void release_socket_library() {}

Result<NativeSocket> open_loopback_listener(std::uint16_t port, int backlog) {
  // SOCK_CLOEXEC: a launched child must never hold the service's port.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return OsError{static_cast<std::uint32_t>(errno)};

  // Linux refuses the bind while connections of an earlier run linger in
  // TIME_WAIT, which Windows does not; SO_REUSEADDR lifts exactly that.
  // Unlike its Windows namesake it never lets a second socket bind a port
  // that is listening, so another instance still fails to start.
  int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    OsError error{static_cast<std::uint32_t>(errno)};
    ::close(fd);
    return error;
  }

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, backlog) != 0) {
    OsError error{static_cast<std::uint32_t>(errno)};
    ::close(fd);
    return error;
  }
  return fd;
}

Result<NativeSocket> accept_connection(NativeSocket listener) {
  for (;;) {
    // Close-on-exec from the start: no launch can catch the socket before
    // it is marked. Non-blocking, as the runtime drives it.
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) return fd;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return OsError{static_cast<std::uint32_t>(errno)};
    // Nobody waits: only now wait for the next client.
    pollfd ready{listener, POLLIN, 0};
    if (::poll(&ready, 1, -1) < 0 && errno != EINTR)
      return OsError{static_cast<std::uint32_t>(errno)};
  }
}

bool is_client_accept_error(OsError error) {
  return error.code == ECONNABORTED || error.code == ECONNRESET || error.code == ECONNREFUSED ||
         error.code == EPROTO;
}

void close_socket(NativeSocket socket) {
  ::close(socket);
}

}  // namespace platform
