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
#include <variant>

namespace platform {

struct OsError {
  std::uint32_t code = 0;
};

// A value of T or an OsError. Deliberately tiny: the project builds as C++20,
// which has no std::expected.
template <typename T>
class Result {
 public:
  Result(T value) : state_(std::move(value)) {}  // NOLINT: implicit by design
  Result(OsError error) : state_(error) {}       // NOLINT: implicit by design

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() { return std::get<0>(state_); }
  const T& value() const { return std::get<0>(state_); }
  OsError error() const { return std::get<1>(state_); }

 private:
  std::variant<T, OsError> state_;
};

// Success without a value.
struct Ok {};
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
