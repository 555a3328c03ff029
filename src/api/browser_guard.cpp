#include "api/browser_guard.h"

#include <string_view>

#include "api/route_table.h"

namespace api {

namespace {

bool is_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool is_loopback_authority(std::string_view authority) {
  std::string_view host = authority;
  if (!host.empty() && host.front() == '[') {
    std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && !(rest.front() == ':' && is_digits(rest.substr(1)))) return false;
    host = host.substr(0, close + 1);
  } else if (std::size_t colon = host.find(':'); colon != std::string_view::npos) {
    if (!is_digits(host.substr(colon + 1))) return false;
    host = host.substr(0, colon);
  }
  return http::iequals_ascii(host, "127.0.0.1") || http::iequals_ascii(host, "localhost") ||
         http::iequals_ascii(host, "[::1]");
}

http::Response forbidden(std::string text) {
  http::Response response;
  response.status = 403;
  response.headers.push_back({"content-type", std::string(kPlainText)});
  response.body = std::move(text);
  return response;
}

}  // namespace

std::optional<http::Response> refuse_browser_request(const http::RequestHead& head) {
  if (head.find_header("origin") != nullptr) {
    return forbidden(
        "Requests from web pages are not accepted (the request carries an Origin header)");
  }
  // Every authority the request names is checked, not just the one a
  // given layer would go by: an absolute-form target takes the place of
  // Host, and :authority that of an HTTP/2 host field, so a local name in
  // one must not let a foreign name in the other through.
  bool local = !head.authority || is_loopback_authority(*head.authority);
  for (const http::HeaderField& field : head.headers) {
    if (http::iequals_ascii(field.name, "host"))
      local = local && is_loopback_authority(field.value);
  }
  if (std::optional<std::string_view> authority = target_authority(head.target)) {
    local = local && is_loopback_authority(*authority);
  }
  if (!local) return forbidden("Requests must address 127.0.0.1, localhost or [::1]");
  return std::nullopt;
}

}  // namespace api
