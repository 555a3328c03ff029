// The "date" header value every response carries, in IMF-fixdate form
// ("Sun, 06 Nov 1994 08:49:37 GMT"). Formatted at most once a second per
// thread; safe to call from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace http {

// The IMF-fixdate text of `unix_seconds` (seconds since 1970-01-01 UTC).
std::string format_http_date(std::int64_t unix_seconds);

// The current time as IMF-fixdate, from a per-thread cache.
const std::string& current_http_date();

}  // namespace http
