// The hub's state: the LogBuffer's eviction and join, the reader's line
// rules, a launch whose reader cannot be made; and the HTTP date.

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

#include "api/handlers.h"
#include "fake_launcher.h"
#include "http/http_date.h"
#include "platform/os_error.h"
#include "runner/child_slot.h"
#include "runner/stderr_reader.h"

namespace runner {
namespace {

// Each line is stored with its own line feed, and the join puts one more between lines, so a blank
// line shows between neighbours but none is added at the end.
TEST(LogBufferTest, KeepsTheLastHundredLinesJoinedByLineFeeds) {
  LogBuffer buffer;
  EXPECT_EQ(buffer.joined(), "");
  buffer.append("alpha");
  EXPECT_EQ(buffer.joined(), "alpha\n");
  buffer.append("beta");
  EXPECT_EQ(buffer.joined(), "alpha\n\nbeta\n");  // 12 bytes
  // An empty line still counts: it adds the separator and its own line feed, two bytes.
  buffer.append("");
  EXPECT_EQ(buffer.joined(), "alpha\n\nbeta\n\n\n");

  LogBuffer full;
  std::string expected;
  for (int i = 1; i <= 150; ++i) full.append("line " + std::to_string(i));
  for (int i = 51; i <= 150; ++i) {
    if (i > 51) expected += '\n';
    expected += "line " + std::to_string(i) + "\n";
  }
  EXPECT_EQ(full.joined(), expected);
  EXPECT_EQ(full.joined(), expected);  // reading does not drain
}

TEST(LogBufferTest, ShortLinesAreSentTogetherAndLongOnesShared) {
  LogBuffer buffer;
  // Exactly at the threshold, not counting its line feed, a line already gets a piece of its own.
  const std::string long_line(LogSnapshot::kSharedLineBytes, 'x');
  for (const std::string& line :
       {std::string("a"), std::string("b"), long_line, std::string("c"), long_line, long_line}) {
    buffer.append(line);
  }
  std::shared_ptr<const LogSnapshot> snapshot = buffer.snapshot();
  const std::string x = long_line + "\n";
  // Separators go into the short text around a long line, never into the shared piece: "\nc\n\n"
  // is the separator after x, the line c, and the separator before the next x. Two long lines in a
  // row leave a piece holding just "\n".
  const std::vector<std::string> pieces = {"a\n\nb\n\n", x, "\nc\n\n", x, "\n", x};
  EXPECT_EQ(std::vector<std::string>(snapshot->pieces().begin(), snapshot->pieces().end()), pieces);
  std::size_t size = 0;
  for (const std::string& piece : pieces) size += piece.size();
  EXPECT_EQ(snapshot->size(), size);
  // This compares pointers, not text: without an append in between, both calls must return the
  // same object.
  EXPECT_EQ(snapshot, buffer.snapshot());  // shared until the next line
}

TEST(LineSplitterTest, AppliesTheCaptureRules) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
    bool stops = false;
  } cases[] = {
      {"lf and crlf", {"one\ntwo\r\n"}, {"one", "two"}},
      {"one carriage return only", {"a\r\r\n"}, {"a\r"}},
      {"last line without lf kept as is", {"x\nlast\r"}, {"x", "last\r"}},
      {"lines split across reads", {"sp", "lit\nan", "d\n"}, {"split", "and"}},
      {"empty line", {"\n"}, {""}},
      {"invalid utf-8 ends the capture", {"ok\n\xff\xfe\nlater\n"}, {"ok"}, true},
      {"utf-8 split across reads", {"caf\xc3", "\xa9\n"}, {"caf\xc3\xa9"}},
      {"a line over the limit keeps its first mebibyte",
       {std::string(kMaxLineBytes, 'a'), "bbbb\r\n", "next\n"},
       {std::string(kMaxLineBytes, 'a'), "next"}},
      {"a cut inside a character drops the partial character",
       {std::string(kMaxLineBytes - 1, 'a') + "\xc3\xa9\n"},
       {std::string(kMaxLineBytes - 1, 'a')}},
      {"invalid text past the limit still ends the capture",
       {std::string(kMaxLineBytes + 5, 'a') + "\xff\n", "later\n"},
       {},
       true},
      {"a last line over the limit is kept cut too",
       {std::string(kMaxLineBytes + 5, 'a')},
       {std::string(kMaxLineBytes, 'a')}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines;
    // The callback writes to `lines` by reference, so `lines` has to be declared before the
    // splitter and outlive it.
    LineSplitter splitter([&lines](std::string line) { lines.push_back(std::move(line)); });
    bool going = true;
    for (const std::string& chunk : c.chunks) {
      // A false return means the capture has ended, so later chunks are not fed. Where "later"
      // shares a chunk with the invalid bytes, feed() itself has to drop it.
      going = splitter.feed(chunk);
      if (!going) break;
    }
    // finish() delivers what is left without a line feed, such as "last\r", whose carriage return
    // stays because no line feed follows it. After a stop it is not called, so no partial line is
    // added.
    if (going) splitter.finish();
    EXPECT_EQ(!going, c.stops);
    EXPECT_EQ(lines, c.lines);
  }
}

// Whatever the reader of a new child's standard error needs and cannot get
// (registration with the executor, memory) fails that one launch, like
// any other launch error: the client reads why, the LogBuffer keeps it,
// and no child is left without a reader.
TEST(LaunchStartTest, AReaderThatCannotBeMadeIsALaunchError) {
  unit::FakeLauncher launcher;
  Hub hub(launcher);
  const platform::OsError refused = platform::out_of_memory_error();
  const api::OpenStderrReader failing = [&](Hub&, platform::StderrPipe) {
    return platform::Result<StderrReader>(refused);
  };
  api::TextReply reply = api::launch_start(hub, failing, platform::ProgramFile{},
                                           api::StartParams{"/qz-unit/never-started", "err:never"},
                                           who::anonymous_client(1));
  const std::string error = platform::system_error_text(refused);
  EXPECT_EQ(reply.body, error);
  EXPECT_FALSE(reply.content_type.has_value());
  EXPECT_EQ(hub.log_buffer().joined(), error + "\n");
  EXPECT_FALSE(hub.has_child());
  EXPECT_EQ(launcher.calls(), std::vector<std::string>{"spawn /qz-unit/never-started err:never"});
}

TEST(HttpDateTest, FormatsImfFixdate) {
  EXPECT_EQ(http::format_http_date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(http::format_http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(http::format_http_date(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
  EXPECT_EQ(http::format_http_date(1796774400), "Wed, 09 Dec 2026 00:00:00 GMT");
}

}  // namespace
}  // namespace runner
