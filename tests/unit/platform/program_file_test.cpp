// Hashing a program file within its bounds, the same on either system: a
// file larger than the bound is refused before it is read, a hashing asked
// to stop ends before its next read, and a file of exactly the bound is
// hashed. (What each system's backend opens, holds and refuses is in
// posix/ and win32/.)
#include "platform/program_file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "support/temp_file.h"

namespace platform {
namespace {

TEST(ProgramFileTest, HashingEndsAtItsBounds) {
  TempFile file(std::string(3 * 4096, 'x'));
  // Larger than the bound: refused before a read.
  HashedProgram large = open_and_hash(file.path(), kAbcDigest, HashBounds{4096, nullptr});
  EXPECT_EQ(large.failure, HashFailure::kTooLarge);
  EXPECT_EQ(large.digest_hex, "");
  // Asked to stop: ends before its next read.
  std::atomic<bool> stop{true};
  HashedProgram stopped = open_and_hash(file.path(), kAbcDigest, HashBounds{3 * 4096, &stop});
  EXPECT_EQ(stopped.failure, HashFailure::kStopped);
  EXPECT_EQ(stopped.digest_hex, "");
  // Exactly the bound is hashed.
  HashedProgram hashed = open_and_hash(file.path(), kAbcDigest, HashBounds{3 * 4096, nullptr});
  EXPECT_EQ(hashed.failure, HashFailure::kNone);
  EXPECT_EQ(hashed.digest_hex.size(), 64u);
}

}  // namespace
}  // namespace platform
