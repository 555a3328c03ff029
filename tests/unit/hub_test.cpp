// The hub's state: the LogBuffer's eviction and join, the reader's line
// rules, and stop_child on a slot that holds a real child.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <cerrno>
#include <string>
#include <vector>

#include "platform/child_process.h"
#include "platform/program_file.h"
#include "service/hub/http_date.h"
#include "service/hub/hub.h"
#include "service/hub/stderr_reader.h"

namespace hub {
namespace {

TEST(LogBufferTest, KeepsTheLastHundredLinesJoinedByLineFeeds) {
  LogBuffer buffer;
  EXPECT_EQ(buffer.joined(), "");
  append_log_line(buffer, "alpha");
  EXPECT_EQ(buffer.joined(), "alpha\n");
  append_log_line(buffer, "beta");
  EXPECT_EQ(buffer.joined(), "alpha\n\nbeta\n");  // 12 bytes
  append_log_line(buffer, "");
  EXPECT_EQ(buffer.joined(), "alpha\n\nbeta\n\n\n");

  LogBuffer full;
  std::string expected;
  for (int i = 1; i <= 150; ++i) append_log_line(full, "line " + std::to_string(i));
  for (int i = 51; i <= 150; ++i) {
    if (i > 51) expected += '\n';
    expected += "line " + std::to_string(i) + "\n";
  }
  EXPECT_EQ(full.joined(), expected);
  EXPECT_EQ(full.joined(), expected);  // reading does not drain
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines;
    LineSplitter splitter([&lines](std::string line) { lines.push_back(std::move(line)); });
    bool going = true;
    for (const std::string& chunk : c.chunks) {
      going = splitter.feed(chunk);
      if (!going) break;
    }
    if (going) splitter.finish();
    EXPECT_EQ(!going, c.stops);
    EXPECT_EQ(lines, c.lines);
  }
}

TEST(StopChildTest, EndsAndReapsTheChildAndEmptiesTheSlot) {
  platform::HashedProgram program = platform::open_and_hash("/bin/sleep");
  ASSERT_EQ(program.digest_hex.size(), 64u);
  platform::Result<platform::SpawnedChild> spawned =
      platform::spawn_with_piped_stderr(std::move(program.file), "/bin/sleep", "100");
  ASSERT_TRUE(spawned.ok()) << platform::system_error_text(spawned.error());
  int pid = spawned.value().process.pid();

  ChildSlot slot;
  slot.child = std::move(spawned.value().process);
  stop_child(slot);
  EXPECT_FALSE(slot.child.has_value());
  // Reaped: the pid no longer names a child of ours.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  stop_child(slot);  // an empty slot stays empty
  EXPECT_FALSE(slot.child.has_value());
}

// Reads a child's standard error to its end through the platform pipe.
std::string read_to_end(platform::StderrPipe& pipe) {
  std::string all;
  char chunk[256];
  for (;;) {
    platform::Result<std::size_t> read = pipe.read(chunk, sizeof chunk);
    if (!read || read.value() == 0) return all;
    all.append(chunk, read.value());
  }
}

TEST(SpawnTest, AScriptRunsThroughItsInterpreterWithItsOneArgument) {
  char path[] = "/tmp/qz-script-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string script = "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >&2\n";
  ASSERT_EQ(::write(fd, script.data(), script.size()), static_cast<ssize_t>(script.size()));
  ::fchmod(fd, 0700);
  ::close(fd);

  platform::HashedProgram program = platform::open_and_hash(path);
  ASSERT_EQ(program.digest_hex.size(), 64u);
  platform::Result<platform::SpawnedChild> spawned =
      platform::spawn_with_piped_stderr(std::move(program.file), path, "one arg");
  ::unlink(path);
  ASSERT_TRUE(spawned.ok()) << platform::system_error_text(spawned.error());
  EXPECT_EQ(read_to_end(spawned.value().stderr_pipe), "1|one arg\n");
  spawned.value().process.terminate_and_wait();
}

TEST(HttpDateTest, FormatsImfFixdate) {
  EXPECT_EQ(format_http_date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(format_http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(format_http_date(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
  EXPECT_EQ(format_http_date(1796774400), "Wed, 09 Dec 2026 00:00:00 GMT");
}

}  // namespace
}  // namespace hub
