// RequestHandler: what the HTTP layer serves. Both protocols hand every
// request to one handler and frame what it answers; the handler knows
// nothing of the protocol, the connection knows nothing of routes.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <optional>
#include <variant>

#include "http/body_source.h"
#include "http/http_message.h"
#include "who/client_identity.h"

namespace http {

class RequestHandler {
 public:
  virtual ~RequestHandler() = default;

  // The largest request body the handler ever reads. A body it leaves
  // unread is skipped up to this size before the connection goes on (larger
  // ones close it), and HTTP/2 holds the bodies of waiting streams up to it.
  virtual std::size_t max_body_bytes() const = 0;

  // How a request is answered: with a Response at once, when that needs
  // neither waiting nor the body, or by the work that answers it later,
  // which may read the body (at most once) and wait. A connection asks
  // this once per request, so that one answered at once costs no
  // coroutine, no watch on the client and no cancellation.
  using Later = std::function<asio::awaitable<Response>(BodySource& body)>;
  using Answer = std::variant<Response, Later>;

  // The answer to `head` from `client`; both outlive the answer's work
  // (they are the connection's).
  virtual Answer answer(const RequestHead& head, const who::ClientIdentity& client) const = 0;
};

}  // namespace http
