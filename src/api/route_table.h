// The route table: which of the four routes serves a request.
//
// Routes are tried in the order ping, start, stop, logs. Each checks the
// method, then the first path segment (byte for byte, no decoding), and
// "start" then checks the Content-Type, collects the body and decodes it.
// The first route whose checks pass runs its handler; when all refuse, the
// combined RouteRefusal comes back for refusal_response.
//
// A request's routes are walked once (choose): ping, logs and a request no
// route takes are answered there and then, without waiting and without the
// body; start and stop come back as the route chosen, which serve() then
// serves with what the walk found.
//
// Every handler is given the identity of the client that asks (the
// connection's), so that what it does and logs is that client's.
//
// The table depends on the handlers only through RouteHandlers, so tests
// can drive dispatch alone. A RouteTable is immutable after construction
// and may be shared by any number of connections without locking.
#pragma once

#include <array>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>
#include <variant>

#include "api/route_refusal.h"
#include "api/start_params.h"
#include "api/text_reply.h"
#include "http/body_source.h"
#include "http/http_message.h"
#include "who/client_identity.h"

namespace api {

// ping and logs answer at once, from what the service holds; start and
// stop wait for hashing, a launch or a child.
struct RouteHandlers {
  std::function<TextReply(const who::ClientIdentity&)> ping;
  std::function<asio::awaitable<TextReply>(StartParams, who::ClientIdentity)> start;
  std::function<asio::awaitable<TextReply>(who::ClientIdentity)> stop;
  std::function<TextReply(const who::ClientIdentity&)> logs;
};

using RouteOutcome = std::variant<TextReply, RouteRefusal>;

enum class Route { kPing, kStart, kStop, kLogs };
inline constexpr std::size_t kRouteCount = 4;

// What the one walk of the routes found for a request.
struct RouteChoice {
  // The outcome when it is known at once: ping, logs, or every route's
  // refusal. Otherwise `route` (start or stop) waits for serve().
  std::optional<RouteOutcome> now;
  Route route = Route::kPing;
  // For each route in order, why its method or path did not fit; none for
  // the one chosen.
  std::array<std::optional<RefusalKind>, kRouteCount> mismatches{};
};

class RouteTable {
 public:
  explicit RouteTable(RouteHandlers handlers) : handlers_(std::move(handlers)) {}

  // Walks the routes for `head`, answering at once what can be.
  RouteChoice choose(const http::RequestHead& head, const who::ClientIdentity& client) const;

  // Serves the start or stop that choose() left waiting. `head`, `body` and
  // `client` must outlive it (they are the connection's).
  asio::awaitable<RouteOutcome> serve(RouteChoice choice, const http::RequestHead& head,
                                      http::BodySource& body,
                                      const who::ClientIdentity& client) const;

 private:
  RouteHandlers handlers_;
};

// The path of a request target without its query; "/" when it has none.
std::string_view target_path(std::string_view target);

// The authority of an absolute-form target (scheme://authority/...), which
// names the host the request is for in place of its Host field; nullopt
// for a target of any other form.
std::optional<std::string_view> target_authority(std::string_view target);

// The response for a handler's reply: 200, one Content-Type, the body.
http::Response reply_response(TextReply reply);

// The response for whatever dispatch yielded.
http::Response outcome_response(RouteOutcome outcome);

}  // namespace api
