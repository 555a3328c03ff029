// What one HTTP/2 connection may cost the service, whatever its client
// sends, and what replies in flight may cost it, whatever their clients
// read. Each attack is raw frames no real client would send, bounded in
// count and time. The protocol's answers are checked on every build, and a
// fresh connection must get /ping answered while the attacking one is
// still open. On Linux the service's peak resident size during the attack
// (VmHWM, started afresh before it) must also stay under 64 MiB, except
// under a sanitizer: its runtime keeps freed memory aside (AddressSanitizer's
// quarantine holds up to 256 MB) and maps shadow memory, so there the
// resident size says little about what the service holds.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_helpers.h"
#include "h2_client.h"
#include "http_client.h"
#include "service_fixture.h"

namespace bb {
namespace {

using namespace h2;
using Http2BoundsTest = ServiceTest;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kHeadLimit = 417792;  // the HTTP/1 head limit
// How far above its resident size before an attack the service may stay
// once the attack is over.
constexpr long kSettledMarginKib = 16 * 1024;

// The service's peak resident size from construction on (Linux).
class PeakResident {
 public:
  PeakResident() {
    if (target_is_windows()) return;
    pid_ = service_pid();
    started_ = pid_ > 0 && reset_peak_resident(pid_);
    sanitized_ = pid_ > 0 && runs_under_sanitizer(pid_);
  }

  // While the attack is still on: the service answers a fresh connection
  // and has stayed small.
  void expect_service_unharmed(std::string_view attack) const {
    EXPECT_EQ(canonical(get("/ping")), canonical(Reply{200, kUtf8Text, kDigest}));
    if (target_is_windows()) return;
    ASSERT_TRUE(started_) << "no service process found for QZ_SERVICE_BINARY";
    // The service may still be working through what the kernel took for
    // it: the peak is read once it has stopped growing for a second.
    const long peak = steady_value([this] { return status_kib(pid_, "VmHWM"); });
    ASSERT_GT(peak, 0);
    std::printf("[   INFO   ] %s: peak resident %.1f MiB\n", std::string(attack).c_str(),
                static_cast<double>(peak) / 1024);
    if (!sanitized_) {
      EXPECT_LT(peak, kResidentLimitKib) << attack;
    }
  }

  bool sanitized() const { return sanitized_; }

 private:
  int pid_ = -1;
  bool started_ = false;
  bool sanitized_ = false;
};

// A request header block with `extra` fields after the pseudo-header fields.
std::string ping_block(std::string_view extra = {}) {
  return request_fields("GET", "/ping") + std::string(extra);
}

// The fields of a header list of exactly `size` bytes (counted as HTTP/2
// counts them) with `fields` fields besides the pseudo-header fields: a 4000
// byte field added to the dynamic table, referenced again, then one literal
// to make up the size.
std::string list_of_size(std::size_t size, std::size_t fields) {
  constexpr std::size_t kPseudo = (7 + 3) + (7 + 4) + (5 + 5) + (10 + 9) + 4 * 32;
  constexpr std::size_t kEntry = 6 + 4000 + 32;
  const std::size_t references = fields - 2;
  std::string block = literal("x-fill", std::string(4000, 'f'), true);
  for (std::size_t i = 0; i < references; ++i) block += indexed(62);
  const std::size_t used = kPseudo + (references + 1) * kEntry + 6 + 32;
  return block + literal("x-last", std::string(size - used, 'l'));
}

TEST_F(Http2BoundsTest, HeaderListsOverTheHeadLimitGet431AndTheConnectionGoesOn) {
  // HEADERS and 8 CONTINUATION frames full of references to one 4 KB
  // dynamic table entry: about 147 KB that decode to over 500 MB.
  std::string bomb = literal("x-bomb", std::string(4000, 'b'), true);
  bomb.append(9 * kMaxFrameSize - bomb.size() - ping_block().size(), indexed(62).front());
  struct Case {
    std::string_view name;
    std::string extra;
    int status;
  };
  const Case cases[] = {
      {"references to one large table entry", bomb, 431},
      {"101 header fields", literal("x-a", "1", true) + std::string(100, indexed(62).front()), 431},
      {"a list of 417793 bytes", list_of_size(kHeadLimit + 1, 100), 431},
      {"a list of 417792 bytes", list_of_size(kHeadLimit, 100), 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeakResident resident;
    Client client;
    ASSERT_TRUE(client.connected());
    // The stream is left open: whatever the server keeps of it, it keeps.
    ASSERT_TRUE(client.send(headers(1, ping_block(c.extra), false)));
    ASSERT_TRUE(client.send(headers(3, ping_block(), true)));
    ASSERT_TRUE(client.read_until_done({1, 3}));
    EXPECT_EQ(client.stream(1).status, c.status);
    EXPECT_EQ(client.stream(3).status, 200);
    EXPECT_EQ(client.goaway_error(), std::nullopt);
    resident.expect_service_unharmed(c.name);
  }
}

// Stream 1's request `block` as a HEADERS frame with padding and a
// priority, continued in CONTINUATION frames.
std::string padded_headers(std::string_view block) {
  const std::string padding(10, '\0');
  const std::string priority("\0\0\0\0\x0f", 5);
  const std::string_view first = block.substr(0, kMaxFrameSize - 1 - 5 - padding.size());
  std::string out = frame(kHeaders, kEndStream | kPadded | kPriority, 1,
                          char(padding.size()) + priority + std::string(first) + padding);
  for (block.remove_prefix(first.size()); !block.empty();) {
    const std::string_view piece = block.substr(0, kMaxFrameSize);
    block.remove_prefix(piece.size());
    out += frame(kContinuation, block.empty() ? kEndHeaders : 0, 1, piece);
  }
  return out;
}

TEST_F(Http2BoundsTest, AFieldTooLongToDecodeGets431AndTheConnectionGoesOn) {
  const std::string long_value = ping_block(literal("x-big", std::string(65537, 'v')));
  struct Case {
    std::string_view name;
    std::string frames;  // stream 1's request
    int status;
  };
  const Case cases[] = {
      {"value of 65536 bytes",
       headers(1, ping_block(literal("x-big", std::string(65536, 'v'))), true), 200},
      {"value of 65537 bytes", headers(1, long_value, true), 431},
      {"value of 65537 bytes, padded", padded_headers(long_value), 431},
      {"value of 70000 bytes, indexed",
       headers(1, ping_block(literal("x-big", std::string(70000, 'v'), true)), true), 431},
      {"name of 70000 bytes", headers(1, ping_block(literal(std::string(70000, 'n'), "v")), true),
       431},
      {":path of 70006 bytes",
       headers(1,
               indexed(2) + indexed(6) + literal(4, "/ping/" + std::string(70000, 'p'), true) +
                   literal(1, "127.0.0.1"),
               true),
       431},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeakResident resident;
    Client client;
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(c.frames));
    // The decoder's table must still match the client's: an entry added
    // after the long field, then referenced from the next block.
    const std::string adds =
        indexed(2) + indexed(6) + literal(4, "/ping", true) + literal(1, "127.0.0.1", true);
    const std::string refers = indexed(2) + indexed(6) + indexed(63) + indexed(62);
    ASSERT_TRUE(client.send(headers(3, adds, true) + headers(5, refers, true)));
    ASSERT_TRUE(client.read_until_done({1, 3, 5}));
    EXPECT_EQ(client.stream(1).status, c.status);
    EXPECT_EQ(client.stream(3).status, 200);
    EXPECT_EQ(client.stream(5).status, 200);
    EXPECT_EQ(client.goaway_error(), std::nullopt);
    resident.expect_service_unharmed(c.name);
  }
}

TEST_F(Http2BoundsTest, StreamsBeyondTheLimitAreRefusedWithoutEndingTheConnection) {
  PeakResident resident;
  Client client;
  ASSERT_TRUE(client.connected());
  // 100 streams answered but left open by the client, then 1100 more: more
  // refusals than the 1024 protocol errors that end a connection.
  constexpr std::uint32_t kOpen = 100, kMore = 1100;
  std::string out;
  std::vector<std::uint32_t> open_ids, more_ids;
  for (std::uint32_t i = 0; i < kOpen + kMore; ++i) {
    const std::uint32_t id = 2 * i + 1;
    (i < kOpen ? open_ids : more_ids).push_back(id);
    out += headers(id, ping_block(), false);
  }
  ASSERT_TRUE(client.send(out));
  ASSERT_TRUE(client.read_until_done(open_ids));
  ASSERT_TRUE(client.read_until_done(more_ids));
  for (std::uint32_t id : open_ids) EXPECT_EQ(client.stream(id).status, 200) << id;
  std::size_t refused = 0;
  for (std::uint32_t id : more_ids) refused += client.stream(id).reset == kRefusedStream;
  EXPECT_EQ(refused, kMore);

  // Once the client ends its streams, new ones are served again.
  out.clear();
  for (std::uint32_t id : open_ids) out += frame(kData, kEndStream, id, "");
  const std::uint32_t next = 2 * (kOpen + kMore) + 1;
  out += headers(next, ping_block(), true);
  ASSERT_TRUE(client.send(out));
  ASSERT_TRUE(client.read_until_done({next}));
  EXPECT_EQ(client.stream(next).status, 200);
  EXPECT_EQ(client.goaway_error(), std::nullopt);
  resident.expect_service_unharmed("1200 streams");
}

TEST_F(Http2BoundsTest, StartsResetWhileTheyWaitToBeHashedEndAtOnce) {
  // Two starts of a file whose read never returns keep this account's
  // hashing busy (the test service takes the file's name for that; for a
  // service without a size bound, terabytes of sparse zeros do the same).
  ScratchDirectory directory;
  ASSERT_EQ(directory.error(), "");
  const std::string name = unique_text("qz-read-never-returns");
  ASSERT_EQ(::close(::open(directory.local(name).c_str(), O_WRONLY | O_CREAT, 0644)), 0);
  // 2^43 bytes: ext4's largest file, hours of hashing.
  ASSERT_EQ(::truncate(directory.local(name).c_str(), 1LL << 43), 0);
  const std::string stuck_body =
      "{\"path\":" + json_string(directory.target(name)) + ",\"arg\":\"\"}";
  std::vector<std::unique_ptr<Connection>> stalls;
  for (int i = 0; i < 2; ++i) {
    stalls.push_back(std::make_unique<Connection>());
    ASSERT_TRUE(stalls.back()->send(request("POST", "/start", {}, stuck_body)));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  // Rounds of 100 starts, each reset by the client as soon as it is sent,
  // then a ping on the same connection: the reset starts stop waiting at
  // once, so their streams are over and the ping is served.
  Client client;
  ASSERT_TRUE(client.connected());
  constexpr std::uint32_t kStreams = 100;
  const std::string start = request_fields("POST", "/start");
  const std::string cancel("\x00\x00\x00\x08", 4);
  std::uint32_t next = 1;
  for (int round = 0; round < 10; ++round) {
    std::string out;
    for (std::uint32_t i = 0; i < kStreams; ++i, next += 2) {
      out += headers(next, start, false) + frame(kData, kEndStream, next, stuck_body) +
             frame(kRstStream, 0, next, cancel);
    }
    // A moment for the routes to notice, as a client's next request would
    // come a moment later.
    ASSERT_TRUE(client.send(out));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(client.send(headers(next, ping_block(), true)));
    ASSERT_TRUE(client.read_until_done({next}));
    ASSERT_EQ(client.stream(next).status, 200)
        << "round " << round << ": the reset starts still wait";
    next += 2;
  }
  EXPECT_EQ(client.goaway_error(), std::nullopt);
  EXPECT_EQ(canonical(get("/ping")), canonical(Reply{200, kUtf8Text, kDigest}));

  // The two stalled reads, given up when their clients leave, hold this
  // account's hashing until they come back; the tests after this one start
  // programs, so it ends when a start goes through again.
  stalls.clear();
  Connection waiter;
  waiter.set_io_timeout(90);
  ASSERT_TRUE(
      waiter.send(request("POST", "/start", {"Content-Type: application/json"},
                          "{\"path\":" + json_string(demo_child_path()) + ",\"arg\":\"exit:0\"}")));
  const HttpResponse started = waiter.read_response();
  EXPECT_EQ(started.status, 200);
  EXPECT_EQ(started.body, "");
}

TEST_F(Http2BoundsTest, ClosedStreamsAreRememberedOnlyUpToTheStreamLimit) {
  // The server answers frames on the streams it closed last with
  // STREAM_CLOSED; it forgets older ones (and lets frames on them pass), so
  // that the streams a connection ever carried cost it nothing.
  Client client;
  ASSERT_TRUE(client.connected());
  constexpr std::uint32_t kBatches = 10, kBatch = 100;
  std::uint32_t id = 1;
  for (std::uint32_t batch = 0; batch < kBatches; ++batch) {
    std::string out;
    std::vector<std::uint32_t> ids;
    for (std::uint32_t i = 0; i < kBatch; ++i, id += 2) {
      out += headers(id, ping_block(), true);
      ids.push_back(id);
    }
    ASSERT_TRUE(client.send(out));
    ASSERT_TRUE(client.read_until_done(ids));
    for (std::uint32_t done : ids) ASSERT_EQ(client.stream(done).status, 200) << done;
  }
  const std::string ping = frame(kPing, 0, 0, "12345678");
  const auto answer_to = [&](std::uint32_t stream) -> std::optional<std::uint32_t> {
    EXPECT_TRUE(client.send(frame(kData, kEndStream, stream, "x") + ping));
    for (std::optional<Frame> frame; (frame = client.read_frame());) {
      if (frame->type == kGoaway) return client.goaway_error();
      if (frame->type == kPing && (frame->flags & kAck) != 0) return std::nullopt;
    }
    ADD_FAILURE() << "the connection ended without GOAWAY or PING acknowledgement";
    return std::nullopt;
  };
  EXPECT_EQ(answer_to(1), std::nullopt) << "the first stream is long forgotten";
  EXPECT_EQ(answer_to(id - 2), kStreamClosed) << "the last stream is remembered";
}

TEST_F(Http2BoundsTest, LargeHeaderListsOnManyStreamsAreRefusedBeyondTheConnectionsShare) {
  PeakResident resident;
  Client client;
  ASSERT_TRUE(client.connected());
  // 200 "start" requests, each with a header list of about 400 KB, whose
  // routes wait for bodies that never come.
  constexpr std::uint32_t kStreams = 200;
  const std::string json = literal(31, "application/json");
  std::string out = headers(1,
                            request_fields("POST", "/start") + json +
                                literal("x-fill", std::string(4000, 'f'), true) +
                                std::string(98, indexed(62).front()),
                            false);
  for (std::uint32_t i = 1; i < kStreams; ++i) {
    out += headers(2 * i + 1,
                   request_fields("POST", "/start") + json + std::string(99, indexed(62).front()),
                   false);
  }
  const std::uint32_t last = 2 * kStreams + 1;
  out += headers(last, ping_block(), true);
  ASSERT_TRUE(client.send(out));
  ASSERT_TRUE(client.read_until_done({last}));
  EXPECT_EQ(client.stream(last).status, 200);
  std::size_t refused = 0;
  for (std::uint32_t i = 0; i < kStreams; ++i) {
    refused += client.stream(2 * i + 1).reset == kRefusedStream;
  }
  EXPECT_GE(refused, kStreams / 2);
  EXPECT_EQ(client.goaway_error(), std::nullopt);
  resident.expect_service_unharmed("200 streams with 400 KB header lists");
}

// Sends `streams` "start" requests on `client` whose bodies stop 1 byte
// short of the limit and never end, as fast as the server's windows allow,
// until no window is left and none comes (the server holds what it will
// hold) or `time` has passed. Returns the body bytes sent; false in `ended`
// when the connection ended.
std::int64_t send_endless_bodies(Client& client, std::uint32_t streams, bool* ended,
                                 std::chrono::seconds time) {
  constexpr std::size_t kBody = kStartBodyLimit - 1;
  const std::string json = literal(31, "application/json");
  std::string out;
  for (std::uint32_t i = 0; i < streams; ++i) {
    out += headers(2 * i + 1, request_fields("POST", "/start") + json, false);
  }
  *ended = !client.send(out);
  std::vector<std::size_t> sent(streams, 0);
  std::int64_t connection_sent = 0;
  const std::string chunk(kMaxFrameSize, 'x');
  const auto deadline = Clock::now() + time;
  while (Clock::now() < deadline && !*ended) {
    while (client.connection().readable(0)) {
      if (!client.read_frame()) {
        *ended = true;
        break;
      }
    }
    bool progressed = false;
    out.clear();
    for (std::uint32_t i = 0; i < streams; ++i) {
      const std::uint32_t id = 2 * i + 1;
      if (client.stream(id).done()) continue;
      const std::int64_t window =
          std::min(client.connection_window_granted() - connection_sent,
                   client.stream_window_granted(id) - static_cast<std::int64_t>(sent[i]));
      const std::size_t size =
          std::min<std::size_t>({static_cast<std::size_t>(std::max<std::int64_t>(window, 0)),
                                 kMaxFrameSize, kBody - sent[i]});
      if (size == 0) continue;
      out += frame(kData, 0, id, std::string_view(chunk).substr(0, size));
      sent[i] += size;
      connection_sent += static_cast<std::int64_t>(size);
      progressed = true;
    }
    if (!out.empty() && !client.send(out)) break;
    if (!progressed && !client.connection().readable(2000)) break;
  }
  return connection_sent;
}

TEST_F(Http2BoundsTest, RequestBodiesOnManyStreamsAreHeldToTheConnectionsShare) {
  PeakResident resident;
  Client client;
  ASSERT_TRUE(client.connected());
  constexpr std::uint32_t kStreams = 300;
  bool connection_ended = false;
  const std::int64_t sent =
      send_endless_bodies(client, kStreams, &connection_ended, std::chrono::seconds(60));
  EXPECT_FALSE(connection_ended);
  std::printf("[   INFO   ] body bytes sent: %.1f MiB\n",
              static_cast<double>(sent) / (1024 * 1024));
  resident.expect_service_unharmed("300 streams of 1 MiB bodies");

  // The connection still serves requests.
  const std::uint32_t next = 2 * kStreams + 1;
  ASSERT_TRUE(client.send(headers(next, ping_block(), true)));
  ASSERT_TRUE(client.read_until_done({next}));
  EXPECT_EQ(client.stream(next).status, 200);
}

// Each connection holds its share of bodies, but one account holds many
// connections: what they hold in all is bounded by the account's share of
// body bytes, and the streams beyond it are refused at once (429) and
// their bytes let go.
TEST_F(Http2BoundsTest, RequestBodiesOnManyConnectionsAreHeldToTheAccountsShare) {
  PeakResident resident;
  std::vector<std::unique_ptr<Client>> clients;
  std::int64_t sent = 0;
  for (int i = 0; i < 24; ++i) {
    clients.push_back(std::make_unique<Client>());
    ASSERT_TRUE(clients.back()->connected());
    bool ended = false;
    sent += send_endless_bodies(*clients.back(), 4, &ended, std::chrono::seconds(10));
    EXPECT_FALSE(ended) << "connection " << i;
  }
  std::printf("[   INFO   ] body bytes sent: %.1f MiB\n",
              static_cast<double>(sent) / (1024 * 1024));
  int held = 0;
  for (auto& client : clients) {
    for (std::uint32_t id : {1u, 3u, 5u, 7u}) {
      const StreamResult& stream = client->stream(id);
      if (!stream.done()) {
        ++held;  // waiting for the rest of its body
        continue;
      }
      // Refused for the account, or by its connection when that had no
      // window left to give.
      EXPECT_TRUE(stream.status == 429 || stream.reset == kRefusedStream)
          << "stream " << id << ": " << stream.status;
    }
  }
  std::printf("[   INFO   ] %d of %zu streams held\n", held, clients.size() * 4);
  // About 4 MiB of bodies: four, and a margin.
  EXPECT_LE(held, 8);
  resident.expect_service_unharmed("24 connections of 4 streams of 1 MiB bodies");
}

TEST_F(Http2BoundsTest, AClientThatDoesNotReadItsResponsesIsNotReadFromEither) {
  PeakResident resident;
  // A small receive buffer: the server's answers back up soon.
  Client client(16384);
  ASSERT_TRUE(client.connected());
  // GET /ping requests of 13 bytes each (the path and authority come from
  // the dynamic table after the first), never reading a response.
  constexpr std::uint32_t kRequests = 200000;
  std::string out = headers(
      1, indexed(2) + indexed(6) + literal(4, "/ping", true) + literal(1, "127.0.0.1", true), true);
  for (std::uint32_t i = 1; i < kRequests; ++i) {
    out += headers(2 * i + 1, indexed(2) + indexed(6) + indexed(63) + indexed(62), true);
  }
  // The kernel's buffers may take all of it; what counts is what the
  // service holds.
  const std::size_t taken = client.connection().send_until_stalled(out, 3000);
  std::printf("[   INFO   ] request bytes taken: %zu of %zu\n", taken, out.size());
  resident.expect_service_unharmed("200000 unread responses");
}

// The resident size of the service's process (Linux; under Wine that of
// the Linux process that runs it), or -1.
long resident_kib() {
  const int pid = service_process();
  return pid > 0 ? status_kib(pid, "VmRSS") : -1;
}

// Waits up to 10 s for the service's resident size to come down to
// `baseline` and the margin; returns the last size seen.
long settled_resident_kib(long baseline) {
  long now = resident_kib();
  for (const auto limit = Clock::now() + std::chrono::seconds(10);
       now > baseline + kSettledMarginKib && Clock::now() < limit; now = resident_kib()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return now;
}

TEST_F(Http2BoundsTest, RepliesNobodyReadsShareOneCopyOfTheLog) {
  // A log of 100 lines of 64 KiB: 6.4 MB.
  ASSERT_TRUE(fill_log_with_long_lines(65536));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long baseline = resident_kib();

  PeakResident resident;
  // Three HTTP/2 connections with 100 "logs" streams each that may send
  // no body byte, and 20 HTTP/1 clients that never read their reply.
  std::vector<std::unique_ptr<Client>> http2;
  std::vector<std::uint32_t> ids;
  for (std::uint32_t i = 0; i < 100; ++i) ids.push_back(2 * i + 1);
  std::string requests = zero_stream_window();
  for (std::uint32_t id : ids) requests += headers(id, request_fields("GET", "/logs"), true);
  for (int i = 0; i < 3; ++i) {
    http2.push_back(std::make_unique<Client>());
    ASSERT_TRUE(http2.back()->connected());
    ASSERT_TRUE(http2.back()->send(requests));
  }
  std::vector<std::unique_ptr<Connection>> http1;
  for (int i = 0; i < 20; ++i) {
    http1.push_back(std::make_unique<Connection>(4096));
    ASSERT_TRUE(http1.back()->connected());
    ASSERT_TRUE(http1.back()->send(request("GET", "/logs")));
  }
  // Every stream has its reply: its head came, its body waits.
  for (auto& client : http2) {
    const auto limit = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < limit && !std::all_of(ids.begin(), ids.end(), [&](auto id) {
             return client->stream(id).status;
           })) {
      if (!client->read_frame()) break;
    }
    for (std::uint32_t id : ids) ASSERT_EQ(client->stream(id).status, 200) << id;
  }
  const long held = resident_kib();
  resident.expect_service_unharmed("300 HTTP/2 and 20 HTTP/1 replies of a 6.4 MB log unread");

  // Once they are gone, so is what they held.
  http2.clear();
  http1.clear();
  const long after = settled_resident_kib(baseline);
  std::printf("[   INFO   ] resident before %.1f MiB, while held %.1f MiB, after %.1f MiB\n",
              static_cast<double>(baseline) / 1024, static_cast<double>(held) / 1024,
              static_cast<double>(after) / 1024);
  if (resident.sanitized()) return;
  ASSERT_GT(baseline, 0);
  // One copy each would be 2 GB. Under Wine the size is that of the Linux
  // process that runs the service, good enough for this.
  EXPECT_LE(held, baseline + kResidentLimitKib) << "the replies copied the log";
  // Wine's heap keeps what it once had: how far it comes down after is
  // judged on Linux only.
  if (target_is_windows()) return;
  EXPECT_LE(after, baseline + kSettledMarginKib) << "the replies' memory was kept after they ended";
}

// Median time of a GET /ping on a fresh connection while some of the
// attackers are `attacking`.
std::chrono::milliseconds ping_median(const std::atomic<int>& attacking) {
  std::vector<Clock::duration> times;
  while (attacking > 0 && times.size() < 60) {
    const auto began = Clock::now();
    const HttpResponse reply = get("/ping");
    times.push_back(Clock::now() - began);
    EXPECT_EQ(reply.status, 200) << reply.error;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (times.empty()) return std::chrono::milliseconds::max();
  std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
  return std::chrono::duration_cast<std::chrono::milliseconds>(times[times.size() / 2]);
}

TEST_F(Http2BoundsTest, HeaderBlocksThatDecodeToMuchCostTheirSenderNotOtherClients) {
  // Three connections send, as fast as the server takes them and for at
  // most 8 s, header blocks full of 1-byte references to a 4 KB table
  // entry: blocks of 147 KB in HEADERS and CONTINUATION frames that decode
  // to 600 MB each, or of a few hundred bytes that decode to just under the
  // head limit (400 KB). Meanwhile another client's /ping must be answered
  // as ever, and the attackers' streams are turned away (431,
  // REFUSED_STREAM, or the connection ended with GOAWAY), not served for as
  // long as they keep sending. The bound on the /ping median is generous,
  // since this is no benchmark: without the guard the median was 1.4 s;
  // with it, a few ms natively and about 30 ms under Wine, on a machine
  // whose two cores this suite shares with the attackers and with the
  // suites that run beside it.
  const char reference = indexed(62).front();
  struct Case {
    std::string_view name;
    std::string block;
  };
  const Case cases[] = {
      {"references past the head limit",
       ping_block(std::string(9 * kMaxFrameSize - ping_block().size() - 64, reference))},
      {"heads just within the limit", ping_block(std::string(98, reference))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeakResident resident;
    std::atomic<int> attacking{3}, blocks{0}, served{0}, turned_away{0}, ended{0};
    std::atomic<bool> measured{false};
    const auto until = Clock::now() + std::chrono::seconds(8);
    // One connection after another, until the time is up: a connection the
    // server ends is replaced at once.
    const auto attack = [&] {
      Client client;
      if (!client.connected()) return;
      client.send(headers(1, ping_block(literal("x-fill", std::string(4000, 'f'), true)), true));
      // As fast as the server answers, within the announced 100 streams.
      std::uint32_t id = 3, oldest = 3;
      for (bool open = true; open && !measured && Clock::now() < until && id < 2 * 50000; id += 2) {
        open = client.send(headers(id, c.block, true));
        blocks += open;
        while (open && client.connection().readable(0)) open = client.read_frame().has_value();
        for (; open && oldest < id && id - oldest >= 2 * 100; oldest += 2) {
          while (open && !client.stream(oldest).done()) open = client.read_frame().has_value();
        }
      }
      // What the server answers to the last blocks.
      while (client.connection().readable(1000) && client.read_frame()) {
      }
      for (std::uint32_t done = 3; done < id; done += 2) {
        const StreamResult& result = client.stream(done);
        served += result.status == 200;
        turned_away += result.status == 431 || result.reset == kRefusedStream;
      }
      ended += client.goaway_error().has_value();
    };
    std::vector<std::thread> attackers;
    for (int i = 0; i < 3; ++i) {
      attackers.emplace_back([&] {
        while (!measured && Clock::now() < until) attack();
        --attacking;
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto median = ping_median(attacking);
    measured = true;
    for (std::thread& attacker : attackers) attacker.join();
    std::printf(
        "[   INFO   ] %s: %d blocks sent: %d served, %d turned away (431 or REFUSED_STREAM), %d "
        "connections ended with GOAWAY; /ping median %lld ms\n",
        std::string(c.name).c_str(), blocks.load(), served.load(), turned_away.load(), ended.load(),
        static_cast<long long>(median.count()));
    // A sanitizer's runtime makes the decoding itself many times slower:
    // there the figure is shown, not judged.
    if (!resident.sanitized()) {
      EXPECT_LT(median, std::chrono::milliseconds(250));
    }
    // A connection earns its first heads (two of the largest), then about
    // one in fifty of blocks this small; the rest are turned away (or the
    // connection ended).
    EXPECT_LT(10 * served.load(), blocks.load());
    EXPECT_GT(turned_away.load() + ended.load(), 0);
    resident.expect_service_unharmed(c.name);
  }
}

}  // namespace
}  // namespace bb
