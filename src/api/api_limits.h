// The Control API's limits on what one request may make the service hold.
#pragma once

#include <cstddef>

namespace api {

// Largest "start" body the service takes. A caller could otherwise make the
// service hold any amount of memory, one local client ending it for all.
inline constexpr std::size_t kMaxStartBodyBytes = 1024 * 1024;

}  // namespace api
