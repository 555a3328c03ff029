// The HTTP/2 session path: the client preface, then the fuzzer's bytes (after
// the peer script, see connection_driver.h) as the frames that follow it,
// through the header guard, the nghttp2 session, the stream limits, the
// body budget and flow control.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "connection_driver.h"
#include "h2_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::serve_input(data, size, h2wire::kClientPreface);
  return 0;
}
