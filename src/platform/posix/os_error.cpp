#include "platform/os_error.h"

#include <cstring>
#include <string>

namespace platform {

std::string system_message(std::uint32_t code) {
  char buffer[256];
  // The GNU strerror_r returns the text, which may or may not be `buffer`.
  const char* text = strerror_r(static_cast<int>(code), buffer, sizeof buffer);
  std::string message = text != nullptr ? text : "Unknown error";
  while (!message.empty() && (message.back() == ' ' || message.back() == '\n' ||
                              message.back() == '\r' || message.back() == '\t')) {
    message.pop_back();
  }
  return message;
}

std::string system_error_text(OsError error) {
  return system_message(error.code) + " (os error " + std::to_string(error.code) + ")";
}

}  // namespace platform
