// The capture's line rules, without a pipe.
#include "runner/line_splitter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace runner {
namespace {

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

}  // namespace
}  // namespace runner
