// The POSIX backend of the child-process layer, with real children: a
// stop ends and reaps the child, and a "#!" script runs from the open
// descriptor that was hashed.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "platform/child_process.h"
#include "platform/launcher.h"
#include "platform/program_file.h"
#include "runner/child_slot.h"

namespace unit {
namespace {

// The program at `path`, opened as the service opens the permitted one.
platform::HashedProgram open_to_launch(const std::string& path) {
  return platform::open_and_hash(path, platform::open_and_hash(path, {}).digest_hex);
}

TEST(StopChildTest, EndsAndReapsTheChildAndEmptiesTheSlot) {
  platform::HashedProgram program = open_to_launch("/bin/sleep");
  ASSERT_EQ(program.digest_hex.size(), 64u);
  platform::Result<platform::SpawnedChild> spawned =
      platform::spawn_with_piped_stderr(std::move(program.file), "/bin/sleep", "100");
  ASSERT_TRUE(spawned.ok()) << platform::system_error_text(spawned.error());
  int pid = spawned.value().process.pid();

  platform::SystemLauncher launcher;
  runner::Hub hub(launcher);
  hub.replace_child(who::anonymous_client(1), [&](std::optional<runner::ManagedChild>& slot) {
    slot.emplace(runner::ManagedChild{std::move(spawned.value().process), {}});
    return std::string();
  });
  ASSERT_TRUE(hub.has_child());
  hub.stop_child(who::anonymous_client(1));
  EXPECT_FALSE(hub.has_child());
  // Reaped: the pid no longer names a child of ours.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  hub.stop_child(who::anonymous_client(1));  // an empty slot stays empty
  EXPECT_FALSE(hub.has_child());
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
