// The HTTP/1 request path: the bytes of one client connection (after the
// peer script, see connection_driver.h) through llhttp, the head limits,
// the method substitution, body reading, Expect, keep-alive and pipelining,
// and the switch to HTTP/2 when they open with its preface.
#include <cstddef>
#include <cstdint>

#include "connection_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::serve_input(data, size);
  return 0;
}
