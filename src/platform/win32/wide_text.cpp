/*
 * Converts text between UTF-8 and UTF-16 by calling the Windows converter twice, first to measure
 * and then to fill a string of exactly that size.
 */
#include "platform/win32/wide_text.h"

#include <windows.h>

#include <limits>

namespace platform {

Result<std::wstring> utf8_to_wide(std::string_view text) {
  // Windows fails a zero-length conversion, so empty text is answered here.
  if (text.empty()) return std::wstring();
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return OsError{ERROR_INVALID_PARAMETER};
  }
  const int length = static_cast<int>(text.size());
  // With an explicit length no terminator is needed or counted: the two bytes C3 A9 give size 1.
  int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, nullptr, 0);
  if (size <= 0) return OsError{GetLastError()};
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, wide.data(), size) !=
      size) {
    return OsError{GetLastError()};
  }
  return wide;
}

Result<std::string> wide_to_utf8(std::wstring_view text) {
  if (text.empty()) return std::string();
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return OsError{ERROR_INVALID_PARAMETER};
  }
  const int length = static_cast<int>(text.size());
  // For CP_UTF8 the last two arguments, default character and used flag, must be null or the call
  // fails.
  int size = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), length, nullptr, 0,
                                 nullptr, nullptr);
  if (size <= 0) return OsError{GetLastError()};
  std::string out(static_cast<std::size_t>(size), '\0');
  if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), length, out.data(), size,
                          nullptr, nullptr) != size) {
    return OsError{GetLastError()};
  }
  return out;
}

}  // namespace platform
