// TextReply: what a route handler answers.
//
// A handler's reply becomes a response whose body is `body`, or
// `shared_body` when that is set (the log, which replies share rather than
// copy), with status 200 unless the handler had to turn the request away
// for load (a start when too many are waiting: 429 for the asker's own
// account, 503 for the service; then `retry_after` seconds are announced).
// `content_type` replaces the default, kPlainText, when set (only "logs"
// sets it).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/shared_body.h"

namespace api {

// The media type of every text the API answers, its refusals included.
inline constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

struct TextReply {
  TextReply() = default;
  TextReply(std::string body, std::optional<std::string_view> content_type)
      : body(std::move(body)), content_type(content_type) {}
  TextReply(std::string body, std::optional<std::string_view> content_type,
            std::shared_ptr<const base::SharedBody> shared_body)
      : body(std::move(body)), content_type(content_type), shared_body(std::move(shared_body)) {}

  // A refusal for load: `status` 429 or 503, `retry_after` in seconds.
  static TextReply refused_for_load(std::string body, int status, int retry_after) {
    TextReply reply(std::move(body), std::nullopt);
    reply.status = status;
    reply.retry_after = retry_after;
    return reply;
  }

  std::string body;
  std::optional<std::string_view> content_type;
  std::shared_ptr<const base::SharedBody> shared_body;  // replaces `body` when set
  int status = 200;
  std::optional<int> retry_after;
};

}  // namespace api
