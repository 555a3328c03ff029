// Serving one accepted connection: HTTP/1.x, switching to HTTP/2 when the
// connection opens with the HTTP/2 preface (prior knowledge, no upgrade).
//
// A connection is one coroutine that owns its socket and parser state. It
// must run on a serialising executor (one thread's loop, or a strand): HTTP/2 streams of
// the connection run as further coroutines on the same executor, so the
// parser state is never touched from two threads at once. Its
// ConnectionWatch closes it when it idles or stalls too long
// (connection_table.h), never while a handler works for it.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "http/connection_table.h"
#include "http/request_handler.h"
#include "who/client_identity.h"
#include "who/socket_count.h"

namespace http {

// Registers the connection with `connections` (which may close it to make
// room, or refuse it when there is none) and serves it; every request on
// it is `client`'s. It has been idle since `arrived`, the moment the
// service took it in: connections served by different threads are placed
// in the table in no set order, and the idlest is the one that came first.
// `ticket` counts the socket until the connection is gone, which may be
// after this returns: an idle connection waits for its next request with
// no coroutine. The connection itself is http1_driver.h's, which hands it
// to http2_driver.h's after the HTTP/2 preface.
asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket,
                                       std::shared_ptr<const RequestHandler> handler,
                                       std::shared_ptr<ConnectionTable> connections,
                                       who::ClientIdentity client,
                                       std::chrono::steady_clock::time_point arrived,
                                       who::SocketCount::Ticket ticket);

}  // namespace http
