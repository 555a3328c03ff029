// The request and response shapes that the HTTP layer and its request
// handler exchange. Plain data, independent of HTTP/1 or HTTP/2 framing,
// and of any I/O: the protocol cores use them without an executor.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/shared_body.h"
#include "http/body_budget.h"

namespace http {

struct HeaderField {
  std::string name;  // as received (HTTP/1) or lowercase (HTTP/2)
  std::string value;
};

struct RequestHead {
  std::string method;
  std::string target;  // path and query, as received
  std::vector<HeaderField> headers;

  // The value of the first field named `name` (ASCII case-insensitive), or
  // nullptr when there is none.
  const std::string* find_header(std::string_view name) const;
  // The HTTP/2 :authority, when the request has one. Host fields are among
  // `headers` and an absolute-form target names its own authority.
  std::optional<std::string> authority;
};

struct Response {
  int status = 200;
  std::vector<HeaderField> headers;  // lowercase names; framing and date come later
  std::string body;
  // When set, the body instead of `body` (which is then empty): bytes this
  // response shares with others and sends without copying.
  std::shared_ptr<const base::SharedBody> shared_body;
  // The connection cannot be reused after this response (HTTP/1) or the
  // rest of the request must not be read.
  bool close_connection = false;

  std::size_t body_size() const { return shared_body ? shared_body->size() : body.size(); }
};

// The largest request head the service reads, and the most header fields
// it takes in one: an HTTP/1 head must fit what one fully grown read buffer
// would hold, and an HTTP/2 header list is held to the same size (counted
// as HTTP/2 counts it, name and value plus 32 bytes a field), so neither
// protocol lets a request cost more than the other. Larger heads get 431.
inline constexpr std::size_t kMaxHeadBytes = 8192 + 100 * 4096;
inline constexpr std::size_t kMaxHeaderFields = 100;

// A request body as collected for the route that asked for it (body_source.h).
struct CollectedBody {
  // kAccountBusy / kServiceBusy: the body would take its account, or the
  // service, past the bytes that bodies being received may hold
  // (body_budget.h); what had come is let go.
  enum class Outcome { kComplete, kTooLarge, kFailed, kAccountBusy, kServiceBusy };
  Outcome outcome = Outcome::kComplete;
  std::string bytes;
  std::string failure;    // for kFailed: "<phrase>: <cause>"
  BodyBudget::Hold held;  // what `bytes` counts against; given back with them
};

bool iequals_ascii(std::string_view a, std::string_view b);

// A token character of HTTP (methods, header names, media types).
bool is_token_char(char c);

}  // namespace http
