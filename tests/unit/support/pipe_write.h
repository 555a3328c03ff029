// Writing into a pipe the way a child (or a process it left behind) does,
// for the tests of the standard-error reader, which stand in for the child.
#pragma once

#include <string_view>

#include "platform/native_handle.h"

namespace unit {

// Writes all of `bytes` into the pipe's write end; false when the system
// refused (on POSIX: EPIPE, with SIGPIPE ignored; on Windows: a failed
// WriteFile), as it does once the reading side is closed.
bool write_to_pipe(const platform::UniqueHandle& write_end, std::string_view bytes);

// Makes a write to a pipe without a reader an error to look at rather than
// the end of the test program (POSIX: ignores SIGPIPE; nothing on Windows).
void ignore_broken_pipe_signal();

}  // namespace unit
