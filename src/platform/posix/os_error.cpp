#include "platform/os_error.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace platform {

OsError out_of_memory_error() {
  return OsError{ENOMEM};
}

std::string system_message(std::uint32_t code) {
  char buffer[256];
  // The GNU strerror_r returns the text, which may or may not be `buffer`.
  const char* text = strerror_r(static_cast<int>(code), buffer, sizeof buffer);
  std::string message = text != nullptr ? text : "Unknown error";
  trim_trailing_space(message);
  return message;
}

}  // namespace platform
