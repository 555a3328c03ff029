// Hexadecimal digits: written lowercase, read in either case.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace base {

// The lowercase digit of `value` (0 to 15).
char hex_digit(unsigned value);

// Two lowercase digits per byte, most significant first.
std::string to_lower_hex(const unsigned char* bytes, std::size_t size);

// The 16 lowercase digits of `value`, most significant first.
std::string to_lower_hex(std::uint64_t value);

// The value (0 to 15) of the digit `c`, either case; -1 when `c` is none.
int hex_digit_value(char c);

}  // namespace base
