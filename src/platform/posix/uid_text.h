// A uid from its decimal text, as the service keeps account ids: digits
// only, within uid_t. Anything else (a number too large, which from_chars
// reports without touching its result) is no uid, never uid 0.
#pragma once

#include <sys/types.h>

#include <charconv>
#include <optional>
#include <string_view>
#include <system_error>

namespace platform {

inline std::optional<uid_t> uid_from_text(std::string_view text) {
  uid_t uid = 0;
  const char* end = text.data() + text.size();
  const std::from_chars_result read = std::from_chars(text.data(), end, uid);
  if (text.empty() || read.ec != std::errc() || read.ptr != end) return std::nullopt;
  return uid;
}

}  // namespace platform
