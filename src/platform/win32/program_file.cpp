#include "platform/program_file.h"

#include "base/hex.h"
#include "platform/win32/local_path.h"
#include "platform/win32/wide_text.h"

#include <windows.h>

#include <bcrypt.h>

#include <memory>
#include <string>

namespace platform {
namespace {

// Reads of at least this much: hashing is then all that reading costs.
constexpr DWORD kReadChunk = 64 * 1024;
constexpr ULONG kSha256Size = 32;

class AlgorithmProvider {
 public:
  AlgorithmProvider() {
    if (!BCRYPT_SUCCESS(
            BCryptOpenAlgorithmProvider(&handle_, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
      handle_ = nullptr;
    }
  }
  AlgorithmProvider(const AlgorithmProvider&) = delete;
  AlgorithmProvider& operator=(const AlgorithmProvider&) = delete;
  ~AlgorithmProvider() {
    if (handle_ != nullptr) BCryptCloseAlgorithmProvider(handle_, 0);
  }
  BCRYPT_ALG_HANDLE get() const { return handle_; }

 private:
  BCRYPT_ALG_HANDLE handle_ = nullptr;
};

class HashObject {
 public:
  explicit HashObject(BCRYPT_ALG_HANDLE algorithm) {
    // No object buffer of our own: the provider allocates it (Windows 7+).
    if (!BCRYPT_SUCCESS(BCryptCreateHash(algorithm, &handle_, nullptr, 0, nullptr, 0, 0))) {
      handle_ = nullptr;
    }
  }
  HashObject(const HashObject&) = delete;
  HashObject& operator=(const HashObject&) = delete;
  ~HashObject() {
    if (handle_ != nullptr) BCryptDestroyHash(handle_);
  }
  BCRYPT_HASH_HANDLE get() const { return handle_; }

 private:
  BCRYPT_HASH_HANDLE handle_ = nullptr;
};

HashedProgram unreadable() {
  return HashedProgram{{}, {}, {}, HashFailure::kUnreadable};
}

// The SHA-256 of everything `file` yields from its current position, or the
// empty text and the reason if any read or hashing step fails. `stop`,
// when set by another thread, ends it before the next read.
HashedProgram sha256_hex(HANDLE file, const std::atomic<bool>* stop) {
  AlgorithmProvider algorithm;
  if (algorithm.get() == nullptr) return unreadable();
  HashObject hash(algorithm.get());
  if (hash.get() == nullptr) return unreadable();

  auto buffer = std::make_unique_for_overwrite<unsigned char[]>(kReadChunk);
  std::uint64_t total = 0;
  for (;;) {
    if (stop != nullptr && stop->load(std::memory_order_relaxed)) {
      return HashedProgram{{}, {}, {}, HashFailure::kStopped};
    }
    DWORD got = 0;
    if (!ReadFile(file, buffer.get(), kReadChunk, &got, nullptr)) return unreadable();
    if (got == 0) break;
    total += got;
    if (!BCRYPT_SUCCESS(BCryptHashData(hash.get(), buffer.get(), got, 0))) return unreadable();
  }

  unsigned char digest[kSha256Size];
  if (!BCRYPT_SUCCESS(BCryptFinishHash(hash.get(), digest, kSha256Size, 0))) return unreadable();
  HashedProgram hashed;
  hashed.digest_hex = base::to_lower_hex(digest, kSha256Size);
  hashed.size = total;
  return hashed;
}

}  // namespace

// The file held against every change is what runs: there is no copy to keep.
UniqueHandle KeptProgramCopy::take(std::uint32_t) {
  return {};
}
void KeptProgramCopy::keep(const UniqueHandle&, std::uint32_t) {}

HashedProgram open_and_hash(const std::string& path, std::string_view permitted_digest,
                            const HashBounds& bounds, KeptProgramCopy* /*kept*/) {
  // A NUL would end the wide path early and name another file.
  if (path.empty() || path.find('\0') != std::string::npos) return unreadable();
  Result<std::wstring> wide_path = utf8_to_wide(path);
  if (!wide_path || !names_local_drive_file(wide_path.value())) return unreadable();

  // Share-read only: while we hold the file nobody can write, delete or
  // rename it, so the launch runs the contents that were hashed. The
  // handle is not inheritable (no security attributes). SECURITY_SQOS:
  // should the path still reach something that could impersonate the
  // opener, it may only identify the service, never act as it.
  UniqueHandle handle(CreateFileW(
      wide_path.value().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
      FILE_FLAG_SEQUENTIAL_SCAN | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
  if (!handle.valid()) return unreadable();

  // Only a file on disk has an end that reading is sure to reach: a pipe
  // could block for ever, a character device may never end.
  if (GetFileType(handle.get()) != FILE_TYPE_DISK) return unreadable();
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle.get(), &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return unreadable();
  }
  // Too large to hash in good time (a sparse file takes no disk at all):
  // refused before a byte is read. Nobody can write to the file while it
  // is held, so it cannot grow past this either.
  const std::uint64_t size =
      (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  const FileIdentity identity{info.dwVolumeSerialNumber,
                              (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
  if (size > bounds.max_bytes) return HashedProgram{{}, identity, {}, HashFailure::kTooLarge};

  HashedProgram hashed = sha256_hex(handle.get(), bounds.stop);
  if (hashed.digest_hex.empty()) return hashed;
  hashed.identity = identity;
  if (hashed.digest_hex == permitted_digest) hashed.file = ProgramFile(std::move(handle));
  return hashed;
}

}  // namespace platform
