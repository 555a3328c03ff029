// The connection code (http1_driver.h, http2_driver.h) over a MemorySocket
// (memory_socket.h), and the HTTP/1 core on its own:
// the same pipelined requests get the same responses however the client
// cuts its sends (the core, with no socket), HTTP/2 is served after the
// preface through partial writes, every request reaches its handler as the
// connection's client's, a shared body (the log's) is sent whole through
// partial writes, a connection waiting for a silent peer ends when it is
// closed to make room, and an HTTP/2 reply its peer does not take is cut at
// the write limit. What the HTTP/2 session does with the frames is
// http2_session_test's.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/control_api.h"
#include "h2_wire.h"
#include "http/http1_driver.h"
#include "http1_exchange.h"
#include "memory_socket.h"
#include "runner/child_slot.h"

namespace http {
namespace {

using namespace std::chrono_literals;

const ConnectionTimeouts kLong{1h, 1h, 1h, 1h};

// The "logs" body: a log snapshot, as the service shares it among replies.
std::shared_ptr<const runner::LogSnapshot> two_line_log() {
  return std::make_shared<const runner::LogSnapshot>(
      std::vector<std::shared_ptr<const std::string>>{
          std::make_shared<const std::string>("alpha\n"),
          std::make_shared<const std::string>("beta\n")});
}
constexpr std::string_view kLogsBody = "alpha\n\nbeta\n";

// Each handler names the client it was given.
api::RouteHandlers fixed_handlers() {
  api::RouteHandlers handlers;
  handlers.ping = [](const who::ClientIdentity& client) {
    return api::TextReply{"pong " + client.name, {}};
  };
  handlers.start = [](api::StartParams params,
                      who::ClientIdentity client) -> asio::awaitable<api::TextReply> {
    co_return api::TextReply{"start " + params.path + "|" + params.arg + " " + client.name, {}};
  };
  handlers.stop = [](who::ClientIdentity client) -> asio::awaitable<api::TextReply> {
    co_return api::TextReply{"stopped " + client.name, {}};
  };
  handlers.logs = [](const who::ClientIdentity&) {
    return api::TextReply{{}, "text/plain", two_line_log()};
  };
  return handlers;
}

who::ClientIdentity alice() {
  return who::known_client(platform::PeerOwner{"1000", {}}, "alice", 7);
}

// Serves one connection to `peer` and returns what the peer read. A
// connection left waiting for the peer is closed to make room for another
// (the table holds one), as the service would close it after its timeout.
struct Served {
  std::string received;
  bool closed_for_room = false;
};

Served serve(MemorySocket::Peer peer) {
  Served served;
  peer.received = &served.received;
  asio::io_context context;
  auto connections = std::make_shared<ConnectionTable>(1, kLong);
  auto routes = std::make_shared<const api::ControlApi>(api::RouteTable(fixed_handlers()));
  bool finished = false;
  asio::co_spawn(context,
                 http1_driver::serve(MemorySocket(context.get_executor(), std::move(peer)), routes,
                                     connections, alice()),
                 [&finished](std::exception_ptr) { finished = true; });
  std::shared_ptr<ConnectionWatch> newcomer;
  for (int round = 0; round < 1000; ++round) {
    context.restart();
    if (context.poll() > 0) continue;
    if (context.stopped() || newcomer) break;
    newcomer = connections->add(alice().key.text(), context.get_executor(), [] {});
    served.closed_for_room = true;
  }
  EXPECT_TRUE(finished);
  EXPECT_TRUE(context.stopped());
  return served;
}

std::size_t count(std::string_view text, std::string_view part) {
  std::size_t found = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos;
       at = text.find(part, at + 1)) {
    ++found;
  }
  return found;
}

const std::string kPipelined =
    "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
    "POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
    "5\r\n[\"a\",\r\n4\r\n\"b\"]\r\n0\r\n\r\n"
    "POST /stop HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\n\r\nabc"
    "GET /logs HTTP/1.0\r\n\r\n";

// Unread bodies are skipped up to the size the routes would read.
Http1Limits route_limits() {
  Http1Limits limits;
  limits.max_skipped_body_bytes = 1024;
  return limits;
}

// The HTTP/1 core on its own answers as the routes above would: the start
// route reads its body, the stop route leaves its body unread, and the log
// is a shared body.
Response answer(const RequestHead& head, http1x::BodyReader& body) {
  Response response;
  if (head.target == "/ping") {
    response.body = "pong";
  } else if (head.target == "/start") {
    response.body = "start " + body.read_all(route_limits().max_skipped_body_bytes).bytes;
  } else if (head.target == "/stop") {
    response.body = "stopped";
  } else {
    response.shared_body = two_line_log();
  }
  return response;
}

void expect_pipelined_answers(const http1x::Outcome& outcome) {
  EXPECT_EQ(outcome.broken, "");
  const std::string& received = outcome.written;
  EXPECT_EQ(count(received, "HTTP/1.1 200 OK\r\n"), 3u) << received;
  EXPECT_EQ(count(received, "HTTP/1.0 200 OK\r\n"), 1u) << received;
  const std::size_t pong = received.find("\r\n\r\npong");
  const std::size_t start = received.find("\r\n\r\nstart [\"a\",\"b\"]");
  const std::size_t stopped = received.find("\r\n\r\nstopped");
  const std::size_t logs = received.find("\r\n\r\n" + std::string(kLogsBody));
  EXPECT_LT(pong, start);
  EXPECT_LT(start, stopped);
  EXPECT_LT(stopped, logs);
  EXPECT_NE(logs, std::string::npos);
  // HTTP/1.0 without keep-alive: the connection ends after the log.
  EXPECT_EQ(outcome.end, http1x::Outcome::End::kClosed);
}

TEST(MemoryConnectionTest, AnswersPipelinedRequestsInOrder) {
  expect_pipelined_answers(http1x::serve({kPipelined}, route_limits(), answer));
}

TEST(MemoryConnectionTest, CutSendsChangeNothing) {
  std::vector<std::string> reads;
  for (char c : kPipelined) reads.emplace_back(1, c);
  expect_pipelined_answers(http1x::serve(std::move(reads), route_limits(), answer));
}

// The connection itself: each request reaches its handler as the
// connection's client's, a shared body goes out whole through writes the
// peer takes three bytes at a time, and a route left reading the body of a
// silent peer ends when the connection is closed to make room.
TEST(MemoryConnectionTest, ASilentPeerIsClosedToMakeRoom) {
  MemorySocket::Peer peer;
  peer.sends = {
      "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
      "GET /logs HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
      "POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 20\r\n\r\n[\"a\""};
  peer.silent_at_end = true;
  peer.write_limit = 3;
  Served served = serve(std::move(peer));
  EXPECT_TRUE(served.closed_for_room);
  EXPECT_EQ(count(served.received, "HTTP/1.1 200 OK\r\n"), 2u) << served.received;
  EXPECT_NE(served.received.find("\r\n\r\npong alice"), std::string::npos);
  // The start route was still reading the body: closed, it answered nothing.
  EXPECT_TRUE(served.received.ends_with("\r\n\r\n" + std::string(kLogsBody)));
}

TEST(MemoryConnectionTest, APeerThatStopsReadingIsClosedToMakeRoom) {
  MemorySocket::Peer peer;
  peer.sends = {"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"};
  peer.reads_at_most = 10;
  Served served = serve(std::move(peer));
  EXPECT_TRUE(served.closed_for_room);
  EXPECT_EQ(served.received, "HTTP/1.1 2");
}

using h2wire::Frame;
using h2wire::frame;
using h2wire::kClientPreface;
using h2wire::kData;
using h2wire::kEndHeaders;
using h2wire::kEndStream;
using h2wire::kHeaders;
using h2wire::kPing;
using h2wire::kRstStream;
using h2wire::kSettings;

TEST(MemoryConnectionTest, ServesHttp2AfterThePreface) {
  // :method GET, :scheme http, :path /ping, :authority 127.0.0.1
  const std::string block =
      "\x82\x86\x04\x05/ping\x01\x09"
      "127.0.0.1";
  MemorySocket::Peer peer;
  peer.sends = {std::string(kClientPreface) + frame(kSettings, 0, 0, "") +
                frame(kHeaders, kEndStream | kEndHeaders, 1, block)};
  peer.write_limit = 5;
  Served served = serve(std::move(peer));
  EXPECT_FALSE(served.closed_for_room);

  // The server's frames: SETTINGS first, and the body on stream 1.
  std::string_view rest = served.received;
  bool settings_first = false;
  std::string body;
  for (bool first = true; std::optional<Frame> next = h2wire::take_frame(rest); first = false) {
    if (first) settings_first = next->type == kSettings;
    if (next->type == kData && next->stream == 1) body += next->payload;
  }
  EXPECT_TRUE(rest.empty());
  EXPECT_TRUE(settings_first);
  EXPECT_EQ(body, "pong alice");
}

// The frames of what the server sent (after nothing: it speaks first).
std::vector<Frame> frames_of(std::string_view rest) {
  std::vector<Frame> frames;
  while (std::optional<Frame> next = h2wire::take_frame(rest)) frames.push_back(std::move(*next));
  return frames;
}

// :method GET, :scheme http, :path /logs, :authority 127.0.0.1
const std::string kLogsBlock =
    "\x82\x86\x04\x05/logs\x01\x09"
    "127.0.0.1";

TEST(MemoryConnectionTest, AnHttp2ReplyNotTakenIsCutAtTheWriteLimit) {
  // The peer allows no body byte on its streams (initial window 0), asks
  // for the log and pings: the reply is reset (CANCEL) at the write limit,
  // which what the peer sends does not extend.
  MemorySocket::Peer peer;
  std::string received;
  peer.received = &received;
  peer.sends = {std::string(kClientPreface) +
                    frame(kSettings, 0, 0, std::string("\0\x04\0\0\0\0", 6)) +
                    frame(kHeaders, kEndStream | kEndHeaders, 1, kLogsBlock),
                frame(kPing, 0, 0, "12345678")};
  peer.silent_at_end = true;
  // The table outlives the context, whose handlers may hold connections.
  auto connections = std::make_shared<ConnectionTable>(1, ConnectionTimeouts{1h, 1h, 1h, 200ms});
  asio::io_context context;
  auto routes = std::make_shared<const api::ControlApi>(api::RouteTable(fixed_handlers()));
  bool finished = false;
  asio::co_spawn(context,
                 http1_driver::serve(MemorySocket(context.get_executor(), std::move(peer)), routes,
                                     connections, alice()),
                 [&finished](std::exception_ptr) { finished = true; });
  const auto began = std::chrono::steady_clock::now();
  const auto cut = [&received] {
    for (const Frame& f : frames_of(received)) {
      if (f.type == kRstStream && f.stream == 1) return f.payload == std::string("\0\0\0\x08", 4);
    }
    return false;
  };
  while (!cut() && std::chrono::steady_clock::now() - began < 10s) context.run_one_for(50ms);
  EXPECT_TRUE(cut()) << "no RST_STREAM(CANCEL) on stream 1";
  EXPECT_GE(std::chrono::steady_clock::now() - began, 200ms);
  for (const Frame& f : frames_of(received)) EXPECT_FALSE(f.type == kData && f.stream == 1);

  // With no stream left the connection is idle: closed to make room.
  auto newcomer = connections->add(alice().key.text(), context.get_executor(), [] {});
  while (!context.stopped() && std::chrono::steady_clock::now() - began < 10s) {
    context.run_one_for(50ms);
  }
  EXPECT_TRUE(finished);
  EXPECT_TRUE(context.stopped());
}

}  // namespace
}  // namespace http
