/*
 * Starts a program with its standard error piped back to the caller, and words launch failures,
 * giving an image mismatch its own text.
 */
#include "platform/child_process.h"

namespace platform {

std::string describe_launch_error(OsError error) {
  if (error.code == kLaunchedImageMismatch) {
    return "the program was replaced after its check: the process made from the replacement "
           "was ended before it ran, and nothing was started";
  }
  return system_error_text(error);
}

Result<SpawnedChild> spawn_with_piped_stderr(ProgramFile file, const std::string& path,
                                             const std::string& arg) {
  Result<StderrPipePair> pipe = create_stderr_pipe();
  if (!pipe) return pipe.error();
  // Only the child's end is handed over; the read end stays in `pipe`, so a failed spawn closes it
  // on return.
  Result<ChildProcess> child =
      spawn_child(std::move(file), path, arg, std::move(pipe.value().child_end));
  if (!child) return child.error();
  return SpawnedChild{std::move(child.value()), std::move(pipe.value().read_end)};
}

}  // namespace platform
