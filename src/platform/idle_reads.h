// How a connection reads: whether it waits for its socket to have input
// before it takes a buffer to read into.
#pragma once

namespace platform {

// POSIX: yes. The event loop reports readiness, so a connection waits for
// input with no buffer and makes one only to read what came: an idle
// connection holds none (tens of thousands of idle clients cost kilobytes
// each, not a buffer each). Windows: no. A completion port completes reads
// into buffers handed over beforehand, and a wait for readiness would go
// through a select() thread of the event library's own instead.
#ifdef _WIN32
inline constexpr bool kWaitForInputBeforeBuffering = false;
#else
inline constexpr bool kWaitForInputBeforeBuffering = true;
#endif

}  // namespace platform
