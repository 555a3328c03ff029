// TextReply: what a route handler answers.
//
// A handler never refuses: its reply always becomes a status-200 response
// whose body is `body`. `content_type` replaces the default
// "text/plain; charset=utf-8" when set (only "logs" sets it).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace hub {

struct TextReply {
  std::string body;
  std::optional<std::string_view> content_type;
};

}  // namespace hub
