// Serving one accepted connection: HTTP/1.x, switching to HTTP/2 when the
// connection opens with the HTTP/2 preface (prior knowledge, no upgrade).
//
// A connection is one coroutine that owns its socket and parser state. It
// must run on a strand (or another serialising executor): HTTP/2 streams of
// the connection run as further coroutines on the same executor, so the
// parser state is never touched from two threads at once. Its
// ConnectionWatch closes it when it idles or stalls too long
// (connection_table.h), never while a handler works for it.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <memory>
#include <string>

#include "http/connection_table.h"
#include "http/memory_socket.h"
#include "http/request_handler.h"
#include "hub/client_identity.h"

namespace hub {

// Registers the connection with `connections` (which may close it to make
// room, or refuse it when there is none) and serves it; every request on
// it is `client`'s. The same code serves the service's TCP sockets and
// MemorySocket, which drives it without a network (memory_socket.h).
asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket,
                                       std::shared_ptr<const RequestHandler> handler,
                                       std::shared_ptr<ConnectionTable> connections,
                                       ClientIdentity client);
asio::awaitable<void> serve_connection(MemorySocket socket,
                                       std::shared_ptr<const RequestHandler> handler,
                                       std::shared_ptr<ConnectionTable> connections,
                                       ClientIdentity client);

// Continues a connection as HTTP/2; `received` holds the bytes already read,
// the preface among them; `watch` and `client` are the connection's,
// handed over.
asio::awaitable<void> serve_http2(asio::ip::tcp::socket socket,
                                  std::shared_ptr<const RequestHandler> handler,
                                  std::string received, std::shared_ptr<ConnectionWatch> watch,
                                  ClientIdentity client);
asio::awaitable<void> serve_http2(MemorySocket socket,
                                  std::shared_ptr<const RequestHandler> handler,
                                  std::string received, std::shared_ptr<ConnectionWatch> watch,
                                  ClientIdentity client);

// The response for one request head whose body, if needed, comes from
// `body`: the browser guard first, then the route table, for `client`.

}  // namespace hub
