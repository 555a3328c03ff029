// ControlApi: the Control API as the HTTP layer serves it. Refuses what a
// browser may have sent on a page's behalf (browser_guard.h), then lets the
// route table answer. Immutable; shared by every connection without locking.
#pragma once

#include "api/route_table.h"
#include "http/request_handler.h"

namespace hub {

class ControlApi final : public RequestHandler {
 public:
  explicit ControlApi(RouteTable routes) : routes_(std::move(routes)) {}

  std::size_t max_body_bytes() const override;
  asio::awaitable<Response> respond(const RequestHead& head, BodySource& body,
                                    const ClientIdentity& client) const override;
  std::optional<Response> respond_at_once(const RequestHead& head,
                                          const ClientIdentity& client) const override;

 private:
  RouteTable routes_;
};

}  // namespace hub
