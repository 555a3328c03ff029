// The HTTP/2 header guard on its own: what it passes to the session for
// header blocks that decode past the head limit or past the connection's
// decoding allowance, and that the session's HPACK decoder, fed what the
// guard passed, stays in step with the client's encoder (later references
// to the dynamic table mean what the client meant).
#include <gtest/gtest.h>

#include <nghttp2/nghttp2.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "h2_wire.h"
#include "http/http2_header_guard.h"
#include "http/http_message.h"

namespace http {
namespace {

using h2wire::frame;
using h2wire::kContinuation;
using h2wire::kEndHeaders;
using h2wire::kEndStream;
using h2wire::kHeaders;
using h2wire::kMaxFrameSize;
using h2wire::kPing;

// `block` as HEADERS and CONTINUATION frames of at most kMaxFrameSize.
std::string headers(std::uint32_t stream, std::string_view block) {
  std::string out;
  bool first = true;
  do {
    const std::string_view piece = block.substr(0, kMaxFrameSize);
    block.remove_prefix(piece.size());
    const std::uint8_t flags = (block.empty() ? kEndHeaders : 0) | (first ? kEndStream : 0);
    out += frame(first ? kHeaders : kContinuation, flags, stream, piece);
    first = false;
  } while (!block.empty());
  return out;
}

std::string integer(std::uint64_t value, int prefix_bits, std::uint8_t first) {
  const std::uint64_t mask = (1u << prefix_bits) - 1;
  std::string out;
  if (value < mask) return out += static_cast<char>(first | value);
  out += static_cast<char>(first | mask);
  for (value -= mask; value >= 0x80; value >>= 7) out += static_cast<char>((value & 0x7f) | 0x80);
  return out += static_cast<char>(value);
}

std::string indexed(std::uint64_t index) {
  return integer(index, 7, 0x80);
}

// A literal field with incremental indexing and a literal name.
std::string addition(std::string_view name, std::string_view value) {
  std::string out(1, '\x40');
  out += integer(name.size(), 7, 0);
  out += name;
  out += integer(value.size(), 7, 0);
  out += value;
  return out;
}

// GET /ping, every field from the static table or a literal without indexing.
std::string ping_fields() {
  return indexed(2) + indexed(6) + "\x04\x05/ping" + "\x01\x09" + "127.0.0.1";
}

const std::string kBig(4000, 'f');

// What the session makes of the guard's output: each stream's fields, as
// nghttp2's decoder (a fresh one, as the session's is) decodes them.
struct Session {
  Session() { nghttp2_hd_inflate_new(&decoder); }
  ~Session() { nghttp2_hd_inflate_del(decoder); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Decodes the header blocks in `frames` (unpadded, without priority);
  // other frames are passed over.
  void read(std::string_view frames) {
    std::string block;
    while (!frames.empty()) {
      const std::optional<h2wire::Frame> next = h2wire::take_frame(frames);
      ASSERT_TRUE(next.has_value()) << "a frame cut short";
      if (next->type != kHeaders && next->type != kContinuation) continue;
      block += next->payload;
      if ((next->flags & kEndHeaders) == 0) continue;
      decode(next->stream, block);
      block.clear();
    }
  }

  void decode(std::uint32_t stream, std::string_view block) {
    auto* in = reinterpret_cast<const std::uint8_t*>(block.data());
    std::size_t left = block.size();
    for (;;) {
      nghttp2_nv field{};
      int flags = 0;
      const ssize_t used = nghttp2_hd_inflate_hd2(decoder, &field, &flags, in, left, 1);
      ASSERT_GE(used, 0) << "the session could not decode stream " << stream << "'s block";
      in += used;
      left -= static_cast<std::size_t>(used);
      if ((flags & NGHTTP2_HD_INFLATE_EMIT) != 0) {
        fields[stream].emplace_back(
            std::string(reinterpret_cast<const char*>(field.name), field.namelen),
            std::string(reinterpret_cast<const char*>(field.value), field.valuelen));
        decoded[stream] += field.namelen + field.valuelen + 32;
      }
      if ((flags & NGHTTP2_HD_INFLATE_FINAL) != 0) break;
      if (used == 0 && left == 0) break;
    }
    nghttp2_hd_inflate_end_headers(decoder);
  }

  nghttp2_hd_inflater* decoder = nullptr;
  std::map<std::uint32_t, std::vector<std::pair<std::string, std::string>>> fields;
  std::map<std::uint32_t, std::size_t> decoded;
};

struct Guarded {
  std::string out;
  std::vector<Http2HeaderGuard::Decision> decisions;
};

Guarded guard(Http2HeaderGuard& guard, std::string_view in) {
  Guarded result;
  guard.feed(in, result.out, result.decisions);
  return result;
}

std::vector<std::pair<std::string, std::string>> with_ping(
    std::vector<std::pair<std::string, std::string>> extra) {
  std::vector<std::pair<std::string, std::string>> fields{
      {":method", "GET"}, {":scheme", "http"}, {":path", "/ping"}, {":authority", "127.0.0.1"}};
  fields.insert(fields.end(), extra.begin(), extra.end());
  return fields;
}

TEST(Http2HeaderGuardTest, BlocksWithinTheLimitsPassAsTheyCame) {
  Http2HeaderGuard header_guard(kMaxFrameSize);
  const std::string in = headers(1, ping_fields() + addition("x-big", kBig) + indexed(62)) +
                         headers(3, ping_fields() + indexed(62));
  const Guarded passed = guard(header_guard, in);
  EXPECT_EQ(passed.out, in);
  EXPECT_TRUE(passed.decisions.empty());
}

TEST(Http2HeaderGuardTest, ABlockPastTheHeadLimitIsCutAndLaterReferencesStillMatch) {
  // 120 references to a 4 KB entry (more fields than a head may have, and
  // 480 KB), then table additions after the cut: a few, or so many that
  // they push everything older out of the table.
  struct Case {
    std::string_view name;
    int additions;
  };
  for (const Case c :
       {Case{"one addition after the cut", 1}, Case{"additions that fill the table again", 130}}) {
    SCOPED_TRACE(c.name);
    Http2HeaderGuard header_guard(kMaxFrameSize);
    std::string block = ping_fields() + addition("x-big", kBig);
    for (int i = 0; i < 120; ++i) block += indexed(62);
    for (int i = 0; i < c.additions; ++i) block += addition("x-after", std::to_string(i));
    const Guarded passed = guard(
        header_guard, headers(1, block) + headers(3, ping_fields() + indexed(62) + indexed(63)));
    ASSERT_EQ(passed.decisions.size(), 1u);
    EXPECT_EQ(passed.decisions[0].stream, 1);
    EXPECT_EQ(passed.decisions[0].verdict, Http2HeaderGuard::Verdict::kTooLarge);

    Session session;
    session.read(passed.out);
    // The cut block decodes to about the head limit, and a table's worth.
    EXPECT_LE(session.decoded[1], kMaxHeadBytes + 2 * 4096 + 200);
    const std::string newest = std::to_string(c.additions - 1);
    const std::pair<std::string, std::string> second =
        c.additions == 1
            ? std::pair<std::string, std::string>{"x-big", kBig}
            : std::pair<std::string, std::string>{"x-after", std::to_string(c.additions - 2)};
    EXPECT_EQ(session.fields[3], with_ping({{"x-after", newest}, second}));
  }
}

TEST(Http2HeaderGuardTest, BlocksPastTheConnectionsAllowanceAreRefused) {
  Http2HeaderGuard header_guard(kMaxFrameSize);
  // A 4 KB entry, then blocks of 98 references to it: 400 KB each for a
  // few hundred bytes on the wire. The last refused block adds an entry
  // that the next block names.
  std::string in = headers(1, ping_fields() + addition("x-big", kBig));
  std::string costly = ping_fields();
  for (int i = 0; i < 98; ++i) costly += indexed(62);
  constexpr std::uint32_t kStreams = 40;
  for (std::uint32_t i = 1; i <= kStreams; ++i) {
    in += headers(2 * i + 1, costly + (i == kStreams ? addition("x-late", "1") : std::string()));
  }
  Guarded passed = guard(header_guard, in);
  // The allowance is used up: the connection earns more with what it
  // sends (here PINGs) before its next block is decoded.
  constexpr std::uint32_t kLast = 2 * kStreams + 3;
  std::string later;
  for (int i = 0; i < 10; ++i) later += frame(kPing, 0, 0, "12345678");
  later += headers(kLast, ping_fields() + indexed(62) + indexed(63));
  const Guarded last = guard(header_guard, later);
  passed.out += last.out;
  EXPECT_TRUE(last.decisions.empty());

  std::size_t refused = 0;
  for (const auto& decision : passed.decisions) {
    EXPECT_EQ(decision.verdict, Http2HeaderGuard::Verdict::kRefused) << decision.stream;
    refused += decision.verdict == Http2HeaderGuard::Verdict::kRefused;
  }
  EXPECT_GE(refused, kStreams - 4);
  Session session;
  session.read(passed.out);
  std::size_t decoded = 0;
  for (const auto& [stream, bytes] : session.decoded) decoded += bytes;
  // What the connection may cost: its starting allowance and what it earned.
  EXPECT_LE(decoded, Http2HeaderGuard::kDecodeAllowance +
                         (in.size() + later.size()) * Http2HeaderGuard::kDecodedBytesPerByte);
  // Of a refused block the session decodes only its table addition.
  const std::vector<std::pair<std::string, std::string>> late{{"x-late", "1"}};
  EXPECT_EQ(session.fields[2 * kStreams + 1], late);
  EXPECT_EQ(session.fields[kLast], with_ping({{"x-late", "1"}, {"x-big", kBig}}));
}

}  // namespace
}  // namespace http
