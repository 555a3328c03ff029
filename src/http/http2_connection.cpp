// The HTTP/2 connection (http2_driver.h), built for the service's TCP
// sockets; the HTTP/1 connection hands them over to it.

#include "http/http2_driver.h"

namespace http::http2_driver {

template asio::awaitable<void> serve(asio::ip::tcp::socket socket,
                                     std::shared_ptr<const RequestHandler> handler,
                                     std::string received, std::shared_ptr<ConnectionWatch> watch,
                                     who::ClientIdentity client);

}  // namespace http::http2_driver
