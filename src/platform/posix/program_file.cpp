#include "platform/program_file.h"

#include "platform/hex.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace platform {
namespace {

constexpr std::size_t kReadChunk = 4096;

struct DigestContextDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextDeleter>;

// The SHA-256 of everything `fd` yields from its current position, or the
// empty text if any read or digest step fails.
std::string sha256_hex(int fd) {
  DigestContext context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return {};

  unsigned char buffer[kReadChunk];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return {};
    }
    if (got == 0) break;
    if (EVP_DigestUpdate(context.get(), buffer, static_cast<std::size_t>(got)) != 1) return {};
  }

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &digest_size) != 1) return {};
  return to_lower_hex(digest, digest_size);
}

}  // namespace

HashedProgram open_and_hash(const std::string& path) {
  // open(2) would stop at an embedded NUL and silently name another file.
  if (path.find('\0') != std::string::npos) return {};

  // O_NONBLOCK keeps the open itself from waiting for a FIFO writer; it is
  // cleared again before reading a regular file. O_NOCTTY: opening a
  // terminal must never make it ours.
  UniqueHandle handle(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!handle.valid()) return {};

  // Only a regular file has an end that reading is sure to reach: a FIFO
  // could block for ever, a device such as /dev/zero never ends.
  struct stat info {};
  if (::fstat(handle.get(), &info) != 0 || !S_ISREG(info.st_mode)) return {};

  int flags = ::fcntl(handle.get(), F_GETFL);
  if (flags < 0 || ::fcntl(handle.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return {};

  std::string digest = sha256_hex(handle.get());
  if (digest.empty()) return {};
  return HashedProgram{std::move(digest), ProgramFile(std::move(handle))};
}

}  // namespace platform
