#include "api/route_refusal.h"

#include <utility>

#include "api/api_limits.h"
#include "api/text_reply.h"

namespace api {

RouteRefusal RouteRefusal::single(RefusalKind kind, std::string detail) {
  RouteRefusal refusal;
  if (kind != RefusalKind::kPathMismatch) refusal.refusals_.push_back({kind, std::move(detail)});
  return refusal;
}

RouteRefusal RouteRefusal::combine(RouteRefusal later, RouteRefusal carried) {
  // Path mismatches carry nothing, so concatenating the kept refusals in
  // route order is the whole combination.
  for (Refusal& refusal : later.refusals_) carried.refusals_.push_back(std::move(refusal));
  return carried;
}

int refusal_status(RefusalKind kind) {
  switch (kind) {
    case RefusalKind::kPathMismatch:
      return 404;
    case RefusalKind::kMethodMismatch:
      return 405;
    case RefusalKind::kUnsupportedContentType:
      return 415;
    case RefusalKind::kBodyReadFailure:
      return 400;
    case RefusalKind::kBodyDecodeFailure:
      return 400;
    case RefusalKind::kBodyTooLarge:
      return 413;
    case RefusalKind::kBodiesOfAccount:
      return 429;
    case RefusalKind::kBodiesOfService:
      return 503;
  }
  return 500;
}

namespace {

// True when `later` should be answered instead of `earlier`.
bool later_wins(const RouteRefusal::Refusal& later, const RouteRefusal::Refusal& earlier) {
  int later_status = refusal_status(later.kind);
  int earlier_status = refusal_status(earlier.kind);
  if (later_status == 405 && earlier_status != 405) return false;
  if (earlier_status == 405 && later_status != 405) return true;
  return later_status >= earlier_status;
}

}  // namespace

RouteRefusal::Refusal RouteRefusal::chosen() const {
  if (refusals_.empty()) return {RefusalKind::kPathMismatch, {}};
  const Refusal* best = &refusals_.front();
  for (std::size_t i = 1; i < refusals_.size(); ++i) {
    if (later_wins(refusals_[i], *best)) best = &refusals_[i];
  }
  return *best;
}

http::Response refusal_response(const RouteRefusal& refusal) {
  RouteRefusal::Refusal chosen = refusal.chosen();
  http::Response response;
  response.status = refusal_status(chosen.kind);
  switch (chosen.kind) {
    case RefusalKind::kPathMismatch:
      return response;  // 404, no content type, empty body
    case RefusalKind::kMethodMismatch:
      response.body = "HTTP method not allowed";
      break;
    case RefusalKind::kUnsupportedContentType:
      response.body = "The request's content-type is not supported";
      break;
    case RefusalKind::kBodyReadFailure:
      response.body = "Request body read error: " + chosen.detail;
      break;
    case RefusalKind::kBodyDecodeFailure:
      response.body = "Request body deserialize error: " + chosen.detail;
      break;
    case RefusalKind::kBodyTooLarge:
      response.body =
          "Request body too large: the limit is " + std::to_string(kMaxStartBodyBytes) + " bytes";
      response.close_connection = true;
      break;
    case RefusalKind::kBodiesOfAccount:
      response.body =
          "Too many request bodies of this account are being received; try again later.";
      response.headers.push_back({"retry-after", "1"});
      response.close_connection = true;
      break;
    case RefusalKind::kBodiesOfService:
      response.body = "Too many request bodies are being received; try again later.";
      response.headers.push_back({"retry-after", "1"});
      response.close_connection = true;
      break;
  }
  response.headers.push_back({"content-type", std::string(kPlainText)});
  return response;
}

}  // namespace api
