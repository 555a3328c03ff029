#include "platform/launch_arguments.h"

#include <windows.h>

#include <cstddef>
#include <string>

#include "platform/command_line.h"
#include "platform/win32/wide_text.h"

namespace platform {

std::optional<OsError> check_launch_arguments(std::string_view path, std::string_view arg) {
  // CreateProcessW takes at most 32767 characters of command line, its
  // terminating NUL included, and fails with this code beyond that.
  constexpr std::size_t kMaxCommandLine = 32767;
  Result<std::wstring> command_line = utf8_to_wide(windows_command_line(path, arg));
  if (!command_line) return command_line.error();
  if (command_line.value().size() + 1 > kMaxCommandLine) {
    return OsError{ERROR_FILENAME_EXCED_RANGE};
  }
  return std::nullopt;
}

}  // namespace platform
