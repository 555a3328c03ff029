// The reader of a child's standard error on the POSIX backend, with the
// test in the place of the child and of the processes it leaves behind:
// the pipe's write end is the test's to write and to keep open.
#include "service/hub/stderr_reader.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "platform/child_process.h"
#include "service/hub/hub.h"

namespace hub {
namespace {

class StderrReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A write to a pipe without a reader is an error to look at here, not
    // the end of the test program.
    ::signal(SIGPIPE, SIG_IGN);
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
  ServiceEvents events_;
};

bool write_all(const platform::UniqueHandle& fd, const std::string& bytes) {
  return ::write(fd.get(), bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

TEST_F(StderrReaderTest, LinesAreCapturedAsTheyComeAndTheEndOfDataEndsTheCapture) {
  platform::UniqueHandle writer;
  StderrReader reader = reading_reader(writer);
  ASSERT_TRUE(write_all(writer, "one\ntwo\r\n"));
  EXPECT_EQ(wait_for("one\n\ntwo\n"), "one\n\ntwo\n");
  ASSERT_TRUE(write_all(writer, "last"));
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
  ASSERT_TRUE(write_all(writer, written));

  reader.release();
  // Everything written before the release is in as soon as it returns.
  EXPECT_EQ(buffer_.joined(), expected);
  // The pipe is closed: what the writer still sends meets no reader.
  errno = 0;
  EXPECT_EQ(::write(writer.get(), "late\n", 5), -1);
  EXPECT_EQ(errno, EPIPE);
  EXPECT_EQ(buffer_.joined(), expected);
}

TEST_F(StderrReaderTest, AReleaseAfterABadLineClosesThePipeWithoutTakingMore) {
  platform::UniqueHandle writer;
  StderrReader reader = reading_reader(writer);
  ASSERT_TRUE(write_all(writer, "kept\n\xff\xfe\nafter\n"));
  EXPECT_EQ(wait_for("kept\n"), "kept\n");
  reader.release();
  EXPECT_EQ(::write(writer.get(), "x\n", 2), -1);
  EXPECT_EQ(buffer_.joined(), "kept\n");
}

}  // namespace
}  // namespace hub
