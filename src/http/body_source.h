// The body of the request being dispatched, as a route reads it: at most
// once, and only by the route that needs it, after its cheaper checks have
// passed. The drivers implement it over their connection; what it yields
// is plain data (CollectedBody, http_message.h).
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>

#include "http/http_message.h"

namespace http {

class BodySource {
 public:
  using Outcome = CollectedBody::Outcome;
  using Body = CollectedBody;

  virtual ~BodySource() = default;
  // Collects the whole body, stopping early with kTooLarge once it is known
  // to exceed `limit` bytes.
  virtual asio::awaitable<Body> read_all(std::size_t limit) = 0;
};

}  // namespace http
