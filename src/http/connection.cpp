// serve_connection: the HTTP/1 connection (http1_driver.h), built for the
// service's TCP sockets, and with it the HTTP/2 connection (http2_driver.h)
// it hands them over to after the HTTP/2 preface. Both templates are built
// here, once, and nowhere else for these sockets.

#include "http/connection.h"

#include "http/http1_driver.h"

namespace http {

asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket,
                                       std::shared_ptr<const RequestHandler> handler,
                                       std::shared_ptr<ConnectionTable> connections,
                                       who::ClientIdentity client,
                                       std::chrono::steady_clock::time_point arrived,
                                       who::SocketCount::Ticket ticket) {
  return http1_driver::serve(std::move(socket), std::move(handler), std::move(connections),
                             std::move(client), arrived, std::move(ticket));
}

}  // namespace http
