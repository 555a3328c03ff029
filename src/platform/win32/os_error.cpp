#include "platform/os_error.h"

#include <windows.h>

#include <string>

namespace platform {
namespace {

std::string to_utf8(const wchar_t* text, int length) {
  if (length <= 0) return {};
  int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return {};
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr, nullptr);
  return out;
}

}  // namespace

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
  std::string message = to_utf8(buffer, static_cast<int>(length));
  // System messages end in "\r\n" (some in ".  \r\n").
  trim_trailing_space(message);
  return message;
}

}  // namespace platform
