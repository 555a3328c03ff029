#include "http/response_framing.h"

#include <string>

#include "http/http_date.h"

namespace http {

const char* reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 503:
      return "Service Unavailable";
    default:
      return "";
  }
}

// The length counts the shared body when one is set. The date member binds to the thread's cached
// string, so it does not dangle when this returns, but its text can change later.
FramingFields framing_fields(const Response& response) {
  return {std::to_string(response.body_size()), current_http_date()};
}

}  // namespace http
