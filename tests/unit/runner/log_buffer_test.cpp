// The LogBuffer: the last hundred lines, their join, and the snapshots
// that replies share.
#include "runner/log_buffer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace runner {
namespace {

TEST(LogBufferTest, KeepsTheLastHundredLinesJoinedByLineFeeds) {
  LogBuffer buffer;
  EXPECT_EQ(buffer.joined(), "");
  buffer.append("alpha");
  EXPECT_EQ(buffer.joined(), "alpha\n");
  buffer.append("beta");
  EXPECT_EQ(buffer.joined(), "alpha\n\nbeta\n");  // 12 bytes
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
  const std::string long_line(LogSnapshot::kSharedLineBytes, 'x');
  for (const std::string& line :
       {std::string("a"), std::string("b"), long_line, std::string("c"), long_line, long_line}) {
    buffer.append(line);
  }
  std::shared_ptr<const LogSnapshot> snapshot = buffer.snapshot();
  const std::string x = long_line + "\n";
  const std::vector<std::string> pieces = {"a\n\nb\n\n", x, "\nc\n\n", x, "\n", x};
  EXPECT_EQ(std::vector<std::string>(snapshot->pieces().begin(), snapshot->pieces().end()), pieces);
  std::size_t size = 0;
  for (const std::string& piece : pieces) size += piece.size();
  EXPECT_EQ(snapshot->size(), size);
  EXPECT_EQ(snapshot, buffer.snapshot());  // shared until the next line
}

}  // namespace
}  // namespace runner
