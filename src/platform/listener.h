// The control server's listening socket and the socket library it needs.
//
// The core never creates sockets itself: the listener needs platform flags
// that the runtime does not set (never inherited by child processes, no
// address reuse), so it is made here, and so are the sockets it accepts,
// which are handed to the runtime as native handles. The accept is a plain
// one made when the listener is ready, not the runtime's overlapped accept
// on Windows: under Wine that accept stopped completing for good after a
// burst of clients that reset their connections before they were accepted.
// All functions may be called from any thread.
#pragma once

#include <cstdint>

#include "platform/os_error.h"

namespace platform {

#ifdef _WIN32
using NativeSocket = std::uintptr_t;  // SOCKET
#else
using NativeSocket = int;
#endif

// Starts the platform's socket library once per process (Winsock 2.2 on
// Windows; nothing on POSIX). A failure here is fatal: it ends the process
// by fail_fast with a diagnostic of its own.
void ensure_socket_library();

// Releases the socket library if it was started; used only on the way out of
// the process.
void release_socket_library();

// A TCP listener on IPv4 127.0.0.1:`port`: created not inheritable, no
// address-reuse option, bound, listening with `backlog`, non-blocking.
// On failure nothing stays open and the error is the failing call's code.
Result<NativeSocket> open_loopback_listener(std::uint16_t port, int backlog);

// Accepts the next client of `listener`, first waiting for one, blocking
// the calling thread, when none is pending (clients that come in a burst are
// taken one after another without a wait). The new socket is never
// inherited by a child process. Errors are the system's codes; is_client_accept_error tells those
// a client caused.
Result<NativeSocket> accept_connection(NativeSocket listener);

// Whether an accept error is a client's doing (it reset or aborted its
// connection): the next accept may follow at once.
bool is_client_accept_error(OsError error);

// Closes a socket that no runtime owns yet.
void close_socket(NativeSocket socket);

}  // namespace platform
