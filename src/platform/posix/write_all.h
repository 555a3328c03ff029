// write_all: every byte to a descriptor, however many write(2) calls that
// takes, retrying a call that a signal interrupted.
//
// Async-signal-safe (no allocation, no lock): it serves between fork and
// exec and while failing fast as well as for ordinary output.
#pragma once

#include <string_view>

namespace platform {

// False when the descriptor takes no more (an error or a zero write);
// whatever was written stays written.
bool write_all(int fd, std::string_view bytes) noexcept;

}  // namespace platform
