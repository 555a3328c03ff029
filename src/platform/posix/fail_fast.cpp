#include "platform/fail_fast.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace platform {

[[noreturn]] void fail_fast(std::string_view diagnostic) {
  // One write(2) of the whole line: no stdio buffers, no locks that another
  // thread might hold at this moment.
  std::string line(diagnostic);
  line += '\n';
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t written = ::write(STDERR_FILENO, data, left);
    if (written <= 0) break;
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  std::abort();
}

}  // namespace platform
