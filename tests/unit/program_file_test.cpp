// Hashing a program file within its bounds, the same on either system: a
// file larger than the bound is refused before it is read, a hashing asked
// to stop ends before its next read, and a file of exactly the bound is
// hashed. (What each system's backend opens, holds and refuses is in
// posix/ and win32/.)
#include "platform/program_file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>

namespace platform {
namespace {

constexpr std::string_view kAbcDigest =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// A file of `bytes` in the temporary directory, removed again with this
// object.
class TempFile {
 public:
  explicit TempFile(const std::string& bytes)
      : path_(std::filesystem::temp_directory_path() /
              ("qz-unit-program-" + std::to_string(std::random_device{}()))) {
    std::ofstream(path_, std::ios::binary) << bytes;
    const std::u8string utf8 = path_.u8string();
    text_.assign(utf8.begin(), utf8.end());
  }
  ~TempFile() {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::string& path() const { return text_; }  // UTF-8

 private:
  std::filesystem::path path_;
  std::string text_;
};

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
