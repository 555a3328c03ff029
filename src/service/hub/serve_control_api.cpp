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
#include "platform/peer_account.h"
#include "service/hub/account_names.h"
#include "service/hub/allowed_digest.h"
#include "service/hub/connection.h"
#include "service/hub/handlers.h"
#include "service/hub/hashing_queue.h"
#include "service/hub/peer_lookups.h"
#include "service/hub/route_handlers.h"

namespace hub {

namespace {

using asio::ip::tcp;

constexpr auto kAcceptBackoff = std::chrono::seconds(1);

// Serves a connection once its client's account has a name (or has waited
// long enough for one, account_names.h); an owner that was not found makes
// the connection an account of its own.
asio::awaitable<void> serve_client(tcp::socket socket, platform::Result<platform::PeerOwner> owner,
                                   std::uint64_t connection, std::shared_ptr<AccountNames> names,
                                   std::shared_ptr<const RouteTable> routes,
                                   std::shared_ptr<ConnectionTable> connections) {
  // Not a conditional expression: GCC 12 destroys the temporaries of a
  // co_await inside one wrongly.
  ClientIdentity client = anonymous_client(connection);
  if (owner) client = co_await names->identify(std::move(owner.value()), connection);
  co_await serve_connection(std::move(socket), std::move(routes), std::move(connections),
                            std::move(client));
}

}  // namespace

platform::Result<platform::NativeSocket> open_control_listener() {
  platform::ensure_socket_library();
  platform::Result<platform::NativeSocket> listener =
      platform::open_loopback_listener(kControlPort, kListenBacklog);
  if (!listener) {
    the_hub().events.error(
        "error binding to 127.0.0.1:" + std::to_string(kControlPort) +
        ": error creating server listener: " + platform::system_error_text(listener.error()));
  }
  return listener;
}

asio::awaitable<void> serve_control_api(ControlApiExecutors executors,
                                        platform::NativeSocket listener) {
  HashingOptions hashing;
  hashing.time_bound = std::chrono::seconds(kHashingSeconds);
  hashing.max_bytes = kMaxHashedBytes;
  hashing.permitted_digest = AllowedDigest;
  if (TestServiceHooks) {
    // The test service's stand-in for a file on a hung mount, whose read
    // never returns: any file whose name begins with this.
    hashing.read_never_returns = [](std::string_view path) {
      const std::size_t slash = path.find_last_of("/\\");
      const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
      return name.rfind("qz-read-never-returns", 0) == 0;
    };
  }
  auto routes = std::make_shared<const RouteTable>(make_route_handlers(
      the_hub(),
      RoutePools{HashingQueue::create(std::move(hashing)), executors.blocking, executors.capture}));
  // Every connection is a descriptor: as many as the system allows, some
  // kept back for the rest of the service's work.
  auto connections =
      std::make_shared<ConnectionTable>(connection_capacity(platform::raise_descriptor_limit()));
  the_hub().events.info(
      "qzHelperService " QZ_VERSION " listening on 127.0.0.1:" + std::to_string(kControlPort) +
          " for up to " + std::to_string(connections->capacity()) + " connections, " +
          std::to_string(connections->shares().per_account) +
          " for any one account; the permitted program has the SHA-256 digest " +
          std::string(AllowedDigest),
      {{kFieldAllowedDigest, std::string(AllowedDigest)}});

  // Who is at the other end of each connection: asked of the system once
  // per connection, in batches on a strand of the blocking pool
  // (peer_lookups.h); the account's name may take the user database long,
  // so the connection learns it on its own executor, from lookups on
  // another strand of that pool.
  auto names = std::make_shared<AccountNames>(asio::make_strand(executors.blocking));
  auto lookups = PeerLookups::create(
      asio::make_strand(executors.blocking),
      [names, routes, connections](tcp::socket socket, platform::Result<platform::PeerOwner> owner,
                                   std::uint64_t connection) {
        auto connection_executor = socket.get_executor();
        asio::co_spawn(connection_executor,
                       serve_client(std::move(socket), std::move(owner), connection, names, routes,
                                    connections),
                       asio::detached);
      });
  std::uint64_t accepted_count = 0;

  // The accept loop has this thread to itself: it blocks in each accept
  // (platform/listener.h tells why) and hands the connection to the pool.
  asio::steady_timer backoff(co_await asio::this_coro::executor);
  for (;;) {
    platform::Result<platform::NativeSocket> accepted = platform::accept_connection(listener);
    if (!accepted) {
      if (platform::is_client_accept_error(accepted.error())) continue;
      // Out of descriptors or memory, most likely: give the system a
      // moment instead of spinning; pending clients wait in the backlog.
      backoff.expires_after(kAcceptBackoff);
      co_await backoff.async_wait(use_tuple);
      continue;
    }
    tcp::socket socket(asio::make_strand(executors.connections));
    asio::error_code error;
    socket.assign(tcp::v4(), accepted.value(), error);
    if (error) {
      platform::close_socket(accepted.value());
      continue;
    }
    asio::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // A client that reset its connection at once leaves a socket whose
    // address can no longer be read: that one socket goes, and the
    // listener goes on serving everyone else.
    socket.local_endpoint(error);
    if (error) {
      socket.close(ignored);
      continue;
    }
    lookups->submit(std::move(socket), ++accepted_count);
  }
}

}  // namespace hub
