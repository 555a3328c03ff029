#include "platform/fail_fast.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/posix/write_all.h"

namespace platform {

[[noreturn]] void fail_fast(std::string_view diagnostic) {
  // One write(2) of the whole line: no stdio buffers, no locks that another
  // thread might hold at this moment.
  std::string line(diagnostic);
  line += '\n';
  (void)write_all(STDERR_FILENO, line);
  std::abort();
}

}  // namespace platform
