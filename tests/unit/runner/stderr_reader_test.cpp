// The reader of a child's standard error, with the test in the place of the
// child and of the processes it leaves behind: the pipe's write end is the
// test's to write and to keep open. The reader reads through the executor
// (epoll on Linux, the I/O completion port on Windows).
#include "runner/stderr_reader.h"

#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "platform/child_process.h"
#include "runner/child_slot.h"
#include "support/pipe_write.h"

namespace runner {
namespace {

class StderrReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unit::ignore_broken_pipe_signal();
    thread_ = std::thread([this] { context_.run(); });
  }
  void TearDown() override {
    guard_.reset();
    thread_.join();
  }

  // A reader on the test's executor for a fresh pipe, reading; the pipe's
  // write end goes to `writer`.
  StderrReader reading_reader(platform::UniqueHandle& writer) {
    platform::Result<platform::StderrPipePair> pipe = platform::create_stderr_pipe();
    EXPECT_TRUE(pipe.ok());
    if (!pipe) return {};
    writer = std::move(pipe.value().child_end);
    platform::Result<StderrReader> reader = StderrReader::open(
        context_.get_executor(), buffer_, events_, std::move(pipe.value().read_end));
    EXPECT_TRUE(reader.ok()) << platform::system_error_text(reader.error());
    if (!reader) return {};
    reader.value().start(1);
    return std::move(reader.value());
  }

  // Polls until the buffer joins to `expected`, within a safety limit.
  std::string wait_for(const std::string& expected) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string joined = buffer_.joined();
    while (joined != expected && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      joined = buffer_.joined();
    }
    return joined;
  }

  asio::io_context context_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_{
      context_.get_executor()};
  std::thread thread_;
  LogBuffer buffer_;
  events::ServiceEvents events_;
};

TEST_F(StderrReaderTest, LinesAreCapturedAsTheyComeAndTheEndOfDataEndsTheCapture) {
  platform::UniqueHandle writer;
  StderrReader reader = reading_reader(writer);
  ASSERT_TRUE(unit::write_to_pipe(writer, "one\ntwo\r\n"));
  EXPECT_EQ(wait_for("one\n\ntwo\n"), "one\n\ntwo\n");
  ASSERT_TRUE(unit::write_to_pipe(writer, "last"));
  writer.reset();
  EXPECT_EQ(wait_for("one\n\ntwo\n\nlast\n"), "one\n\ntwo\n\nlast\n");
  reader.release();  // after the end: nothing left to do
  EXPECT_EQ(buffer_.joined(), "one\n\ntwo\n\nlast\n");
}

TEST_F(StderrReaderTest, AReleaseTakesWhatThePipeHoldsAndClosesItWhoeverStillHoldsTheWriteEnd) {
  platform::UniqueHandle writer;  // as a process the child left behind would hold it
  StderrReader reader = reading_reader(writer);
  // More than one read takes, and a last line without a line feed.
  std::string written;
  std::string expected;
  for (int i = 0; i < 50; ++i) {
    const std::string line = "line " + std::to_string(i) + " " + std::string(1000, 'x');
    written += line + "\n";
    expected += line + "\n\n";
  }
  written += "no line feed";
  expected += "no line feed\n";
  ASSERT_TRUE(unit::write_to_pipe(writer, written));

  reader.release();
  // Everything written before the release is in as soon as it returns.
  EXPECT_EQ(buffer_.joined(), expected);
  // The pipe is closed: what the writer still sends meets no reader.
  EXPECT_FALSE(unit::write_to_pipe(writer, "late\n"));
  EXPECT_EQ(buffer_.joined(), expected);
}

TEST_F(StderrReaderTest, AReleaseAfterABadLineClosesThePipeWithoutTakingMore) {
  platform::UniqueHandle writer;
  StderrReader reader = reading_reader(writer);
  ASSERT_TRUE(unit::write_to_pipe(writer, "kept\n\xff\xfe\nafter\n"));
  EXPECT_EQ(wait_for("kept\n"), "kept\n");
  reader.release();
  EXPECT_FALSE(unit::write_to_pipe(writer, "x\n"));
  EXPECT_EQ(buffer_.joined(), "kept\n");
}

}  // namespace
}  // namespace runner
