// The HTTP/1 protocol core (src/http/http1_core.h) on a client's bytes, with
// no socket and no event loop (tests/shared/http1_exchange.h): llhttp, the
// head limits and refusals, the method substitution, body pieces, skipped
// bodies, Expect, keep-alive, pipelining, HEAD and the HTTP/2 preface. The
// handler answers at once; the route table and the start-body decoder have
// targets and tests of their own.
//
// The input's first four bytes say how the client and the handler behave,
// the rest is what the client sends:
//   byte 0  bit 0     the handler reads the body of every request (otherwise
//                     of POST requests only);
//           bits 1-3  r: it reads at most 4^r bytes; 0: the start route's
//                     limit;
//           bit 4     every reply asks to close the connection;
//           bit 5     the handler asks for the body twice;
//           bit 6     replies carry a shared body (otherwise a plain one);
//   byte 1, byte 2    the sizes of the client's reads, alternately (one
//                     read each); 0 reads all that is left;
//   byte 3            0: the service's limits; n: a target of at most n
//                     bytes, a head of at most 16 n, n % 8 + 1 fields, and
//                     unread bodies skipped up to 16 n bytes.
// A shorter input is padded with zeros. The core breaking its contract (an
// event out of place, a malformed response head) aborts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_limits.h"
#include "http/http1_core.h"
#include "http1_exchange.h"
#include "runner/child_slot.h"

namespace {

constexpr std::size_t kScriptBytes = 4;

struct Script {
  bool read_every_body = false;
  std::size_t body_limit = api::kMaxStartBodyBytes;
  bool close = false;
  bool read_twice = false;
  bool shared = false;
  http::Http1Limits limits;
  std::vector<std::string> reads;
};

Script read_script(const std::uint8_t* data, std::size_t size) {
  std::uint8_t bytes[kScriptBytes] = {};
  const std::size_t script_size = size < kScriptBytes ? size : kScriptBytes;
  for (std::size_t i = 0; i < script_size; ++i) bytes[i] = data[i];

  Script script;
  script.read_every_body = (bytes[0] & 0x01) != 0;
  const unsigned limit_class = (bytes[0] >> 1) & 0x07;
  if (limit_class != 0) script.body_limit = std::size_t{1} << (2 * limit_class);
  script.close = (bytes[0] & 0x10) != 0;
  script.read_twice = (bytes[0] & 0x20) != 0;
  script.shared = (bytes[0] & 0x40) != 0;
  script.limits.max_skipped_body_bytes = api::kMaxStartBodyBytes;
  if (bytes[3] != 0) {
    script.limits.max_target_bytes = bytes[3];
    script.limits.max_head_bytes = std::size_t{16} * bytes[3];
    script.limits.max_header_fields = bytes[3] % 8 + 1;
    script.limits.max_skipped_body_bytes = std::size_t{16} * bytes[3];
  }

  std::string_view left(reinterpret_cast<const char*>(data) + script_size, size - script_size);
  for (std::size_t i = 0; !left.empty(); ++i) {
    const std::size_t cut = bytes[1 + i % 2];
    const std::size_t take = cut == 0 || cut > left.size() ? left.size() : cut;
    script.reads.emplace_back(left.substr(0, take));
    left.remove_prefix(take);
  }
  return script;
}

// A reply of the size of the real ones, naming what was asked and read.
http::Response answer(const Script& script, const http::RequestHead& head,
                      http1x::BodyReader& body) {
  http::Response response;
  response.close_connection = script.close;
  std::string text = head.method + " " + head.target;
  if (script.read_every_body || head.method == "POST") {
    http::CollectedBody read = body.read_all(script.body_limit);
    if (read.outcome != http::CollectedBody::Outcome::kComplete) response.status = 400;
    text += " " + std::to_string(read.bytes.size());
    if (script.read_twice) {
      read = body.read_all(script.body_limit);
      if (read.outcome == http::CollectedBody::Outcome::kComplete) std::abort();  // read once only
    }
  }
  if (script.shared) {
    // In two pieces, as a log's lines are.
    const std::size_t half = text.size() / 2;
    response.shared_body =
        std::make_shared<const runner::LogSnapshot>(std::vector<std::shared_ptr<const std::string>>{
            std::make_shared<const std::string>(text.substr(0, half)),
            std::make_shared<const std::string>(text.substr(half))});
  } else {
    response.body = std::move(text);
  }
  return response;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Script script = read_script(data, size);
  const http1x::Outcome outcome =
      http1x::serve(std::move(script.reads), script.limits,
                    [&script](const http::RequestHead& head, http1x::BodyReader& body) {
                      return answer(script, head, body);
                    });
  if (!outcome.broken.empty()) {
    std::fprintf(stderr, "fuzz_http1: the core broke its contract: %s\n", outcome.broken.c_str());
    std::abort();
  }
  return 0;
}
