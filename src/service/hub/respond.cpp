/*
 * Answers one request: a refusal from the browser check becomes the reply and routing is skipped;
 * otherwise the dispatch outcome is turned into the response.
 */
#include "service/hub/browser_guard.h"
#include "service/hub/connection.h"

namespace hub {

asio::awaitable<Response> respond_to(const RouteTable& routes, const RequestHead& head,
                                     BodySource& body, const ClientIdentity& client) {
  if (std::optional<Response> refused = refuse_browser_request(head)) co_return std::move(*refused);
  co_return outcome_response(co_await routes.dispatch_request(head, body, client));
}

}  // namespace hub
