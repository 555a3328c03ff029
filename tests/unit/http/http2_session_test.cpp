// The HTTP/2 protocol session on its own, bytes in and bytes out, no
// socket: requests and their answers (bodies, HEAD, a shared body), the
// bounds of what a connection holds (head size, streams in progress, body
// limits and budget, output), and the stream events a driver acts on
// (a route abandoned on reset, a response cut at its deadline).
#include <gtest/gtest.h>

#include <nghttp2/nghttp2.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "h2_wire.h"
#include "http/http2_session.h"
#include "runner/child_slot.h"

namespace http {
namespace {

using namespace std::chrono_literals;
using h2wire::frame;
using h2wire::kClientPreface;
using h2wire::kContinuation;
using h2wire::kData;
using h2wire::kEndHeaders;
using h2wire::kEndStream;
using h2wire::kGoaway;
using h2wire::kHeaders;
using h2wire::kRstStream;
using h2wire::kSettings;
using Clock = Http2Session::Clock;

constexpr std::size_t kBodyLimit = 16;  // what the test's routes read of a body

// An HPACK string, without Huffman coding.
std::string hpack_string(std::string_view text) {
  std::string out;
  if (text.size() < 127) {
    out += static_cast<char>(text.size());
  } else {
    out += '\x7f';
    for (std::size_t left = text.size() - 127;; left >>= 7) {
      if (left < 0x80) {
        out += static_cast<char>(left);
        break;
      }
      out += static_cast<char>((left & 0x7f) | 0x80);
    }
  }
  return out += text;
}

// A request's header block: :method, :scheme http, :path, :authority and
// `extra`, each a literal not indexed (names from the static table).
std::string request(std::string_view method, std::string_view path, std::string_view extra = {}) {
  std::string block = "\x02";
  block += hpack_string(method);
  block += "\x86\x04";
  block += hpack_string(path);
  block += "\x01";
  block += hpack_string("127.0.0.1");
  return block += extra;
}

std::string literal(std::string_view name, std::string_view value) {
  std::string field(1, '\0');
  field += hpack_string(name);
  return field += hpack_string(value);
}

std::string settings() {
  return std::string(kClientPreface) + frame(kSettings, 0, 0, "");
}

std::string be32(std::uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
          static_cast<char>(value >> 8), static_cast<char>(value)};
}

// What the client makes of the server's frames, per stream: "<status>|<body>",
// or "rst <code>" when the stream was reset; and the GOAWAY code, if any.
struct Client {
  Client() { nghttp2_hd_inflate_new(&decoder); }
  ~Client() { nghttp2_hd_inflate_del(decoder); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void read(std::string_view bytes) {
    pending += bytes;
    std::string_view rest = pending;
    while (std::optional<h2wire::Frame> next = h2wire::take_frame(rest)) {
      if (!first_type) first_type = next->type;
      if (next->type == kHeaders) {
        decode(next->stream, next->payload);
      } else if (next->type == kData) {
        streams[next->stream] += next->payload;
        data_frames[next->stream] += 1;
      } else if (next->type == kRstStream) {
        streams[next->stream] = "rst " + std::to_string(code(next->payload, 0));
      } else if (next->type == kGoaway) {
        goaway = code(next->payload, 4);
      }
    }
    pending = std::string(rest);
  }

  static std::uint32_t code(std::string_view payload, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = at; i < at + 4; ++i)
      value = value << 8 | static_cast<unsigned char>(payload[i]);
    return value;
  }

  // Response header blocks fit one frame here.
  void decode(std::uint32_t stream, std::string_view block) {
    auto* in = reinterpret_cast<const std::uint8_t*>(block.data());
    std::size_t left = block.size();
    for (;;) {
      nghttp2_nv field{};
      int flags = 0;
      const ssize_t used = nghttp2_hd_inflate_hd2(decoder, &field, &flags, in, left, 1);
      ASSERT_GE(used, 0);
      in += used;
      left -= static_cast<std::size_t>(used);
      if ((flags & NGHTTP2_HD_INFLATE_EMIT) != 0) {
        const std::string name(reinterpret_cast<const char*>(field.name), field.namelen);
        const std::string value(reinterpret_cast<const char*>(field.value), field.valuelen);
        if (name == ":status") streams[stream] = value + "|";
        if (name == "content-length") lengths[stream] = value;
      }
      if ((flags & NGHTTP2_HD_INFLATE_FINAL) != 0 || (used == 0 && left == 0)) break;
    }
    nghttp2_hd_inflate_end_headers(decoder);
  }

  nghttp2_hd_inflater* decoder = nullptr;
  std::string pending;
  std::optional<std::uint8_t> first_type;
  std::map<std::uint32_t, std::string> streams;
  std::map<std::uint32_t, std::string> lengths;
  std::map<std::uint32_t, int> data_frames;
  std::optional<std::uint32_t> goaway;
};

std::shared_ptr<const base::SharedBody> two_lines() {
  return std::make_shared<const runner::LogSnapshot>(
      std::vector<std::shared_ptr<const std::string>>{
          std::make_shared<const std::string>("alpha\n"),
          std::make_shared<const std::string>("beta\n")});
}

const char* outcome_name(CollectedBody::Outcome outcome) {
  switch (outcome) {
    case CollectedBody::Outcome::kComplete:
      return "complete";
    case CollectedBody::Outcome::kTooLarge:
      return "too large";
    case CollectedBody::Outcome::kFailed:
      return "failed";
    case CollectedBody::Outcome::kAccountBusy:
      return "account busy";
    case CollectedBody::Outcome::kServiceBusy:
      return "service busy";
  }
  return "?";
}

// A session with a client on the other side and routes that answer after
// each receive: GET /logs with the shared log, GET /big with `big` bytes,
// any other GET or HEAD with "pong <path>", a POST with its body's outcome
// once it is in. Routes of streams listed in `held` do not answer until
// answer() is asked to.
struct Harness : Http2Session::Events {
  explicit Harness(Http2Limits limits = test_limits(),
                   std::size_t per_account = BodyBudget::kPerAccount)
      : budget(per_account), session(limits, budget, "owner", *this) {
    EXPECT_TRUE(session.start());
  }

  static Http2Limits test_limits() {
    Http2Limits limits;
    limits.max_body_bytes = kBodyLimit;
    return limits;
  }

  void head_ready(std::int32_t stream) override {
    log.push_back("head " + std::to_string(stream));
    waiting.push_back(stream);
  }
  void body_changed(std::int32_t) override {}
  void route_abandoned(std::int32_t stream) override {
    log.push_back("abandoned " + std::to_string(stream));
  }
  void stream_gone() override { log.push_back("gone"); }

  // Feeds `bytes`, runs the routes that can answer, takes the output.
  bool send(std::string_view bytes) {
    const bool ok = session.receive(bytes).ok;
    answer_ready();
    flush();
    return ok;
  }

  void flush() {
    for (;;) {
      session.produce_output();
      if (!session.has_output()) return;
      session.take_output(out);
      client.read(out);
    }
  }

  void answer_ready() {
    std::vector<std::int32_t> still;
    for (std::int32_t stream : waiting) {
      if (held.count(stream) != 0 || !answer(stream)) still.push_back(stream);
    }
    waiting = still;
  }

  // Answers `stream` unless its route waits for the body.
  bool answer(std::int32_t stream, Clock::time_point deadline = Clock::time_point::max()) {
    const RequestHead& head = session.head(stream);
    Response response;
    if (head.method == "POST") {
      session.collect_body(stream, kBodyLimit);
      if (session.body_waiting(stream)) return false;
      CollectedBody body = session.take_body(stream);
      response.body = std::string(outcome_name(body.outcome)) + ":" + body.bytes;
    } else if (head.target == "/logs") {
      response.shared_body = two_lines();
    } else if (head.target == "/big") {
      response.body = std::string(big, 'b');
    } else {
      response.body = "pong " + head.target;
    }
    session.finish(stream, std::move(response), deadline);
    return true;
  }

  BodyBudget budget;
  Http2Session session;
  Client client;
  std::string out;
  std::vector<std::string> log;
  std::vector<std::int32_t> waiting;
  std::set<std::int32_t> held;
  std::size_t big = 50000;
};

struct SessionCase {
  const char* name;
  std::string sent;  // after the preface and SETTINGS
  std::map<std::uint32_t, std::string> answers;
  std::optional<std::uint32_t> goaway;
  Http2Limits limits = Harness::test_limits();
  std::size_t per_account = BodyBudget::kPerAccount;
};

Http2Limits with_streams(std::uint32_t streams) {
  Http2Limits limits = Harness::test_limits();
  limits.max_streams_in_progress = streams;
  return limits;
}

std::string many_fields(int count) {
  std::string fields;
  for (int i = 0; i < count; ++i) fields += literal("x-f", std::to_string(i));
  return fields;
}

// A block of `block`, in HEADERS and CONTINUATION frames of the largest size.
std::string headers(std::uint32_t stream, std::uint8_t flags, std::string_view block) {
  std::string out;
  bool first = true;
  do {
    const std::string_view piece = block.substr(0, h2wire::kMaxFrameSize);
    block.remove_prefix(piece.size());
    const std::uint8_t end = block.empty() ? kEndHeaders : 0;
    out += frame(first ? kHeaders : kContinuation, first ? flags | end : end, stream, piece);
    first = false;
  } while (!block.empty());
  return out;
}

TEST(Http2SessionTest, AnswersRequestsWithinItsBounds) {
  const std::string post = request("POST", "/start");
  const SessionCase cases[] = {
      {"a GET", headers(1, kEndStream, request("GET", "/ping")), {{1, "200|pong /ping"}}, {}},
      {"HEAD: the length, no body",
       headers(1, kEndStream, request("HEAD", "/ping")),
       {{1, "200|"}},
       {}},
      {"a shared body, whole, to each",
       headers(1, kEndStream, request("GET", "/logs")) +
           headers(3, kEndStream, request("GET", "/logs")),
       {{1, "200|alpha\n\nbeta\n"}, {3, "200|alpha\n\nbeta\n"}},
       {}},
      {"a body in two pieces",
       headers(1, 0, post) + frame(kData, 0, 1, "ab") + frame(kData, kEndStream, 1, "c"),
       {{1, "200|complete:abc"}},
       {}},
      {"a body past the route's limit",
       headers(1, 0, post) + frame(kData, kEndStream, 1, std::string(kBodyLimit + 1, 'x')),
       {{1, "200|too large:"}},
       {}},
      {"a body past the account's budget",
       headers(1, 0, post) + frame(kData, kEndStream, 1, std::string(12, 'x')),
       {{1, "200|account busy:"}},
       {},
       Harness::test_limits(),
       10},
      {"more header fields than a head may have",
       headers(1, kEndStream, request("GET", "/ping", many_fields(kMaxHeaderFields + 1))),
       {{1, "431|"}},
       {}},
      {"a field longer than the decoder takes",
       headers(1, kEndStream, request("GET", "/ping", literal("x-long", std::string(70000, 'v')))) +
           headers(3, kEndStream, request("GET", "/ping")),
       {{1, "431|"}, {3, "200|pong /ping"}},
       {}},
      {"streams beyond those in progress are refused",
       headers(1, 0, post) + headers(3, 0, post) + headers(5, kEndStream, request("GET", "/ping")),
       {{5, "rst 7"}},
       {},
       with_streams(2)},
      {"HEADERS on an id the client skipped",
       headers(5, kEndStream, request("GET", "/ping")) +
           headers(3, kEndStream, request("GET", "/ping")),
       {},
       1u},
  };
  for (const SessionCase& c : cases) {
    SCOPED_TRACE(c.name);
    Harness harness(c.limits, c.per_account);
    harness.send(settings() + c.sent);
    EXPECT_EQ(harness.client.first_type, kSettings);
    EXPECT_EQ(harness.client.streams, c.answers);
    EXPECT_EQ(harness.client.goaway, c.goaway);
  }
}

TEST(Http2SessionTest, AHeadRequestKeepsItsLengthAndSendsNoData) {
  Harness harness;
  harness.send(settings() + headers(1, kEndStream, request("HEAD", "/ping")));
  EXPECT_EQ(harness.client.lengths[1], "10");
  EXPECT_EQ(harness.client.data_frames[1], 0);
}

TEST(Http2SessionTest, AResetWhileTheRouteWorksAbandonsItUntilItFinishes) {
  Harness harness(with_streams(1));
  harness.held.insert(1);
  harness.send(settings() + headers(1, kEndStream, request("GET", "/ping")));
  harness.send(frame(kRstStream, 0, 1, be32(8)));
  EXPECT_EQ(harness.log, (std::vector<std::string>{"head 1", "abandoned 1"}));
  // The reset stream still counts as in progress: the next one is refused.
  harness.send(headers(3, kEndStream, request("GET", "/ping")));
  EXPECT_EQ(harness.client.streams[3], "rst 7");
  // Finished, it is over, and nothing is sent for it.
  EXPECT_TRUE(harness.answer(1));
  harness.flush();
  EXPECT_EQ(harness.log.back(), "gone");
  EXPECT_FALSE(harness.session.has_streams());
  EXPECT_EQ(harness.client.streams.count(1), 0u);
}

TEST(Http2SessionTest, AResponseNotSentByItsDeadlineIsCut) {
  // The client allows no body byte on its streams (initial window 0).
  Harness harness;
  harness.held.insert(1);
  harness.send(std::string(kClientPreface) +
               frame(kSettings, 0, 0, std::string("\0\x04\0\0\0\0", 6)) +
               headers(1, kEndStream, request("GET", "/ping")));
  const Clock::time_point deadline = Clock::now() + 1h;
  harness.answer(1, deadline);
  harness.flush();
  EXPECT_EQ(harness.client.streams[1], "200|");
  const Http2Session::Cut early = harness.session.cut_late_responses(deadline - 1s);
  EXPECT_FALSE(early.cut);
  EXPECT_EQ(early.next, deadline);
  const Http2Session::Cut due = harness.session.cut_late_responses(deadline);
  EXPECT_TRUE(due.cut);
  EXPECT_EQ(due.next, Clock::time_point::max());
  harness.flush();
  EXPECT_EQ(harness.client.streams[1], "rst 8");
}

TEST(Http2SessionTest, OutputWaitsWithinItsBound) {
  Http2Limits limits = Harness::test_limits();
  limits.max_unsent_bytes = 4096;
  Harness harness(limits);
  harness.session.receive(settings() + headers(1, kEndStream, request("GET", "/big")));
  harness.answer_ready();
  std::size_t rounds = 0;
  for (;; ++rounds) {
    harness.session.produce_output();
    if (!harness.session.has_output()) break;
    EXPECT_TRUE(harness.session.output_full() || rounds > 0);
    harness.session.take_output(harness.out);
    // At most one frame beyond the bound.
    EXPECT_LT(harness.out.size(), limits.max_unsent_bytes + h2wire::kMaxFrameSize + 9);
    harness.client.read(harness.out);
  }
  EXPECT_GT(rounds, 3u);
  EXPECT_EQ(harness.client.streams[1], "200|" + std::string(harness.big, 'b'));
}

}  // namespace
}  // namespace http
