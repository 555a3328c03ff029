// RouteRefusal: why the routes declined a request, and the one error
// response a client gets for it.
//
// Every route that declines a request leaves a refusal; they are combined
// in route order and refusal_response picks one: a path mismatch gives way
// to anything else, a 405 gives way to any other status, the higher status
// wins otherwise, and on a tie the later route's refusal is chosen.
// Values are plain data.
#pragma once

#include <string>
#include <vector>

#include "http/http_message.h"

namespace api {

enum class RefusalKind {
  kPathMismatch,
  kMethodMismatch,          // 405
  kUnsupportedContentType,  // 415
  kBodyReadFailure,         // 400
  kBodyDecodeFailure,       // 400
  kBodyTooLarge,            // 413, then the connection closes
  // The account's (429), or all (503), bodies being received hold all they
  // may; Retry-After, then the connection closes.
  kBodiesOfAccount,
  kBodiesOfService,
};

class RouteRefusal {
 public:
  struct Refusal {
    RefusalKind kind;
    std::string detail;  // the HTTP layer's or the JSON reader's text
  };

  static RouteRefusal single(RefusalKind kind, std::string detail = {});

  // Combines the refusal of a later route with what the earlier routes
  // left.
  static RouteRefusal combine(RouteRefusal later, RouteRefusal carried);

  // The refusal that answers the request (a path mismatch when nothing
  // else was refused).
  Refusal chosen() const;

 private:
  // Non-path refusals in route order; a path mismatch alone leaves it empty.
  std::vector<Refusal> refusals_;
};

int refusal_status(RefusalKind kind);

http::Response refusal_response(const RouteRefusal& refusal);

}  // namespace api
