/*
 * Flushes stdout, writes error lines past stdio, and ends the process without running exit
 * handlers.
 */
#include "platform/process_exit.h"

#include <unistd.h>

#include <cstdio>

#include "platform/posix/write_all.h"

namespace platform {

void flush_standard_output() {
  // Skips the flush rather than wait for another thread's lock.
  if (ftrylockfile(stdout) != 0) return;
  fflush_unlocked(stdout);
  funlockfile(stdout);
}

[[noreturn]] void exit_process_now(int code) {
  ::_exit(code);
}

void write_error_line(std::string_view line) {
  (void)write_all(STDERR_FILENO, line);
}

}  // namespace platform
