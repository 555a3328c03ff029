#include "platform/process_exit.h"

#include <windows.h>

#include <cstdio>
#include <string>

namespace platform {

void flush_standard_output() {
  // The service itself never writes to standard output, so no other thread
  // can be holding it while the stop control runs.
  std::fflush(stdout);
}

[[noreturn]] void exit_process_now(int code) {
  ExitProcess(static_cast<UINT>(code));
}

void write_error_line(std::string_view line) {
  HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  DWORD mode = 0;
  if (GetConsoleMode(handle, &mode) != 0) {
    int size =
        MultiByteToWideChar(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), nullptr, 0);
    if (size <= 0) return;
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), wide.data(), size);
    DWORD written = 0;
    WriteConsoleW(handle, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
    return;
  }
  while (!line.empty()) {
    DWORD written = 0;
    if (WriteFile(handle, line.data(), static_cast<DWORD>(line.size()), &written, nullptr) == 0 ||
        written == 0) {
      return;
    }
    line.remove_prefix(written);
  }
}

}  // namespace platform
