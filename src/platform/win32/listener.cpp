#include "platform/listener.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <atomic>
#include <mutex>
#include <string>

#include "platform/fail_fast.h"

namespace platform {
namespace {

std::once_flag g_startup_once;
std::atomic<bool> g_started{false};

OsError last_socket_error() {
  return OsError{static_cast<std::uint32_t>(WSAGetLastError())};
}

// Owns a socket until it is handed out; closesocket, not CloseHandle, is
// the way to close one.
class SocketGuard {
 public:
  explicit SocketGuard(SOCKET socket) : socket_(socket) {}
  SocketGuard(const SocketGuard&) = delete;
  SocketGuard& operator=(const SocketGuard&) = delete;
  ~SocketGuard() {
    if (socket_ != INVALID_SOCKET) closesocket(socket_);
  }
  SOCKET get() const { return socket_; }
  SOCKET release() {
    SOCKET socket = socket_;
    socket_ = INVALID_SOCKET;
    return socket;
  }

 private:
  SOCKET socket_;
};

Result<SOCKET> create_uninheritable_socket() {
  SOCKET socket = WSASocketW(AF_INET, SOCK_STREAM, 0, nullptr, 0,
                             WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (socket != INVALID_SOCKET) return socket;

  // Systems older than Windows 7 SP1 refuse the no-inherit flag with one of
  // these two codes; there the flag is cleared on the handle afterwards.
  OsError error = last_socket_error();
  if (error.code != WSAEPROTOTYPE && error.code != WSAEINVAL) return error;
  SocketGuard fallback(WSASocketW(AF_INET, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED));
  if (fallback.get() == INVALID_SOCKET) return last_socket_error();
  if (!SetHandleInformation(reinterpret_cast<HANDLE>(fallback.get()), HANDLE_FLAG_INHERIT, 0)) {
    return OsError{GetLastError()};
  }
  return fallback.release();
}

}  // namespace

void ensure_socket_library() {
  std::call_once(g_startup_once, [] {
    WSADATA data{};
    int result = WSAStartup(MAKEWORD(2, 2), &data);
    if (result != 0) {
      fail_fast("cannot start the Windows socket library (Winsock 2.2): " +
                system_error_text(OsError{static_cast<std::uint32_t>(result)}));
    }
    g_started.store(true);
  });
}

void release_socket_library() {
  if (g_started.exchange(false)) WSACleanup();
}

Result<NativeSocket> open_loopback_listener(std::uint16_t port, int backlog) {
  ensure_socket_library();

  Result<SOCKET> created = create_uninheritable_socket();
  if (!created) return created.error();
  SocketGuard socket(created.value());

  // No option at all before bind: in particular no SO_REUSEADDR, so a
  // second instance fails to bind instead of sharing the port.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return last_socket_error();
  }
  if (listen(socket.get(), backlog) != 0) return last_socket_error();
  u_long non_blocking = 1;
  if (ioctlsocket(socket.get(), FIONBIO, &non_blocking) != 0) return last_socket_error();

  return static_cast<NativeSocket>(socket.release());
}

Result<NativeSocket> accept_connection(NativeSocket listener) {
  for (;;) {
    SOCKET accepted = accept(static_cast<SOCKET>(listener), nullptr, nullptr);
    if (accepted == INVALID_SOCKET) {
      OsError error = last_socket_error();
      if (error.code == WSAEINTR) continue;
      if (error.code != WSAEWOULDBLOCK) return error;
      // Nobody waits: only now wait for the next client.
      WSAPOLLFD ready{static_cast<SOCKET>(listener), POLLRDNORM, 0};
      if (WSAPoll(&ready, 1, -1) == SOCKET_ERROR) return last_socket_error();
      continue;
    }
    // A child launched at this moment could still inherit it: the launch
    // names the handles its child inherits, so it cannot.
    SetHandleInformation(reinterpret_cast<HANDLE>(accepted), HANDLE_FLAG_INHERIT, 0);
    // The listener is non-blocking, and so is what it accepts; the
    // runtime wants it so all the same.
    u_long non_blocking = 1;
    ioctlsocket(accepted, FIONBIO, &non_blocking);
    return static_cast<NativeSocket>(accepted);
  }
}

bool is_client_accept_error(OsError error) {
  return error.code == WSAECONNABORTED || error.code == WSAECONNRESET ||
         error.code == WSAECONNREFUSED;
}

void close_socket(NativeSocket socket) {
  closesocket(static_cast<SOCKET>(socket));
}

}  // namespace platform
