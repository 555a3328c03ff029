// OsError and Result: how the platform layer reports failure.
//
// Every platform call returns either its value or the operating system's
// error code; nothing throws across the platform boundary. The code is the
// raw number the system gave (errno on POSIX, GetLastError or a Winsock code
// on Windows), so the text a client sees can be built from it in one place
// (system_error_text). Values of these types are plain data and may be moved
// between threads freely.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "base/result.h"

namespace platform {

struct OsError {
  std::uint32_t code = 0;
};

// A value of T or an OsError.
template <typename T>
using Result = base::Result<T, OsError>;

// Success without a value.
using Ok = base::Ok;
using Status = Result<Ok>;

// The system's own code for memory that could not be had (ENOMEM,
// ERROR_NOT_ENOUGH_MEMORY), for failures that surface as std::bad_alloc.
OsError out_of_memory_error();

// The system's message for `code`, trailing white space removed.
std::string system_message(std::uint32_t code);

// Removes trailing spaces, tabs, carriage returns and line feeds.
void trim_trailing_space(std::string& text);

// "<system message> (os error N)": the form in which system errors reach
// clients and diagnostics.
std::string system_error_text(OsError error);

}  // namespace platform
