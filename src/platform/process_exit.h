// Ending the process and its last words.
#pragma once

#include <string_view>

namespace platform {

// Flushes standard output unless another thread holds it at this moment.
void flush_standard_output();

// Ends the process with `code` at once: no destructors, no atexit
// handlers, no other thread's clean-up (Windows: ExitProcess; POSIX:
// _exit).
[[noreturn]] void exit_process_now(int code);

// Writes one line (UTF-8, ending in a line feed) to standard error: as wide
// text when it is a Windows console, as bytes otherwise. Failures are
// ignored.
void write_error_line(std::string_view line);

}  // namespace platform
