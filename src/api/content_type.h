// The "start" route's Content-Type check: does a header value name JSON?
//
// Passes for application/json with any parameters, type and subtype
// compared case-insensitively; a subtype with "+" counts only up to its
// last "+" (application/json+x passes, application/vnd.x+json does not).
// A value with bytes outside visible ASCII (tab allowed) or that is not a
// media type fails. Pure; safe from any thread.
#pragma once

#include <string_view>

namespace api {

bool is_json_content_type(std::string_view value);

}  // namespace api
