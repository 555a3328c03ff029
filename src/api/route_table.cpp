#include "api/route_table.h"

#include <algorithm>
#include <optional>

#include "api/api_limits.h"
#include "api/content_type.h"

namespace api {

namespace {

enum class Route { kPing, kStart, kStop, kLogs };

struct RouteRule {
  Route route;
  std::string_view method;
  std::string_view segment;
};

constexpr RouteRule kRoutes[] = {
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

asio::awaitable<RouteOutcome> RouteTable::dispatch_request(
    const http::RequestHead& head, http::BodySource& body,
    const who::ClientIdentity& client) const {
  std::string_view segment = first_segment(target_path(head.target));
  RouteRefusal carried = RouteRefusal::single(RefusalKind::kPathMismatch);
  auto refuse = [&](RefusalKind kind, std::string detail = {}) {
    carried =
        RouteRefusal::combine(RouteRefusal::single(kind, std::move(detail)), std::move(carried));
  };

  for (const RouteRule& rule : kRoutes) {
    if (head.method != rule.method) {
      refuse(RefusalKind::kMethodMismatch);
      continue;
    }
    if (segment != rule.segment) {
      refuse(RefusalKind::kPathMismatch);
      continue;
    }
    switch (rule.route) {
      case Route::kPing:
        co_return handlers_.ping(client);
      case Route::kStop:
        co_return co_await handlers_.stop(client);
      case Route::kLogs:
        co_return handlers_.logs(client);
      case Route::kStart:
        break;
    }

    if (const std::string* content_type = head.find_header("content-type");
        content_type != nullptr && !is_json_content_type(*content_type)) {
      refuse(RefusalKind::kUnsupportedContentType);
      continue;
    }
    // Only the decoded parameters are kept: the body's buffer is freed
    // before the handler, which may wait long for its turn to hash, runs.
    std::optional<StartParams> params;
    {
      http::BodySource::Body collected = co_await body.read_all(kMaxStartBodyBytes);
      if (collected.outcome == http::BodySource::Outcome::kTooLarge) {
        refuse(RefusalKind::kBodyTooLarge);
        continue;
      }
      if (collected.outcome == http::BodySource::Outcome::kAccountBusy) {
        refuse(RefusalKind::kBodiesOfAccount);
        continue;
      }
      if (collected.outcome == http::BodySource::Outcome::kServiceBusy) {
        refuse(RefusalKind::kBodiesOfService);
        continue;
      }
      if (collected.outcome == http::BodySource::Outcome::kFailed) {
        refuse(RefusalKind::kBodyReadFailure, std::move(collected.failure));
        continue;
      }
      DecodeResult decoded = decode_start_params(collected.bytes);
      if (auto* error = std::get_if<DecodeError>(&decoded)) {
        refuse(RefusalKind::kBodyDecodeFailure, std::move(error->message));
        continue;
      }
      params.emplace(std::move(std::get<StartParams>(decoded)));
    }
    co_return co_await handlers_.start(std::move(*params), client);
  }
  co_return carried;
}

std::optional<RouteOutcome> RouteTable::dispatch_at_once(const http::RequestHead& head,
                                                         const who::ClientIdentity& client) const {
  std::string_view segment = first_segment(target_path(head.target));
  // The same walk as dispatch_request's, up to the first route that must
  // wait: a request no route takes gets the same combined refusal.
  RouteRefusal carried = RouteRefusal::single(RefusalKind::kPathMismatch);
  for (const RouteRule& rule : kRoutes) {
    if (head.method != rule.method || segment != rule.segment) {
      const RefusalKind kind =
          head.method != rule.method ? RefusalKind::kMethodMismatch : RefusalKind::kPathMismatch;
      carried = RouteRefusal::combine(RouteRefusal::single(kind), std::move(carried));
      continue;
    }
    switch (rule.route) {
      case Route::kPing:
        return handlers_.ping(client);
      case Route::kLogs:
        return handlers_.logs(client);
      case Route::kStart:
      case Route::kStop:
        return std::nullopt;
    }
  }
  return carried;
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
