#include "api/control_api.h"

#include "api/api_limits.h"
#include "api/browser_guard.h"

namespace api {

std::size_t ControlApi::max_body_bytes() const {
  return kMaxStartBodyBytes;
}

http::RequestHandler::Answer ControlApi::answer(const http::RequestHead& head,
                                                const who::ClientIdentity& client) const {
  if (std::optional<http::Response> refused = refuse_browser_request(head)) {
    return std::move(*refused);
  }
  RouteChoice choice = routes_.choose(head, client);
  if (choice.now) return outcome_response(std::move(*choice.now));
  return Later([this, choice, &head, &client](http::BodySource& body) {
    return serve(choice, head, body, client);
  });
}

asio::awaitable<http::Response> ControlApi::serve(RouteChoice choice, const http::RequestHead& head,
                                                  http::BodySource& body,
                                                  const who::ClientIdentity& client) const {
  co_return outcome_response(co_await routes_.serve(std::move(choice), head, body, client));
}

}  // namespace api
