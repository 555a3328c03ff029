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

#include "platform/fail_fast.h"
#include "platform/listener.h"
#include "service/hub/connection.h"
#include "service/hub/route_handlers.h"

namespace hub {

namespace {

using asio::ip::tcp;

constexpr auto kAcceptBackoff = std::chrono::seconds(1);

[[noreturn]] void fail_to_listen(platform::OsError error) {
  platform::fail_fast("error binding to 127.0.0.1:" + std::to_string(kControlPort) +
                      ": error creating server listener: " + platform::system_error_text(error));
}

// Accept errors a client caused: retried at once.
bool is_connection_error(const asio::error_code& error) {
  return error == asio::error::connection_aborted || error == asio::error::connection_reset ||
         error == asio::error::connection_refused;
}

}  // namespace

asio::awaitable<void> serve_control_api(ControlApiExecutors executors) {
  auto routes = std::make_shared<const RouteTable>(
      make_route_handlers(the_hub(), RoutePools{executors.hashing, executors.blocking}));

  platform::ensure_socket_library();
  platform::Result<platform::NativeSocket> listener =
      platform::open_loopback_listener(kControlPort, kListenBacklog);
  if (!listener) fail_to_listen(listener.error());

  auto executor = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(executor);
  asio::error_code error;
  acceptor.assign(tcp::v4(), listener.value(), error);
  if (!error) acceptor.local_endpoint(error);
  if (error) fail_to_listen(platform::OsError{static_cast<std::uint32_t>(error.value())});

  asio::steady_timer backoff(executor);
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
    asio::error_code address_error;
    socket.local_endpoint(address_error);
    if (address_error) {
      socket.close(ignored);
      co_return;
    }
    auto connection_executor = socket.get_executor();
    asio::co_spawn(connection_executor, serve_connection(std::move(socket), routes),
                   asio::detached);
  }
}

}  // namespace hub
