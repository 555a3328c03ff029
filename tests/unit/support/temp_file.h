// A file of given bytes for the hashing tests, in the temporary directory
// and removed again with its object, and the SHA-256 of "abc".
#pragma once

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <system_error>

namespace platform {

inline constexpr std::string_view kAbcDigest =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

class TempFile {
 public:
  explicit TempFile(const std::string& bytes)
      : path_(std::filesystem::temp_directory_path() /
              ("qz-unit-program-" + std::to_string(std::random_device{}()))) {
    std::ofstream out(path_, std::ios::binary);
    out << bytes;
    out.close();
    written_ = static_cast<bool>(out);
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
  const std::filesystem::path& native_path() const { return path_; }
  bool written() const { return written_; }

 private:
  std::filesystem::path path_;
  std::string text_;
  bool written_ = false;
};

}  // namespace platform
