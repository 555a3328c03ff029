#include "platform/launch_arguments.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace platform {

std::optional<OsError> check_launch_arguments(std::string_view path, std::string_view arg) {
  // The kernel copies each argument string into the new program's stack
  // and refuses any string longer than 32 pages, its NUL included.
  long page = ::sysconf(_SC_PAGESIZE);
  const std::size_t max_string = static_cast<std::size_t>(page > 0 ? page : 4096) * 32;
  if (path.size() + 1 > max_string || arg.size() + 1 > max_string) return OsError{E2BIG};
  return std::nullopt;
}

}  // namespace platform
