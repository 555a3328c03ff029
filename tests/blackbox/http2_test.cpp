// HTTP/2 by prior knowledge on the same port, through the real nghttp
// client: the server's SETTINGS and connection window read off the wire,
// concurrent streams to every route, the browser guard on :authority and
// Origin, and the 1 MiB limit on "start" bodies.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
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

const std::string kDigest(allowed_digest());
// The "start" reply for a file that cannot be read: an empty digest.
const std::string kRefusedUnreadable = refusal("");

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
  EXPECT_EQ(settings.count("SETTINGS_MAX_CONCURRENT_STREAMS"), 0u) << run.output;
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

TEST_F(Http2Test, AClientThatKeepsBreakingTheProtocolIsCutOffAfter1024Resets) {
  using namespace h2;
  Client client;
  ASSERT_TRUE(client.connected());
  // Each request carries only ":path: /" (static table entry 4) and no
  // :method: malformed, so the server resets the stream.
  std::string out;
  for (std::uint32_t i = 0; i < 1100; ++i) out += headers(2 * i + 1, indexed(4), true);
  ASSERT_TRUE(client.send(out));
  int resets = 0;
  while (!client.goaway_error()) {
    std::optional<Frame> frame = client.read_frame();
    if (!frame) break;
    resets += frame->type == kRstStream;
  }
  EXPECT_EQ(resets, 1024);
  EXPECT_EQ(client.goaway_error(), kEnhanceYourCalm) << "GOAWAY with ENHANCE_YOUR_CALM";
  EXPECT_TRUE(client.connection().wait_for_close());
}

}  // namespace
}  // namespace bb
