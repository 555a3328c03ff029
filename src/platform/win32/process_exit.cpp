#include "platform/process_exit.h"

#include <windows.h>

#include <cstdio>
#include <string>

#include "platform/win32/wide_text.h"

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
    Result<std::wstring> wide = utf8_to_wide(line);
    if (!wide) return;
    DWORD written = 0;
    WriteConsoleW(handle, wide.value().data(), static_cast<DWORD>(wide.value().size()), &written,
                  nullptr);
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
