// ControlApi: the Control API as the HTTP layer serves it. Refuses what a
// browser may have sent on a page's behalf (browser_guard.h), then lets the
// route table answer; each once per request. Immutable; shared by every
// connection without locking.
#pragma once

#include "api/route_table.h"
#include "http/request_handler.h"

namespace api {

class ControlApi final : public http::RequestHandler {
 public:
  explicit ControlApi(RouteTable routes) : routes_(std::move(routes)) {}

  std::size_t max_body_bytes() const override;
  Answer answer(const http::RequestHead& head, const who::ClientIdentity& client) const override;

 private:
  asio::awaitable<http::Response> serve(RouteChoice choice, const http::RequestHead& head,
                                        http::BodySource& body,
                                        const who::ClientIdentity& client) const;

  RouteTable routes_;
};

}  // namespace api
