// Runs one connection of the service's real HTTP code on bytes from the
// fuzzer, with no socket: the connection (serve_connection, which turns to
// HTTP/2 on the preface) is served over a MemorySocket, with the real route
// table and harmless handlers (fixed replies: nothing is hashed or launched).
//
// The input is a peer script. Its first four bytes say how the peer behaves,
// the rest is what it sends:
//   byte 0  bit 0     after sending everything the peer goes silent instead
//                     of closing;
//           bits 1-3  w: the most bytes one write hands over, 4^(w-1); 0: no
//                     limit (partial writes);
//           bit 4     the peer stops reading after byte 3 * 64 bytes;
//   byte 1, byte 2    the sizes of the peer's sends, alternately (one read
//                     each); 0 sends all that is left;
//   byte 3            see bit 4 above.
// A shorter input is padded with zeros.
//
// The connection runs on a local io_context that is polled, never waited
// on, so no timer makes the fuzzer sleep: the connection's own timeouts are
// far away, and when everything waits for a silent peer the driver closes
// the connection as the service would (see connection_driver.cpp). A
// connection that cannot be ended, or an exception that leaves it, aborts.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fuzz {

void serve_input(const std::uint8_t* data, std::size_t size);

}  // namespace fuzz
