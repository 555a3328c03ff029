#include "api/control_api.h"

#include "api/api_limits.h"
#include "api/browser_guard.h"

namespace api {

std::size_t ControlApi::max_body_bytes() const {
  return kMaxStartBodyBytes;
}

asio::awaitable<http::Response> ControlApi::respond(const http::RequestHead& head,
                                                    http::BodySource& body,
                                                    const who::ClientIdentity& client) const {
  if (std::optional<http::Response> refused = refuse_browser_request(head))
    co_return std::move(*refused);
  co_return outcome_response(co_await routes_.dispatch_request(head, body, client));
}

std::optional<http::Response> ControlApi::respond_at_once(const http::RequestHead& head,
                                                          const who::ClientIdentity& client) const {
  if (std::optional<http::Response> refused = refuse_browser_request(head)) return refused;
  if (std::optional<RouteOutcome> outcome = routes_.dispatch_at_once(head, client)) {
    return outcome_response(std::move(*outcome));
  }
  return std::nullopt;
}

}  // namespace api
