// Keeps web pages away from the Control API.
//
// Any page a local user visits could otherwise make the service launch the
// permitted program (a POST needs no Content-Type to pass), stop it with a
// form post, or read the captured lines through DNS rebinding. Browsers
// mark such requests: they send Origin on cross-site posts and fetches, and
// a rebound page's requests name the attacker's host. Native clients send
// neither, so they are not affected. Runs before routing. Pure.
#pragma once

#include <optional>

#include "http/http_message.h"

namespace api {

// A 403 response when the request carries an Origin header, or when any
// authority it names (a Host field, an HTTP/2 :authority, the authority of
// an absolute-form target) is other than 127.0.0.1, localhost or [::1]
// (any port); nothing otherwise.
std::optional<http::Response> refuse_browser_request(const http::RequestHead& head);

}  // namespace api
