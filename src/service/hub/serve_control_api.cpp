#include "service/hub/serve_control_api.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include "service/hub/use_tuple.h"

#include "platform/descriptor_limit.h"
#include "platform/listener.h"
#include "service/hub/allowed_digest.h"
#include "service/hub/connection.h"
#include "service/hub/route_handlers.h"

namespace hub {

namespace {

using asio::ip::tcp;

constexpr auto kAcceptBackoff = std::chrono::seconds(1);

// Accept errors a client caused: retried at once.
bool is_connection_error(const asio::error_code& error) {
  return error == asio::error::connection_aborted || error == asio::error::connection_reset ||
         error == asio::error::connection_refused;
}

}  // namespace

platform::Result<tcp::acceptor> open_control_listener(const asio::any_io_executor& executor) {
  platform::ensure_socket_library();
  platform::Result<platform::NativeSocket> listener =
      platform::open_loopback_listener(kControlPort, kListenBacklog);
  platform::OsError failure;
  if (listener) {
    tcp::acceptor acceptor(executor);
    asio::error_code error;
    acceptor.assign(tcp::v4(), listener.value(), error);
    if (!error) acceptor.local_endpoint(error);
    if (!error) return acceptor;
    failure = platform::OsError{static_cast<std::uint32_t>(error.value())};
  } else {
    failure = listener.error();
  }
  the_hub().events.error(
      "error binding to 127.0.0.1:" + std::to_string(kControlPort) +
      ": error creating server listener: " + platform::system_error_text(failure));
  return failure;
}

asio::awaitable<void> serve_control_api(ControlApiExecutors executors, tcp::acceptor acceptor) {
  auto routes = std::make_shared<const RouteTable>(
      make_route_handlers(the_hub(), RoutePools{executors.hashing, executors.blocking}));
  // Every connection is a descriptor: as many as the system allows, some
  // kept back for the rest of the service's work.
  auto connections =
      std::make_shared<ConnectionTable>(connection_capacity(platform::raise_descriptor_limit()));
  the_hub().events.info(
      "qzHelperService " QZ_VERSION " listening on 127.0.0.1:" + std::to_string(kControlPort) +
      " for up to " + std::to_string(connections->capacity()) +
      " connections; the permitted program has the SHA-256 digest " + std::string(AllowedDigest));

  asio::steady_timer backoff(acceptor.get_executor());
  for (;;) {
    auto [accept_error, socket] =
        co_await acceptor.async_accept(asio::make_strand(executors.connections), use_tuple);
    if (accept_error) {
      if (is_connection_error(accept_error)) continue;
      // Out of descriptors or memory, most likely: give the system a
      // moment instead of spinning; pending clients wait in the backlog.
      backoff.expires_after(kAcceptBackoff);
      co_await backoff.async_wait(use_tuple);
      continue;
    }
    platform::keep_from_children(socket.native_handle());
    asio::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // A client that reset its connection at once leaves a socket whose
    // address can no longer be read: that one socket goes, and the
    // listener goes on serving everyone else.
    asio::error_code address_error;
    socket.local_endpoint(address_error);
    if (address_error) {
      socket.close(ignored);
      continue;
    }
    auto connection_executor = socket.get_executor();
    asio::co_spawn(connection_executor, serve_connection(std::move(socket), routes, connections),
                   asio::detached);
  }
}

}  // namespace hub
