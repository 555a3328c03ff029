// The POSIX backend of the child-process layer, with real children: a
// stop ends and reaps the child, and a "#!" script runs from the open
// descriptor that was hashed.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <cerrno>
#include <string>
#include <thread>

#include "platform/child_process.h"
#include "platform/launcher.h"
#include "platform/program_file.h"
#include "runner/child_slot.h"
#include "runner/log_buffer.h"

namespace unit {
namespace {

// The program at `path`, opened as the service opens the permitted one.
platform::HashedProgram open_to_launch(const std::string& path) {
  return platform::open_and_hash(path, platform::open_and_hash(path, {}).digest_hex);
}

TEST(StopChildTest, EndsAndReapsTheChildAndEmptiesTheSlot) {
  platform::HashedProgram program = open_to_launch("/bin/sleep");
  ASSERT_EQ(program.digest_hex.size(), 64u);
  platform::SystemLauncher launcher;
  events::ServiceEvents events;
  runner::LogBuffer log;
  asio::io_context capture;
  auto work = asio::make_work_guard(capture);
  std::thread reading([&capture] { capture.run(); });
  {
    runner::ChildSlot slot(launcher, log, events, capture.get_executor());
    base::Result<std::uint32_t, runner::LaunchError> launched =
        slot.replace(who::anonymous_client(1), std::move(program.file), "/bin/sleep", "100");
    ASSERT_TRUE(launched.ok()) << launched.error().text;
    const int pid = static_cast<int>(launched.value());
    ASSERT_TRUE(slot.has_child());
    slot.stop(who::anonymous_client(1));
    EXPECT_FALSE(slot.has_child());
    // Reaped: the pid no longer names a child of ours.
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);

    slot.stop(who::anonymous_client(1));  // an empty slot stays empty
    EXPECT_FALSE(slot.has_child());
  }
  work.reset();
  reading.join();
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

  platform::HashedProgram program = open_to_launch(path);
  ASSERT_EQ(program.digest_hex.size(), 64u);
  platform::Result<platform::SpawnedChild> spawned =
      platform::spawn_with_piped_stderr(std::move(program.file), path, "one arg");
  ::unlink(path);
  ASSERT_TRUE(spawned.ok()) << platform::system_error_text(spawned.error());
  EXPECT_EQ(read_to_end(spawned.value().stderr_pipe), "1|one arg\n");
  spawned.value().process.terminate_and_wait();
}

}  // namespace
}  // namespace unit
