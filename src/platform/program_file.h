// Opening and hashing the program a client asks to run.
//
// The file that was hashed is the file that runs: open_and_hash opens the
// program so that nobody can change, replace or remove it while it is held
// (Windows: share-read only; POSIX: the launch execs the open descriptor
// itself), and the ProgramFile stays open until the launch has used it.
// Only regular files are hashed: a FIFO, a device or a directory gives the
// empty digest at once instead of blocking or reading without end.
#pragma once

#include <string>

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

struct HashedProgram {
  // 64 lowercase hexadecimal digits, or empty when opening or reading failed.
  std::string digest_hex;
  // Open when digest_hex is non-empty; closed otherwise.
  ProgramFile file;
};

// Opens `path` (taken literally; relative to the current directory) and
// computes the SHA-256 of its contents, streaming through one reused buffer.
// Never fails otherwise: any failure gives an empty digest and a closed file.
HashedProgram open_and_hash(const std::string& path);

}  // namespace platform
