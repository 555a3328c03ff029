// UTF-8 validation (RFC 3629: no overlong forms, no surrogates, nothing
// above U+10FFFF). Pure; safe from any thread.
#pragma once

#include <string_view>

namespace hub {

bool is_valid_utf8(std::string_view bytes);

}  // namespace hub
