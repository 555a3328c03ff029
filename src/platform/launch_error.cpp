#include "platform/child_process.h"

namespace platform {

std::string describe_launch_error(OsError error) {
  if (error.code == kLaunchedImageMismatch) {
    return "the program was replaced after its check: the process made from the replacement "
           "was ended before it ran, and nothing was started";
  }
  return system_error_text(error);
}

}  // namespace platform
