#include "base/log_text.h"

#include <cstdint>
#include <cstdio>

#include "base/utf8.h"

namespace base {
namespace {

// The code point of a valid UTF-8 sequence of 2 to 4 bytes.
std::uint32_t code_point(std::string_view sequence) {
  const auto lead = static_cast<unsigned char>(sequence[0]);
  std::uint32_t value = sequence.size() == 2   ? lead & 0x1F
                        : sequence.size() == 3 ? lead & 0x0F
                                               : lead & 0x07;
  for (std::size_t i = 1; i < sequence.size(); ++i) {
    value = (value << 6) | (static_cast<unsigned char>(sequence[i]) & 0x3F);
  }
  return value;
}

bool shown_as_escape(std::uint32_t code) {
  return (code >= 0x80 && code <= 0x9F) || code == 0x061C || code == 0x200E || code == 0x200F ||
         code == 0x2028 || code == 0x2029 || (code >= 0x202A && code <= 0x202E) ||
         (code >= 0x2066 && code <= 0x2069);
}

}  // namespace

std::size_t append_escaped_character(std::string_view text, std::string& out) {
  const auto byte = static_cast<unsigned char>(text[0]);
  char escaped[8];
  if (byte >= 0x80) {
    const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
    if (length <= text.size() && is_valid_utf8(text.substr(0, length))) {
      const std::uint32_t code = code_point(text.substr(0, length));
      if (shown_as_escape(code)) {
        std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(code));
        out += escaped;
      } else {
        out.append(text.substr(0, length));
      }
      return length;
    }
  }
  if (byte == '\n') {
    out += "\\n";
  } else if (byte == '\r') {
    out += "\\r";
  } else if (byte == '\t') {
    out += "\\t";
  } else if (byte < 0x20 || byte >= 0x7F) {
    std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
    out += escaped;
  } else {
    out += static_cast<char>(byte);
  }
  return 1;
}

std::string loggable(std::string_view text) {
  constexpr std::size_t kMaxBytes = 256;
  std::string out;
  std::size_t i = 0;
  while (i < text.size() && out.size() < kMaxBytes) {
    i += append_escaped_character(text.substr(i), out);
  }
  if (i < text.size()) out += "...";
  return out;
}

}  // namespace base
