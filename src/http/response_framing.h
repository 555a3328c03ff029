// Framing that both protocols give every response: the fields a handler's
// response never carries itself (its body's length and the date), and the
// reason phrase of an HTTP/1 status line.
#pragma once

#include <array>

#include "http/http_message.h"

namespace hub {

// The reason phrase of each status the service sends; "" for any other.
const char* reason_phrase(int status);

// "content-length" and "date", in the order they are sent after the
// response's own fields.
std::array<HeaderField, 2> framing_fields(const Response& response);

}  // namespace hub
