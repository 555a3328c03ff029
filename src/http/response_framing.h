// Framing that both protocols give every response: the fields a handler's
// response never carries itself (its body's length and the date), and the
// reason phrase of an HTTP/1 status line.
#pragma once

#include <string>
#include <string_view>

#include "http/http_message.h"

namespace http {

// The reason phrase of each status the service sends; "" for any other.
const char* reason_phrase(int status);

// "content-length" and "date", sent in this order after the response's own
// fields. The date is the thread's cached text, not a copy: use it before
// this thread formats another response.
struct FramingFields {
  static constexpr std::string_view kContentLength = "content-length";
  static constexpr std::string_view kDate = "date";
  std::string content_length;
  const std::string& date;
};
FramingFields framing_fields(const Response& response);

}  // namespace http
