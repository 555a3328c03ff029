#include "platform/os_error.h"

#include <windows.h>

#include <string>

#include "platform/win32/wide_text.h"

namespace platform {

OsError out_of_memory_error() {
  return OsError{ERROR_NOT_ENOUGH_MEMORY};
}
std::string system_message(std::uint32_t code) {
  // Language 0: the system picks the user's language, falling back as
  // Windows does. IGNORE_INSERTS: messages with %1 placeholders must come
  // back as text, not fail for want of arguments.
  wchar_t buffer[2048];
  DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                code, 0, buffer, 2048, nullptr);
  if (length == 0) {
    DWORD format_error = GetLastError();
    return "OS Error " + std::to_string(code) + " (FormatMessageW() returned error " +
           std::to_string(format_error) + ")";
  }
  Result<std::string> converted = wide_to_utf8(std::wstring_view(buffer, length));
  std::string message = converted ? std::move(converted.value()) : std::string();
  // System messages end in "\r\n" (some in ".  \r\n").
  trim_trailing_space(message);
  return message;
}

}  // namespace platform
