// TextReply: what a route handler answers.
//
// A handler never refuses: its reply always becomes a status-200 response
// whose body is `body`, or `shared_body` when that is set (the log, which
// replies share rather than copy). `content_type` replaces the default
// "text/plain; charset=utf-8" when set (only "logs" sets it).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "service/hub/shared_body.h"

namespace hub {

struct TextReply {
  std::string body;
  std::optional<std::string_view> content_type;
  std::shared_ptr<const SharedBody> shared_body = nullptr;  // replaces `body` when set
};

}  // namespace hub
