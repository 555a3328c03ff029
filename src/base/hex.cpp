#include "base/hex.h"

namespace base {

char hex_digit(unsigned value) {
  return "0123456789abcdef"[value & 0x0f];
}

std::string to_lower_hex(const unsigned char* bytes, std::size_t size) {
  std::string text;
  text.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    text += hex_digit(bytes[i] >> 4);
    text += hex_digit(bytes[i]);
  }
  return text;
}

std::string to_lower_hex(std::uint64_t value) {
  std::string text(16, '0');
  for (std::size_t i = text.size(); i-- > 0; value >>= 4)
    text[i] = hex_digit(static_cast<unsigned>(value));
  return text;
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace base
