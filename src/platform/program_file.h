// Opening and hashing the program a client asks to run.
//
// The bytes that were hashed are the bytes that run. When a file's digest
// is the permitted one, open_and_hash hands back a ProgramFile that holds
// exactly those bytes until the launch has used it:
//   Windows: the file itself, opened share-read only, so that nobody can
//            write, rename or delete it while it is held;
//   Linux:   a copy in a memory file, sealed against every change, whose
//            own digest was taken (nothing stops a file's owner from
//            rewriting it in place); the launch executes the copy.
// Only regular files are read, and never in a way that can block, act on
// the system or hand the service's identity to someone else: a FIFO, a
// device, a pipe, a directory, a kernel pseudo-file or a network path gives
// the empty digest at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "platform/native_handle.h"

namespace platform {

// An open program file. Move-only; closes its handle when destroyed.
class ProgramFile {
 public:
  ProgramFile() = default;
  explicit ProgramFile(UniqueHandle handle) : handle_(std::move(handle)) {}

  bool is_open() const { return handle_.valid(); }
  const UniqueHandle& handle() const { return handle_; }
  UniqueHandle& handle() { return handle_; }

 private:
  UniqueHandle handle_;
};

// Which file an open handle reads: equal for two handles exactly when they
// open the same file (Linux: device and inode; Windows: volume serial
// number and file index).
struct FileIdentity {
  std::uint64_t volume = 0;
  std::uint64_t file = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// What bounds one hashing: the largest file it will read, its size looked
// at before the first read; and a flag that, once another thread sets it,
// ends the hashing before its next read.
struct HashBounds {
  std::uint64_t max_bytes = UINT64_MAX;
  const std::atomic<bool>* stop = nullptr;
};

// Why a file has no digest.
enum class HashFailure {
  kNone,        // hashed
  kUnreadable,  // not a readable regular file, or a read failed
  kTooLarge,    // larger than HashBounds::max_bytes: not read at all
  kStopped,     // HashBounds::stop was set
};

struct HashedProgram {
  // 64 lowercase hexadecimal digits, or empty when opening or reading failed.
  std::string digest_hex;
  // The file that was hashed, when digest_hex is not empty.
  FileIdentity identity;
  // Open, ready to launch, exactly when digest_hex is the permitted digest.
  ProgramFile file;
  HashFailure failure = HashFailure::kNone;  // kNone exactly when digest_hex is set
  std::uint64_t size = 0;                    // the bytes hashed, when digest_hex is set
};

// The sealed copy of the permitted program that Linux made last, kept for
// the next launch: once a file has the permitted digest its bytes are the
// copy's, so the copy can run again without copying the file anew (a start
// then costs one hashing and the spawn). Kept with the permission bits it
// was made with (a copy of an executable file never runs for one that is
// not). It holds the program's size in memory for the service's lifetime.
// Windows runs the file it holds and keeps nothing here. Safe from any
// thread.
class KeptProgramCopy {
 public:
  // A descriptor of the kept copy, when one is kept with `mode`.
  UniqueHandle take(std::uint32_t mode);
  void keep(const UniqueHandle& copy, std::uint32_t mode);

 private:
  base::Mutex mutex_;
  UniqueHandle copy_ QZ_GUARDED_BY(mutex_);
  std::uint32_t mode_ QZ_GUARDED_BY(mutex_) = 0;
};

// Opens `path` (taken literally; relative to the current directory) and
// computes the SHA-256 of its contents, within `bounds`. Never fails
// otherwise: any failure gives an empty digest, its reason and a closed
// file. With `kept`, a launch of the permitted program reuses the sealed
// copy kept there, or keeps the one it made.
HashedProgram open_and_hash(const std::string& path, std::string_view permitted_digest,
                            const HashBounds& bounds = {}, KeptProgramCopy* kept = nullptr);

}  // namespace platform
