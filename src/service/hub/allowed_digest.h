// AllowedDigest: the SHA-256 of the one program this build will run, as 64
// lowercase hexadecimal digits. Set when the service is configured
// (ALLOWED_DIGEST); never read from a file or a request.
#pragma once

#include <string_view>

namespace hub {

extern const std::string_view AllowedDigest;

}  // namespace hub
