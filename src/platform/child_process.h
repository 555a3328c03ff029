// Launching the permitted program with its standard error piped to us.
//
// A launch is two steps, so that whatever reads the child's standard error
// is ready before the child exists: create_stderr_pipe makes the pipe, and
// spawn_child starts the program held by a ProgramFile (the bytes that were
// hashed) with exactly one argument, the service's own standard input and
// output, and the pipe's child end as standard error. No other handle or
// descriptor of the service reaches the child, and nothing of the service
// manager's environment (NOTIFY_SOCKET). On Windows the child is created
// suspended and resumed only once its image is shown to be the file that
// was hashed. Errors come back as values carrying the system's code, never
// as a child that exits at once.
//
// ChildProcess and StderrPipe are move-only owners; each may be used from
// one thread at a time (the runner's ChildSlot lock guards the ChildProcess,
// the StderrPipe belongs to its reader).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/native_handle.h"
#include "platform/os_error.h"
#include "platform/program_file.h"

namespace platform {

// A launched child. Destroying it closes our handles but leaves the child
// running; only terminate_and_wait ends it.
class ChildProcess {
 public:
  ChildProcess() = default;
#ifdef _WIN32
  ChildProcess(UniqueHandle process, UniqueHandle thread)
      : process_(std::move(process)), thread_(std::move(thread)) {}
#else
  explicit ChildProcess(int pid) : pid_(pid) {}
  ChildProcess(ChildProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  ChildProcess& operator=(ChildProcess&& other) noexcept {
    pid_ = std::exchange(other.pid_, -1);
    return *this;
  }
#endif

  // Asks the system to end the child with exit code 1 (POSIX: SIGKILL),
  // then waits for it without a time limit and reaps it. Every failure is
  // ignored: a child that already ended is simply reaped.
  void terminate_and_wait();

  // The system's id of the child (its pid), for the service's log.
  std::uint32_t id() const;

#ifndef _WIN32
  int pid() const {
    return pid_;
  }
#endif

 private:
#ifdef _WIN32
  UniqueHandle process_;
  UniqueHandle thread_;
#else
  int pid_ = -1;
#endif
};

// The read end of a child's standard-error pipe: never inherited; on
// Windows open for overlapped reads, so that it can also be read through an
// I/O completion port (platform/pipe_stream.h).
class StderrPipe {
 public:
  StderrPipe() = default;
  explicit StderrPipe(UniqueHandle handle) : handle_(std::move(handle)) {}

  // Reads up to `size` bytes, blocking until data, end of data or an error.
  // Returns 0 at end of data (a broken pipe counts as end of data);
  // interrupted reads are repeated inside.
  Result<std::size_t> read(char* buffer, std::size_t size);

  // Gives up the handle, for an owner that reads it another way.
  UniqueHandle release() { return std::move(handle_); }

 private:
  UniqueHandle handle_;
};

// A fresh pipe for one child's standard error: the service reads
// `read_end`; `child_end` is for spawn_child, which hands it to the child
// and closes the service's copy.
struct StderrPipePair {
  StderrPipe read_end;
  UniqueHandle child_end;
};

Result<StderrPipePair> create_stderr_pipe();

// The launch error of a program whose file was swapped for another between
// the check and the launch. Not a code of the system's (Windows marks codes
// of applications with bit 29), so describe_launch_error words it.
inline constexpr std::uint32_t kLaunchedImageMismatch = 0x20000001;

// The text a client reads for a failed launch: the system's message and
// code, "<message> (os error N)", or the words for kLaunchedImageMismatch.
std::string describe_launch_error(OsError error);

// Starts `file` (opened from `path` by open_and_hash) as [path, arg], with
// `stderr_child_end` (from create_stderr_pipe) as its standard error. Both
// are consumed: the service's copies are closed once the launch has
// returned, so the pipe reaches its end once the child's side is gone.
// `arg` must not contain a NUL character (the caller checks).
Result<ChildProcess> spawn_child(ProgramFile file, const std::string& path, const std::string& arg,
                                 UniqueHandle stderr_child_end);

struct SpawnedChild {
  ChildProcess process;
  StderrPipe stderr_pipe;
};

// Both steps at once, for callers that read the pipe themselves as it comes.
Result<SpawnedChild> spawn_with_piped_stderr(ProgramFile file, const std::string& path,
                                             const std::string& arg);

}  // namespace platform
