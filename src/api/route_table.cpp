#include "api/route_table.h"

#include <algorithm>
#include <optional>

#include "api/api_limits.h"
#include "api/content_type.h"

namespace api {

namespace {

struct RouteRule {
  Route route;
  std::string_view method;
  std::string_view segment;
};

constexpr RouteRule kRoutes[kRouteCount] = {
    {Route::kPing, "GET", "ping"},
    {Route::kStart, "POST", "start"},
    {Route::kStop, "POST", "stop"},
    {Route::kLogs, "GET", "logs"},
};

// The first path segment, from just after a leading "/" up to the next "/".
std::string_view first_segment(std::string_view path) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return path.substr(0, path.find('/'));
}

// An absolute-form target (scheme://authority/path?query) split after its
// authority; nullopt for any other form.
struct AbsoluteForm {
  std::string_view authority;
  std::string_view rest;  // the path and query, possibly empty
};

std::optional<AbsoluteForm> split_absolute_form(std::string_view target) {
  if (target.empty() || target.front() == '/') return std::nullopt;
  std::size_t scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  std::string_view after = target.substr(scheme_end + 3);
  std::size_t rest_start = std::min(after.find_first_of("/?"), after.size());
  return AbsoluteForm{after.substr(0, rest_start), after.substr(rest_start)};
}

}  // namespace

std::string_view target_path(std::string_view target) {
  std::string_view path = target;
  if (std::optional<AbsoluteForm> absolute = split_absolute_form(target)) path = absolute->rest;
  path = path.substr(0, path.find('?'));
  return path.empty() ? std::string_view{"/"} : path;
}

std::optional<std::string_view> target_authority(std::string_view target) {
  if (std::optional<AbsoluteForm> absolute = split_absolute_form(target)) {
    return absolute->authority;
  }
  return std::nullopt;
}

namespace {

// The refusal of every route, in the order they were tried: each route's
// mismatch, and for the chosen one `own` (why it declined after all), if
// it declined.
RouteRefusal refusal_of(const RouteChoice& choice, std::optional<RouteRefusal> own) {
  RouteRefusal carried = RouteRefusal::single(RefusalKind::kPathMismatch);
  for (std::size_t i = 0; i < kRouteCount; ++i) {
    if (choice.mismatches[i]) {
      carried =
          RouteRefusal::combine(RouteRefusal::single(*choice.mismatches[i]), std::move(carried));
    } else if (own) {
      carried = RouteRefusal::combine(std::move(*own), std::move(carried));
      own.reset();
    }
  }
  return carried;
}

}  // namespace

RouteChoice RouteTable::choose(const http::RequestHead& head,
                               const who::ClientIdentity& client) const {
  const std::string_view segment = first_segment(target_path(head.target));
  RouteChoice choice;
  std::optional<Route> chosen;
  for (std::size_t i = 0; i < kRouteCount; ++i) {
    const RouteRule& rule = kRoutes[i];
    if (head.method != rule.method) {
      choice.mismatches[i] = RefusalKind::kMethodMismatch;
    } else if (segment != rule.segment) {
      choice.mismatches[i] = RefusalKind::kPathMismatch;
    } else if (!chosen) {
      chosen = rule.route;
    } else {
      choice.mismatches[i] = RefusalKind::kPathMismatch;  // never: each path has one route
    }
  }
  if (!chosen) {
    choice.now = refusal_of(choice, std::nullopt);
    return choice;
  }
  choice.route = *chosen;
  switch (*chosen) {
    case Route::kPing:
      choice.now = handlers_.ping(client);
      break;
    case Route::kLogs:
      choice.now = handlers_.logs(client);
      break;
    case Route::kStart:
    case Route::kStop:
      break;
  }
  return choice;
}

asio::awaitable<RouteOutcome> RouteTable::serve(RouteChoice choice, const http::RequestHead& head,
                                                http::BodySource& body,
                                                const who::ClientIdentity& client) const {
  if (choice.route == Route::kStop) co_return co_await handlers_.stop(client);
  // The start route; when it declines, the request is every route's refusal.
  if (const std::string* content_type = head.find_header("content-type");
      content_type != nullptr && !is_json_content_type(*content_type)) {
    co_return refusal_of(choice, RouteRefusal::single(RefusalKind::kUnsupportedContentType));
  }
  // Only the decoded parameters are kept: the body's buffer is freed
  // before the handler, which may wait long for its turn to hash, runs.
  std::optional<StartParams> params;
  {
    http::BodySource::Body collected = co_await body.read_all(kMaxStartBodyBytes);
    switch (collected.outcome) {
      case http::BodySource::Outcome::kTooLarge:
        co_return refusal_of(choice, RouteRefusal::single(RefusalKind::kBodyTooLarge));
      case http::BodySource::Outcome::kAccountBusy:
        co_return refusal_of(choice, RouteRefusal::single(RefusalKind::kBodiesOfAccount));
      case http::BodySource::Outcome::kServiceBusy:
        co_return refusal_of(choice, RouteRefusal::single(RefusalKind::kBodiesOfService));
      case http::BodySource::Outcome::kFailed:
        co_return refusal_of(choice, RouteRefusal::single(RefusalKind::kBodyReadFailure,
                                                          std::move(collected.failure)));
      case http::BodySource::Outcome::kComplete:
        break;
    }
    DecodeResult decoded = decode_start_params(collected.bytes);
    if (!decoded) {
      co_return refusal_of(
          choice, RouteRefusal::single(RefusalKind::kBodyDecodeFailure, decoded.error().message));
    }
    params.emplace(std::move(decoded.value()));
  }
  co_return co_await handlers_.start(std::move(*params), client);
}

http::Response reply_response(TextReply reply) {
  http::Response response;
  response.status = reply.status;
  response.headers.push_back(
      {"content-type", std::string(reply.content_type.value_or(kPlainText))});
  if (reply.retry_after)
    response.headers.push_back({"retry-after", std::to_string(*reply.retry_after)});
  response.body = std::move(reply.body);
  response.shared_body = std::move(reply.shared_body);
  return response;
}

http::Response outcome_response(RouteOutcome outcome) {
  if (auto* reply = std::get_if<TextReply>(&outcome)) return reply_response(std::move(*reply));
  return refusal_response(std::get<RouteRefusal>(outcome));
}

}  // namespace api
