#include "platform/program_file.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "platform/hex.h"
#include "platform/posix/write_all.h"

namespace platform {
namespace {

constexpr std::size_t kReadChunk = 4096;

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

// The SHA-256 of the first bytes of `fd`, read from its start, with every
// chunk also written to `copy` when that is a descriptor. Empty when a read,
// a copy or a digest step fails, or when the file holds more than
// `max_bytes`: it is being written to, and no digest would name its bytes.
// `stop`, when set by another thread, ends it before the next read.
struct Digest {
  std::string hex;
  HashFailure failure = HashFailure::kNone;
};

Digest sha256_hex(int fd, off_t max_bytes, int copy, const std::atomic<bool>* stop) {
  const Digest unreadable{{}, HashFailure::kUnreadable};
  DigestContext context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return unreadable;

  unsigned char buffer[kReadChunk];
  off_t offset = 0;
  for (;;) {
    if (stop != nullptr && stop->load(std::memory_order_relaxed)) {
      return Digest{{}, HashFailure::kStopped};
    }
    ssize_t got = ::pread(fd, buffer, sizeof buffer, offset);
    if (got < 0) {
      if (errno == EINTR) continue;
      return unreadable;  // EAGAIN included: a file that would block has no digest
    }
    if (got == 0) break;
    offset += got;
    if (offset > max_bytes) return unreadable;
    if (EVP_DigestUpdate(context.get(), buffer, static_cast<std::size_t>(got)) != 1) {
      return unreadable;
    }
    if (copy >= 0 && !write_all(copy, std::string_view(reinterpret_cast<const char*>(buffer),
                                                       static_cast<std::size_t>(got))))
      return unreadable;
  }

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &digest_size) != 1) return unreadable;
  return Digest{to_lower_hex(digest, digest_size), HashFailure::kNone};
}

HashedProgram unreadable() {
  return HashedProgram{{}, {}, {}, HashFailure::kUnreadable};
}

// A sealed copy of the permitted program in memory: the launch runs these
// bytes and nothing else. Nobody, the file's owner included, can change a
// memory file sealed against writing, shrinking and growing, whatever
// happens to the file it was copied from. Returns the digest of the bytes
// copied (empty on failure) and, when it is `permitted_digest`, the copy.
//
// The copy takes the file's permission bits (a file that may not be
// executed still fails its launch), without execute permission when the
// file lies on a filesystem mounted noexec.
HashedProgram sealed_copy(int fd, const struct stat& info, std::string_view permitted_digest,
                          const std::atomic<bool>* stop) {
  UniqueHandle copy(::memfd_create("qz-permitted-program", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!copy.valid()) return unreadable();
  struct statvfs mount {};
  mode_t mode = info.st_mode & 0777;
  if (::fstatvfs(fd, &mount) != 0 || (mount.f_flag & ST_NOEXEC) != 0) mode &= ~mode_t{0111};
  if (::fchmod(copy.get(), mode) != 0) return unreadable();
  const off_t size = info.st_size;
  Digest digest = sha256_hex(fd, size, copy.get(), stop);
  if (digest.hex != permitted_digest) {
    return HashedProgram{std::move(digest.hex), {}, ProgramFile(), digest.failure};
  }
  if (::fcntl(copy.get(), F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) !=
      0) {
    return unreadable();
  }
  // Kernels that refuse to execute a file someone holds open for writing
  // (ETXTBSY) need the copy opened read-only; the seals go with the file.
  std::string self = "/proc/self/fd/" + std::to_string(copy.get());
  UniqueHandle read_only(::open(self.c_str(), O_RDONLY | O_CLOEXEC));
  if (read_only.valid()) copy = std::move(read_only);
  return HashedProgram{std::move(digest.hex), {}, ProgramFile(std::move(copy))};
}

}  // namespace

HashedProgram open_and_hash(const std::string& path, std::string_view permitted_digest,
                            const HashBounds& bounds) {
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

  // The first pass costs no memory, so files that are refused (large ones
  // included) are only read. The permitted program is then read again into
  // its sealed copy, and the copy's own digest decides: a file rewritten
  // between the passes is refused, never half-run.
  Digest digest = sha256_hex(handle.get(), info.st_size, -1, bounds.stop);
  if (digest.hex.empty() || digest.hex != permitted_digest) {
    return HashedProgram{std::move(digest.hex), identity, {}, digest.failure};
  }
  HashedProgram sealed = sealed_copy(handle.get(), info, permitted_digest, bounds.stop);
  if (!sealed.digest_hex.empty()) sealed.identity = identity;
  return sealed;
}

}  // namespace platform
