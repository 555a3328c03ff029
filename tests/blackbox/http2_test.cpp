// HTTP/2 by prior knowledge on the same port, through the real nghttp
// client: the server's SETTINGS and connection window read off the wire,
// concurrent streams to every route, the browser guard on :authority and
// Origin, and the 1 MiB limit on "start" bodies. With raw frames: what the
// server answers to frames on streams a client can no longer use, and to
// clients that keep breaking the protocol.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "child_helpers.h"
#include "h2_client.h"
#include "http_client.h"
#include "nghttp_client.h"
#include "service_fixture.h"

namespace bb {
namespace {

using Http2Test = ServiceTest;

// The "start" reply for a file that cannot be read: an empty digest.

// A request body for nghttp -d, removed again when it goes out of scope.
class BodyFile {
 public:
  explicit BodyFile(const std::string& content) {
    char name[] = "/tmp/qz-blackbox-body-XXXXXX";
    int fd = ::mkstemp(name);
    if (fd >= 0) ::close(fd);
    path_ = name;
    std::ofstream(path_, std::ios::binary) << content;
  }
  ~BodyFile() { ::unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST_F(Http2Test, ServerAnnouncesItsSettingsAndRaisesTheConnectionWindow) {
  NghttpRun run = run_nghttp({"-n"}, {"/ping"});
  ASSERT_EQ(run.exit_status, 0) << run.output;
  ASSERT_TRUE(run.server_settings_seen) << run.output;
  std::map<std::string, std::uint32_t> settings(run.server_settings.begin(),
                                                run.server_settings.end());
  EXPECT_EQ(settings["SETTINGS_INITIAL_WINDOW_SIZE"], 1048576u);
  EXPECT_EQ(settings["SETTINGS_MAX_FRAME_SIZE"], 16384u);
  EXPECT_EQ(settings["SETTINGS_MAX_HEADER_LIST_SIZE"], 16777216u);
  EXPECT_EQ(settings["SETTINGS_MAX_CONCURRENT_STREAMS"], 100u) << run.output;
  // From the protocol's initial 65535 up to 1048576.
  EXPECT_EQ(run.connection_window_increments, std::vector<std::uint32_t>{983041}) << run.output;
}

TEST_F(Http2Test, ConcurrentStreamsOnOneConnectionReachEveryRoute) {
  struct Case {
    std::string path;
    int status;
    std::string_view content_type;
    std::string body;
  };
  const Case gets[] = {
      {"/ping", 200, kUtf8Text, kDigest},        {"/ping/a/b?x=1", 200, kUtf8Text, kDigest},
      {"/logs", 200, "text/plain", ""},          {"/PING", 405, kUtf8Text, kNotAllowed},
      {"/nothing", 405, kUtf8Text, kNotAllowed}, {"/start", 405, kUtf8Text, kNotAllowed},
  };
  // nghttp sends these with the body and no content type.
  const Case posts[] = {
      {"/start", 200, kUtf8Text, kRefusedUnreadable},
      {"/start/extra", 200, kUtf8Text, kRefusedUnreadable},
      {"/stop", 200, kUtf8Text, ""},
      {"/ping", 405, kUtf8Text, kNotAllowed},
      {"/logs", 405, kUtf8Text, kNotAllowed},
  };
  const BodyFile body(kMissingProgram);
  struct Group {
    std::string_view method;
    std::vector<std::string> options;
    std::vector<Case> cases;
  };
  const Group groups[] = {
      {"GET", {}, {std::begin(gets), std::end(gets)}},
      {"POST", {"-d", body.path()}, {std::begin(posts), std::end(posts)}},
  };
  for (const Group& group : groups) {
    SCOPED_TRACE(group.method);
    std::vector<std::string> paths;
    for (const Case& c : group.cases) paths.push_back(c.path);
    NghttpRun run = run_nghttp(group.options, paths);
    EXPECT_EQ(run.exit_status, 0) << run.output;
    EXPECT_EQ(run.streams.size(), group.cases.size()) << run.output;
    for (const Case& c : group.cases) {
      SCOPED_TRACE(c.path);
      const H2Stream* stream = run.stream_for(c.path);
      ASSERT_NE(stream, nullptr) << run.output;
      EXPECT_EQ(stream->method, group.method);
      EXPECT_EQ(stream->canonical(), canonical_h2(c.status, c.content_type, c.body));
    }
  }
}

TEST_F(Http2Test, BrowserRequestsAreRefusedBeforeRouting) {
  struct Case {
    std::string header;
    bool refused;
  };
  const Case cases[] = {
      {":authority: evil.example", true},       {":authority: evil.example:47890", true},
      {"origin: http://127.0.0.1:47890", true}, {":authority: localhost:47890", false},
      {":authority: [::1]:47890", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    NghttpRun run = run_nghttp({"-H", c.header}, {"/ping"});
    const H2Stream* stream = run.stream_for("/ping");
    ASSERT_NE(stream, nullptr) << run.output;
    if (!c.refused) {
      EXPECT_EQ(stream->canonical(), canonical_h2(200, kUtf8Text, kDigest));
      continue;
    }
    EXPECT_EQ(stream->canonical(), canonical_h2(403, kUtf8Text, stream->body));
    EXPECT_FALSE(stream->body.empty());
    EXPECT_LT(stream->body.size(), 200u);
  }
}

TEST_F(Http2Test, StartBodiesOverOneMebibyteAreRefused) {
  const std::string prefix = R"({"path":"/qz-blackbox-no-such-file","arg":")";
  const std::string suffix = R"("})";
  const std::size_t limit = 1024 * 1024;
  for (const std::size_t size : {limit, limit + 1}) {
    SCOPED_TRACE(size);
    const BodyFile body(prefix + std::string(size - prefix.size() - suffix.size(), 'x') + suffix);
    NghttpRun run = run_nghttp({"-d", body.path()}, {"/start"});
    const H2Stream* stream = run.stream_for("/start");
    ASSERT_NE(stream, nullptr) << run.output;
    if (size == limit) {
      EXPECT_EQ(stream->canonical(), canonical_h2(200, kUtf8Text, kRefusedUnreadable));
      continue;
    }
    EXPECT_EQ(stream->canonical(), canonical_h2(413, kUtf8Text, stream->body));
    EXPECT_FALSE(stream->body.empty());
    EXPECT_LT(stream->body.size(), 200u);
  }
}

// Sends `bytes`, then a PING. The error code of the RST_STREAM or GOAWAY
// the server answers with before it acknowledges the PING; nullopt when it
// acknowledges the PING first, having let the frames pass.
std::optional<std::uint32_t> error_for(h2::Client& client, const std::string& bytes) {
  using namespace h2;
  EXPECT_TRUE(client.send(bytes + frame(kPing, 0, 0, "12345678")));
  for (;;) {
    std::optional<Frame> frame = client.read_frame();
    if (!frame) {
      ADD_FAILURE() << "the connection ended without GOAWAY or PING acknowledgement";
      return std::nullopt;
    }
    if (frame->type == kGoaway) return client.goaway_error();
    if (frame->type == kRstStream) return client.stream(frame->stream).reset;
    if (frame->type == kPing && (frame->flags & kAck) != 0) return std::nullopt;
  }
}

TEST_F(Http2Test, FramesOnStreamsTheClientHasEndedAreErrors) {
  using namespace h2;
  const std::string ping = headers(1, request_fields("GET", "/ping"), true);
  // A start whose body never comes.
  const std::string start = headers(1, request_fields("POST", "/start"), false);
  const std::string data = frame(kData, kEndStream, 1, "x");
  const std::string trailers = headers(1, literal("x-trailer", "1"), true);
  // A stream window of 0: the response cannot end, the stream stays
  // half-closed (remote) on the server's side.
  const std::string no_window = frame(kSettings, 0, 0, std::string("\x00\x04\x00\x00\x00\x00", 6));
  const std::string reset = frame(kRstStream, 0, 1, std::string("\x00\x00\x00\x08", 4));
  struct Case {
    std::string_view name;
    std::string setup;
    bool wait_for_response;  // the server has ended its side before `frames`
    std::string frames;
    std::uint32_t error;
  };
  const Case cases[] = {
      {"DATA on a half-closed stream", no_window + ping, false, data, kStreamClosed},
      {"HEADERS on a half-closed stream", no_window + ping, false, trailers, kStreamClosed},
      {"DATA on a closed stream", ping, true, data, kStreamClosed},
      {"HEADERS on a closed stream", ping, true, trailers, kStreamClosed},
      {"DATA on a stream the client reset", start + reset, false, data, kStreamClosed},
      {"HEADERS on a stream the client reset", start + reset, false, trailers, kStreamClosed},
      // Opening stream 5 closed 1 and 3 for good: a new stream's id must be
      // higher than every one used before.
      {"HEADERS on a stream id skipped", headers(5, request_fields("GET", "/ping"), true), false,
       headers(3, request_fields("GET", "/ping"), true), kProtocolError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client;
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(c.setup));
    if (c.wait_for_response) {
      ASSERT_TRUE(client.read_until_done({1}));
      EXPECT_EQ(client.stream(1).status, 200);
    }
    EXPECT_EQ(error_for(client, c.frames), c.error);
  }
}

TEST_F(Http2Test, AClientThatKeepsBreakingTheProtocolIsCutOffAfter1024Resets) {
  using namespace h2;
  Client client;
  ASSERT_TRUE(client.connected());
  // Each request carries only ":path: /" (static table entry 4) and no
  // :method: malformed, so the server resets the stream. They are sent 100
  // at a time, as many as may be open at once (a stream the server resets
  // is open until its RST_STREAM is sent), and 1100 in all.
  int resets = 0;
  std::uint32_t id = 1;
  for (int batch = 0; batch < 11 && !client.goaway_error(); ++batch) {
    std::string out;
    for (int i = 0; i < 100; ++i, id += 2) out += headers(id, indexed(4), true);
    ASSERT_TRUE(client.send(out));
    while (!client.goaway_error() && !client.stream(id - 2).done()) {
      std::optional<Frame> frame = client.read_frame();
      if (!frame) break;
      if (frame->type == kRstStream) {
        EXPECT_EQ(client.stream(frame->stream).reset, kProtocolError) << frame->stream;
        ++resets;
      }
    }
  }
  EXPECT_EQ(resets, 1024);
  EXPECT_EQ(client.goaway_error(), kEnhanceYourCalm) << "GOAWAY with ENHANCE_YOUR_CALM";
  EXPECT_TRUE(client.connection().wait_for_close());
}

}  // namespace
}  // namespace bb
