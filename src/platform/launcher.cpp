#include "platform/launcher.h"

#include <utility>

namespace platform {

PathReach SystemLauncher::reach(const PeerOwner& owner, const std::string& path,
                                std::chrono::milliseconds bound) {
  return reach_as(owner, path, bound);
}

HashedProgram SystemLauncher::open_and_hash(const std::string& path,
                                            std::string_view permitted_digest,
                                            const HashBounds& bounds) {
  return platform::open_and_hash(path, permitted_digest, bounds, &kept_copy_);
}

Result<ChildProcess> SystemLauncher::spawn(ProgramFile file, const std::string& path,
                                           const std::string& arg, const StderrTaker& take_stderr) {
  Result<StderrPipePair> pipe = create_stderr_pipe();
  if (!pipe) return pipe.error();
  // Runs before spawn_child, so a failure here leaves no child to stop.
  if (Status taken = take_stderr(std::move(pipe.value().read_end)); !taken) return taken.error();
  return spawn_child(std::move(file), path, arg, std::move(pipe.value().child_end));
}

void SystemLauncher::stop(ChildProcess& child) {
  child.terminate_and_wait();
}

}  // namespace platform
