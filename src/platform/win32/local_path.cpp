#include "platform/win32/local_path.h"

#include <windows.h>

namespace platform {
namespace {

bool is_separator(wchar_t c) {
  return c == L'\\' || c == L'/';
}

bool is_drive_letter(wchar_t c) {
  return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z');
}

// "\\?\C:\..." (either separator): the long form of a drive path.
bool is_long_drive_path(const std::wstring& path) {
  return path.size() >= 7 && is_separator(path[0]) && is_separator(path[1]) && path[2] == L'?' &&
         is_separator(path[3]) && is_drive_letter(path[4]) && path[5] == L':' &&
         is_separator(path[6]);
}

// Paths the Win32 layer hands to the object manager as they are, or that
// leave the local drives: "\\x" (UNC, device, pipe, \\?\UNC, \\?\GLOBALROOT)
// and "\??\x".
bool leaves_the_drives(const std::wstring& path) {
  if (is_long_drive_path(path)) return false;
  if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) return true;
  return path.size() >= 4 && is_separator(path[0]) && path[1] == L'?' && path[2] == L'?' &&
         is_separator(path[3]);
}

}  // namespace

bool names_local_drive_file(const std::wstring& path) {
  if (path.empty() || path.find(L'\0') != std::wstring::npos) return false;
  if (leaves_the_drives(path)) return false;
  // The system's own reading of the path: reserved device names (NUL,
  // COM1, "C:\dir\con.txt" on older systems) come back as "\\.\NAME".
  DWORD size = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (size == 0) return false;
  std::wstring full(size, L'\0');
  DWORD length = GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
  if (length == 0 || length >= size) return false;
  full.resize(length);
  return !leaves_the_drives(full);
}

}  // namespace platform
