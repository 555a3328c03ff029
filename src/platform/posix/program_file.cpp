#include "platform/program_file.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "base/hex.h"

namespace platform {
namespace {

struct DigestContextDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextDeleter>;

// Filesystems whose "files" are the kernel's or a driver's: reading one can
// block for good (/proc/kmsg), consume what another reader was owed, or act
// on the system. A client's path must never make the service read them.
bool is_pseudo_filesystem(int fd) {
  struct statfs info {};
  if (::fstatfs(fd, &info) != 0) return true;
  switch (static_cast<unsigned long>(info.f_type)) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
    case BPF_FS_MAGIC:
    case EFIVARFS_MAGIC:
    case PSTOREFS_MAGIC:
    case SELINUX_MAGIC:
    case DEVPTS_SUPER_MAGIC:
    case 0x62656570:  // configfs
      return true;
    default:
      return false;
  }
}

// Reads of at least this much: hashing is then all that reading costs.
constexpr std::size_t kReadChunk = 64 * 1024;
// The most one kernel copy or one hashing step takes at a time, so that a
// stop is seen between steps.
constexpr std::size_t kCopyStep = 8 * 1024 * 1024;

struct Digest {
  std::string hex;
  HashFailure failure = HashFailure::kNone;
  std::uint64_t size = 0;
};

bool stopped(const std::atomic<bool>* stop) {
  return stop != nullptr && stop->load(std::memory_order_relaxed);
}

class Sha256 {
 public:
  Sha256() : context_(EVP_MD_CTX_new()) {
    if (context_ && EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1) context_.reset();
  }
  bool ok() const { return context_ != nullptr; }
  bool add(const void* bytes, std::size_t count) {
    return EVP_DigestUpdate(context_.get(), bytes, count) == 1;
  }
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_size = 0;
    if (EVP_DigestFinal_ex(context_.get(), digest, &digest_size) != 1) return {};
    return base::to_lower_hex(digest, digest_size);
  }

 private:
  DigestContext context_;
};

// The SHA-256 of `fd` read from its start. Empty when a read or a digest
// step fails, or when the file holds more than `max_bytes`: it is being
// written to, and no digest would name its bytes. `stop`, when set by
// another thread, ends it before the next read.
Digest sha256_of_file(int fd, off_t max_bytes, const std::atomic<bool>* stop) {
  const Digest unreadable{{}, HashFailure::kUnreadable};
  Sha256 hash;
  if (!hash.ok()) return unreadable;
  auto buffer = std::make_unique_for_overwrite<unsigned char[]>(kReadChunk);
  off_t offset = 0;
  for (;;) {
    if (stopped(stop)) return Digest{{}, HashFailure::kStopped};
    ssize_t got = ::pread(fd, buffer.get(), kReadChunk, offset);
    if (got < 0) {
      if (errno == EINTR) continue;
      return unreadable;  // EAGAIN included: a file that would block has no digest
    }
    if (got == 0) break;
    offset += got;
    if (offset > max_bytes) return unreadable;
    if (!hash.add(buffer.get(), static_cast<std::size_t>(got))) return unreadable;
  }
  std::string hex = hash.hex();
  if (hex.empty()) return unreadable;
  return Digest{std::move(hex), HashFailure::kNone, static_cast<std::uint64_t>(offset)};
}

// Copies all of `fd` into the memory file `copy` by the kernel (no byte
// passes through the service), at most `max_bytes`: false when a copy step
// fails, the file holds more, or `stop` was set.
bool copy_into(int fd, int copy, off_t max_bytes, const std::atomic<bool>* stop, bool* was_stopped,
               off_t* copied) {
  // The copy's pages at once, rather than one at a time as bytes arrive.
  if (max_bytes > 0) (void)::fallocate(copy, 0, 0, max_bytes);
  off_t offset = 0;
  for (;;) {
    if (stopped(stop)) {
      *was_stopped = true;
      return false;
    }
    // One byte past the size the file had: a file that grew is seen.
    const off_t left = max_bytes + 1 - offset;
    const std::size_t step = static_cast<std::size_t>(std::min<off_t>(left, kCopyStep));
    ssize_t sent = ::sendfile(copy, fd, &offset, step);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (sent == 0) break;
    if (offset > max_bytes) return false;
  }
  *copied = offset;
  return true;
}

// The SHA-256 of the first `size` bytes of the sealed memory file `copy`,
// read through a read-only mapping: exactly the bytes that will run, with
// no copy into a buffer.
Digest sha256_of_sealed(int copy, off_t size, const std::atomic<bool>* stop) {
  const Digest unreadable{{}, HashFailure::kUnreadable};
  Sha256 hash;
  if (!hash.ok()) return unreadable;
  if (size > 0) {
    void* mapped = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_SHARED, copy, 0);
    if (mapped == MAP_FAILED) return unreadable;
    const auto* bytes = static_cast<const unsigned char*>(mapped);
    bool ok = true;
    for (off_t at = 0; ok && at < size; at += kCopyStep) {
      if (stopped(stop)) {
        ::munmap(mapped, static_cast<std::size_t>(size));
        return Digest{{}, HashFailure::kStopped};
      }
      ok = hash.add(bytes + at, static_cast<std::size_t>(std::min<off_t>(size - at, kCopyStep)));
    }
    ::munmap(mapped, static_cast<std::size_t>(size));
    if (!ok) return unreadable;
  }
  std::string hex = hash.hex();
  if (hex.empty()) return unreadable;
  return Digest{std::move(hex), HashFailure::kNone, static_cast<std::uint64_t>(size)};
}

HashedProgram unreadable() {
  return HashedProgram{{}, {}, {}, HashFailure::kUnreadable};
}

// A sealed copy of the file in memory, whose digest is then taken from the
// copy itself: the launch runs these bytes and nothing else. Nobody, the
// file's owner included, can change a memory file sealed against writing,
// shrinking and growing, whatever happens to the file it was copied from.
// Returns the digest of the bytes copied (empty on failure) and, when it is
// `permitted_digest`, the copy.
//
// The copy takes the file's permission bits (`mode`, copy_mode: a file
// that may not be executed still fails its launch), without execute
// permission when the file lies on a filesystem mounted noexec.
// The permission bits the copy of the file takes.
mode_t copy_mode(int fd, const struct stat& info) {
  struct statvfs mount {};
  mode_t mode = info.st_mode & 0777;
  if (::fstatvfs(fd, &mount) != 0 || (mount.f_flag & ST_NOEXEC) != 0) mode &= ~mode_t{0111};
  return mode;
}

HashedProgram sealed_copy(int fd, const struct stat& info, mode_t mode,
                          std::string_view permitted_digest, const std::atomic<bool>* stop) {
  UniqueHandle copy(::memfd_create("qz-permitted-program", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!copy.valid()) return unreadable();
  if (::fchmod(copy.get(), mode) != 0) return unreadable();
  bool was_stopped = false;
  off_t copied = 0;
  if (!copy_into(fd, copy.get(), info.st_size, stop, &was_stopped, &copied)) {
    return HashedProgram{
        {}, {}, {}, was_stopped ? HashFailure::kStopped : HashFailure::kUnreadable};
  }
  // A file that shrank since it was looked at leaves the preallocated
  // rest: the copy is cut to what was copied before it is sealed.
  if (::ftruncate(copy.get(), copied) != 0) return unreadable();
  if (::fcntl(copy.get(), F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) !=
      0) {
    return unreadable();
  }
  Digest digest = sha256_of_sealed(copy.get(), copied, stop);
  if (digest.hex != permitted_digest) {
    return HashedProgram{std::move(digest.hex), {}, ProgramFile(), digest.failure, digest.size};
  }
  // Kernels that refuse to execute a file someone holds open for writing
  // (ETXTBSY) need the copy opened read-only; the seals go with the file.
  std::string self = "/proc/self/fd/" + std::to_string(copy.get());
  UniqueHandle read_only(::open(self.c_str(), O_RDONLY | O_CLOEXEC));
  if (read_only.valid()) copy = std::move(read_only);
  return HashedProgram{
      std::move(digest.hex), {}, ProgramFile(std::move(copy)), HashFailure::kNone, digest.size};
}

}  // namespace

UniqueHandle KeptProgramCopy::take(std::uint32_t mode) {
  base::MutexLock lock(mutex_);
  if (!copy_.valid() || mode_ != mode) return {};
  return UniqueHandle(::fcntl(copy_.get(), F_DUPFD_CLOEXEC, 3));
}

void KeptProgramCopy::keep(const UniqueHandle& copy, std::uint32_t mode) {
  UniqueHandle kept(::fcntl(copy.get(), F_DUPFD_CLOEXEC, 3));
  if (!kept.valid()) return;
  base::MutexLock lock(mutex_);
  copy_ = std::move(kept);
  mode_ = mode;
}

HashedProgram open_and_hash(const std::string& path, std::string_view permitted_digest,
                            const HashBounds& bounds, KeptProgramCopy* kept) {
  // open(2) would stop at an embedded NUL and silently name another file.
  if (path.find('\0') != std::string::npos) return unreadable();

  // O_NONBLOCK: neither the open (a FIFO waiting for a writer) nor a read
  // (a file that would wait for data) may hold the service up; it does not
  // change reads of regular files. O_NOCTTY: opening a terminal must never
  // make it ours.
  UniqueHandle handle(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!handle.valid()) return unreadable();

  // Only a regular file on a real filesystem has an end that reading is
  // sure to reach and no side effects: a FIFO could block for ever, a
  // device such as /dev/zero never ends, /proc/kmsg blocks and consumes.
  struct stat info {};
  if (::fstat(handle.get(), &info) != 0 || !S_ISREG(info.st_mode)) return unreadable();
  if (is_pseudo_filesystem(handle.get())) return unreadable();
  // Too large to hash in good time (a sparse file of an exabyte takes no
  // disk at all): refused before a byte is read.
  const FileIdentity identity{static_cast<std::uint64_t>(info.st_dev),
                              static_cast<std::uint64_t>(info.st_ino)};
  if (static_cast<std::uint64_t>(info.st_size) > bounds.max_bytes) {
    return HashedProgram{{}, identity, {}, HashFailure::kTooLarge};
  }

  // Every file is read first, which costs no memory (large ones included).
  // One with the permitted digest has the permitted bytes: the sealed copy
  // kept from an earlier launch runs for it. Otherwise it is copied into a
  // sealed copy, and the copy's own digest decides: a file rewritten
  // between the read and the copy is refused, never half-run.
  Digest digest = sha256_of_file(handle.get(), info.st_size, bounds.stop);
  if (digest.hex.empty() || digest.hex != permitted_digest) {
    return HashedProgram{std::move(digest.hex), identity, {}, digest.failure, digest.size};
  }
  const mode_t mode = copy_mode(handle.get(), info);
  if (kept != nullptr) {
    if (UniqueHandle copy = kept->take(mode); copy.valid()) {
      return HashedProgram{std::move(digest.hex), identity, ProgramFile(std::move(copy)),
                           HashFailure::kNone, digest.size};
    }
  }
  HashedProgram sealed = sealed_copy(handle.get(), info, mode, permitted_digest, bounds.stop);
  if (!sealed.digest_hex.empty()) sealed.identity = identity;
  if (kept != nullptr && sealed.file.is_open()) kept->keep(sealed.file.handle(), mode);
  return sealed;
}

}  // namespace platform
