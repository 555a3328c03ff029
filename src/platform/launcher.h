// Launcher: the things the service does to the programs clients name (see
// whether the client could reach the file itself, open and hash it, start
// it with its standard error piped to the service, stop it), behind one
// interface, so that the logic above them
// (the runner's child slot, the start route) can be run in tests against a
// fake that starts nothing.
//
// The run sequence makes the service's one SystemLauncher, which does each
// through this platform's backend (program_file.h, child_process.h), and
// hands it down: to the ChildSlot, which starts and stops the children, and to
// the HashingQueue, which hashes. Nothing reaches a launcher any other way.
//
// Whatever an implementation does, it keeps the guarantees the backend
// gives: the bytes hashed are the bytes run (only the ProgramFile that
// open_and_hash handed back is ever started), whatever reads the child's
// standard error exists before the child does, and no child is started
// when it could not be made. Every method may be called from any thread,
// and from several at once.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "platform/child_process.h"
#include "platform/os_error.h"
#include "platform/path_reach.h"
#include "platform/program_file.h"

namespace platform {

// Takes the read end of a new child's standard-error pipe, before the child
// exists (it makes whatever will read it). Its failure is the launch's.
using StderrTaker = std::function<Status(StderrPipe read_end)>;

class Launcher {
 public:
  virtual ~Launcher() = default;

  // What `owner` could do with `path` itself, known within `bound`
  // (path_reach.h).
  virtual PathReach reach(const PeerOwner& owner, const std::string& path,
                          std::chrono::milliseconds bound) = 0;

  // Opens `path` and hashes its contents within `bounds`; the file is held
  // open, ready to launch, exactly when its digest is `permitted_digest`
  // (program_file.h). Never fails otherwise: a failure is an empty digest
  // and its reason.
  virtual HashedProgram open_and_hash(const std::string& path, std::string_view permitted_digest,
                                      const HashBounds& bounds) = 0;

  // Starts `file` (from open_and_hash) as [path, arg] with a fresh pipe as
  // its standard error: hands the pipe's read end to `take_stderr` first,
  // and starts nothing when that fails. `arg` holds no NUL (the caller
  // checks). An error is the system's, or `take_stderr`'s.
  virtual Result<ChildProcess> spawn(ProgramFile file, const std::string& path,
                                     const std::string& arg, const StderrTaker& take_stderr) = 0;

  // Ends `child`, waits for it without a time limit and reaps it
  // (ChildProcess::terminate_and_wait). A child that had ended is reaped.
  virtual void stop(ChildProcess& child) = 0;
};

// The launcher of the real system: this platform's backend, unchanged.
// Its one state is the permitted program's sealed copy it keeps for the next
// launch (KeptProgramCopy).
class SystemLauncher final : public Launcher {
 public:
  PathReach reach(const PeerOwner& owner, const std::string& path,
                  std::chrono::milliseconds bound) override;
  HashedProgram open_and_hash(const std::string& path, std::string_view permitted_digest,
                              const HashBounds& bounds) override;
  Result<ChildProcess> spawn(ProgramFile file, const std::string& path, const std::string& arg,
                             const StderrTaker& take_stderr) override;
  void stop(ChildProcess& child) override;

 private:
  KeptProgramCopy kept_copy_;
};

}  // namespace platform
