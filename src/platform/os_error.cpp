/*
 * Words system errors for display and trims message ends.
 */
#include "platform/os_error.h"

namespace platform {

std::string system_error_text(OsError error) {
  return system_message(error.code) + " (os error " + std::to_string(error.code) + ")";
}

void trim_trailing_space(std::string& text) {
  // The empty test comes first because back() on an empty string is undefined.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\r' ||
                           text.back() == '\t')) {
    text.pop_back();
  }
}

}  // namespace platform
