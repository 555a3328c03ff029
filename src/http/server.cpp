#include "http/server.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <chrono>
#include <cstdint>
#include <utility>

#include "base/use_tuple.h"
#include "http/connection.h"
#include "platform/peer_account.h"
#include "who/account_names.h"
#include "who/peer_lookups.h"
#include "who/socket_count.h"
#include "who/subordinate_id_file.h"

namespace http {

namespace {

using asio::ip::tcp;

// How often the accept loop looks again while the service holds as many
// client sockets as it may: short, as a connection that goes frees a place
// at once, and costless while below the ceiling.
constexpr std::chrono::milliseconds kCeilingPause(5);

// Connections go to the workers' loops in runs of this many, the loops in
// turn. A loop wakes once for whatever its connections have sent since it
// last looked, and every wake is a context switch, often a cross-processor
// one: a few busy connections on each of many loops cost a wake per
// request, while a run of them on one loop is served several requests to
// a wake. Measured with one client thread and 50 connections on 15 loops:
// /ping over HTTP/1.1 at 126,000 requests a second in runs of 32 against
// 69,000 one by one, and HTTP/2 at 730,000 against 490,000 (runs of 50,
// every connection on one loop, gave HTTP/2 no second processor). Only
// while the service holds fewer sockets than runs for every loop: beyond
// that the loops have work enough, and connections go to them one by one,
// so that a flood's work (each newcomer's first request, the closes of the
// connections evicted for it) is spread at once and the accept queue
// drains as fast as before (in runs, a flood at the shipped bound filled
// the kernel's queue now and then, and a victim's connect waited for its
// SYN to be sent again, a second later).
constexpr std::uint64_t kConnectionsPerLoopRun = 32;

// The loop for the `accepted`th connection while `held` client sockets are
// open (above).
std::size_t loop_for(std::uint64_t accepted, std::size_t held, std::size_t loops) {
  const bool light = held < kConnectionsPerLoopRun * loops;
  return static_cast<std::size_t>((light ? accepted / kConnectionsPerLoopRun : accepted) % loops);
}

// Serves a connection once its client's account has a name (or has waited
// long enough for one, account_names.h); an owner that was not found makes
// the connection an account of its own.
asio::awaitable<void> serve_client(tcp::socket socket, who::SocketCount::Ticket ticket,
                                   platform::Result<platform::PeerOwner> owner,
                                   std::uint64_t connection,
                                   std::chrono::steady_clock::time_point arrived,
                                   std::shared_ptr<who::AccountNames> names,
                                   std::shared_ptr<const RequestHandler> handler,
                                   std::shared_ptr<ConnectionTable> connections) {
  // Not a conditional expression: GCC 12 destroys the temporaries of a
  // co_await inside one wrongly.
  who::ClientIdentity client = who::anonymous_client(connection);
  if (owner) client = co_await names->identify(std::move(owner.value()), connection);
  co_await serve_connection(std::move(socket), std::move(handler), std::move(connections),
                            std::move(client), arrived, std::move(ticket));
}

}  // namespace

asio::awaitable<void> accept_connections(platform::NativeSocket listener, ServerPools pools,
                                         std::shared_ptr<const RequestHandler> handler,
                                         std::shared_ptr<ConnectionTable> connections,
                                         ServerSettings settings) {
  // Who is at the other end of each connection: asked of the system once
  // per connection, at once here or in batches on a strand of the lookup
  // pool, whichever costs the system less (peer_lookups.h); the account's
  // name may take the user database long, so the connection learns it on
  // its own executor, from lookups on another strand.
  auto names_strand = asio::make_strand(pools.lookups);
  auto names = std::make_shared<who::AccountNames>(
      names_strand,
      std::make_shared<who::SubordinateIdFile>(names_strand, settings.subordinate_id_file));
  auto lookups = who::PeerLookups::create(
      asio::make_strand(pools.lookups),
      [names, handler, connections](tcp::socket socket, who::SocketCount::Ticket ticket,
                                    platform::Result<platform::PeerOwner> owner,
                                    std::uint64_t connection) {
        // Handed over in the order accepted: the moment stamps each
        // connection's place among the idle ones, whichever worker's loop
        // gets to it first.
        const auto arrived = std::chrono::steady_clock::now();
        auto connection_executor = socket.get_executor();
        // The connection's coroutine is made on its own worker, not here:
        // what a thread allocates comes from that thread's heap, and the
        // accept thread's also keeps the socket states the event loop never
        // gives back. Connections made here would be interleaved with those
        // states, and the pages a flood took would stay pinned after it.
        asio::post(connection_executor, [socket = std::move(socket), ticket = std::move(ticket),
                                         owner = std::move(owner), connection, arrived, names,
                                         handler, connections]() mutable {
          auto executor = socket.get_executor();
          asio::co_spawn(
              executor,
              serve_client(std::move(socket), std::move(ticket), std::move(owner), connection,
                           arrived, std::move(names), std::move(handler), std::move(connections)),
              asio::detached);
        });
      });
  // Connections past their deadline are closed from one sweep.
  asio::co_spawn(pools.connections.front(), sweep_deadlines(connections), asio::detached);
  std::uint64_t accepted_count = 0;
  who::SocketCount sockets;

  asio::steady_timer backoff(co_await asio::this_coro::executor);
  for (;;) {
    // At the ceiling, the next client waits in the backlog until a
    // connection has gone (socket_count.h): never so many sockets that the
    // service's own work finds no descriptor.
    if (settings.max_open_sockets != 0 && sockets.held() >= settings.max_open_sockets) {
      backoff.expires_after(kCeilingPause);
      co_await backoff.async_wait(base::use_tuple);
      continue;
    }
    platform::Result<platform::NativeSocket> accepted = platform::accept_connection(listener);
    if (!accepted) {
      if (platform::is_client_accept_error(accepted.error())) continue;
      // Out of descriptors or memory, most likely: give the system a
      // moment instead of spinning; pending clients wait in the backlog.
      backoff.expires_after(settings.accept_backoff);
      co_await backoff.async_wait(base::use_tuple);
      continue;
    }
    // Each connection lives on one worker's loop (loop_for).
    tcp::socket socket(
        pools.connections[loop_for(accepted_count, sockets.held(), pools.connections.size())]);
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
    lookups->submit(std::move(socket), sockets.take(), ++accepted_count);
  }
}

}  // namespace http
