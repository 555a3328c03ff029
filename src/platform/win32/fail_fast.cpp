#include "platform/fail_fast.h"

#include <windows.h>

#include <string>

namespace platform {

[[noreturn]] void fail_fast(std::string_view diagnostic) {
  // WriteFile on the raw handle: no C runtime buffers or locks that another
  // thread might hold at this moment.
  std::string line(diagnostic);
  line += '\n';
  HANDLE error_handle = GetStdHandle(STD_ERROR_HANDLE);
  if (error_handle != nullptr && error_handle != INVALID_HANDLE_VALUE) {
    const char* data = line.data();
    std::size_t left = line.size();
    while (left > 0) {
      DWORD chunk = left > 65536 ? 65536 : static_cast<DWORD>(left);
      DWORD written = 0;
      if (!WriteFile(error_handle, data, chunk, &written, nullptr) || written == 0) break;
      data += written;
      left -= written;
    }
  }
  // __fastfail(FAST_FAIL_FATAL_APP_EXIT), which MinGW's headers do not
  // provide: on x64 it is "int 0x29" with the code in ecx. The kernel ends
  // the process at once, past every handler, DLL detach routine and atexit
  // function.
  __asm__ __volatile__("int $0x29" : : "c"(FAST_FAIL_FATAL_APP_EXIT) : "memory");
  // Not reached on Windows. Should an emulation return from the interrupt,
  // still end without any clean-up, with the exit code a fast fail gives.
  TerminateProcess(GetCurrentProcess(), STATUS_STACK_BUFFER_OVERRUN);
  __builtin_unreachable();
}

}  // namespace platform
