// RequestHandler: what the HTTP layer serves. Both protocols hand every
// request to one handler and frame what it answers; the handler knows
// nothing of the protocol, the connection knows nothing of routes.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <optional>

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

  // The response to one request from `client`. Reads `body` at most once,
  // and only when it needs it.
  virtual asio::awaitable<Response> respond(const RequestHead& head, BodySource& body,
                                            const who::ClientIdentity& client) const = 0;

  // The response, when the handler can give it without waiting and without
  // the body; then it is the one respond() would give. Nullopt sends the
  // request to respond(). A connection asks this first, so that a request
  // answered at once costs no coroutine, no watch on the client and no
  // cancellation.
  virtual std::optional<Response> respond_at_once(const RequestHead& head,
                                                  const who::ClientIdentity& client) const {
    (void)head;
    (void)client;
    return std::nullopt;
  }
};

}  // namespace http
