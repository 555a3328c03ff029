// The control server's listening socket and the socket library it needs.
//
// The core never creates sockets itself: the listener needs platform flags
// that the runtime does not set (never inherited by child processes, no
// address reuse), so it is made here and handed to the runtime as a native
// handle. All functions may be called from any thread.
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

// Marks an accepted socket so that no child process inherits it.
void keep_from_children(NativeSocket socket);

}  // namespace platform
