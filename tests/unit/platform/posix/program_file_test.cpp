// Opening and hashing a program file on Linux: the permitted program comes
// back as a sealed copy in memory that its file's owner can no longer
// change, and what is no ordinary file is never read.
#include "platform/program_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "support/temp_file.h"

namespace platform {
namespace {

std::string read_all(int fd) {
  std::string bytes;
  char chunk[256];
  ssize_t got;
  while ((got = ::pread(fd, chunk, sizeof chunk, static_cast<off_t>(bytes.size()))) > 0) {
    bytes.append(chunk, static_cast<std::size_t>(got));
  }
  return bytes;
}

TEST(PosixProgramFileTest, ThePermittedProgramComesBackAsASealedCopyOfTheHashedBytes) {
  TempFile file("abc");
  ASSERT_TRUE(file.written());
  HashedProgram hashed = open_and_hash(file.path(), kAbcDigest);
  ASSERT_EQ(hashed.digest_hex, kAbcDigest);
  ASSERT_TRUE(hashed.file.is_open());
  const int copy = hashed.file.handle().get();

  // The owner rewrites the file in place: the copy keeps the hashed bytes.
  int writer = ::open(file.path().c_str(), O_WRONLY);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::pwrite(writer, "xyz", 3, 0), 3);
  ::close(writer);
  EXPECT_EQ(read_all(copy), "abc");

  // Sealed: no write, no growing, no shrinking, and no lifting the seals.
  const int seals = ::fcntl(copy, F_GET_SEALS);
  EXPECT_EQ(seals & (F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL),
            F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL);
  std::string self = "/proc/self/fd/" + std::to_string(copy);
  int reopened = ::open(self.c_str(), O_RDWR);
  if (reopened >= 0) {
    EXPECT_EQ(::pwrite(reopened, "x", 1, 0), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_NE(::ftruncate(reopened, 1), 0);
    ::close(reopened);
  }
  EXPECT_EQ(read_all(copy), "abc");
}

TEST(PosixProgramFileTest, OtherFilesAreHashedButNeverHeld) {
  TempFile file("abc");
  HashedProgram hashed = open_and_hash(file.path(), std::string(64, '0'));
  EXPECT_EQ(hashed.digest_hex, kAbcDigest);
  EXPECT_FALSE(hashed.file.is_open());
}

TEST(PosixProgramFileTest, WhatIsNoOrdinaryFileGivesTheEmptyDigestAtOnce) {
  char fifo[] = "/tmp/qz-unit-fifo-XXXXXX";
  ASSERT_NE(::mkdtemp(fifo), nullptr);
  const std::string fifo_path = std::string(fifo) + "/fifo";
  ASSERT_EQ(::mkfifo(fifo_path.c_str(), 0600), 0);
  const std::string cases[] = {
      "/qz-no-such-file",
      "/tmp",
      "/dev/zero",
      "/dev/null",
      fifo_path,
      // Kernel files: /proc/kmsg blocks and consumes what it reads.
      "/proc/kmsg",
      "/proc/self/status",
      "/sys/kernel/notes",
      std::string("/bin/sh\0x", 9),
  };
  for (const std::string& path : cases) {
    SCOPED_TRACE(path);
    HashedProgram hashed = open_and_hash(path, kAbcDigest);
    EXPECT_EQ(hashed.digest_hex, "");
    EXPECT_FALSE(hashed.file.is_open());
  }
  ::unlink(fifo_path.c_str());
  ::rmdir(fifo);
}

}  // namespace
}  // namespace platform
