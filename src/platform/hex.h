// Digest bytes as text: two lowercase hexadecimal digits per byte, high
// nibble first. Pure.
#pragma once

#include <cstddef>
#include <string>

namespace platform {

std::string to_lower_hex(const unsigned char* bytes, std::size_t size);

}  // namespace platform
