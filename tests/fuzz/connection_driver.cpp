#include "connection_driver.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "api/control_api.h"
#include "api/route_table.h"
#include "http/connection.h"
#include "http/connection_table.h"
#include "http/memory_socket.h"

namespace fuzz {

namespace {

constexpr std::size_t kScriptBytes = 4;

// Far beyond any run: the driver closes a stalled connection itself.
constexpr auto kFarAway = std::chrono::hours(24);
const hub::ConnectionTimeouts kNoTimeouts{kFarAway, kFarAway, kFarAway, kFarAway};

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "connection driver: %s\n", what);
  std::abort();
}

// The handlers' replies have the sizes of the real ones. Start and stop
// leave and re-enter the connection's executor, as the real ones do on
// their pools, so a connection's other streams go on meanwhile.
asio::awaitable<hub::TextReply> ping(hub::ClientIdentity) {
  co_return hub::TextReply{std::string(64, 'a'), {}};
}

asio::awaitable<hub::TextReply> start(hub::StartParams, hub::ClientIdentity) {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_return hub::TextReply{"the program was not started: a harmless handler", {}};
}

asio::awaitable<hub::TextReply> stop(hub::ClientIdentity) {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_return hub::TextReply{};
}

// Longer than an HTTP/2 frame and than a client's initial window, so that
// its response is split and waits for window.
asio::awaitable<hub::TextReply> logs(hub::ClientIdentity) {
  std::string lines;
  for (int i = 0; i < 100; ++i) lines += "line " + std::string(190, 'x') + "\n\n";
  co_return hub::TextReply{std::move(lines), "text/plain"};
}

hub::RouteHandlers harmless_handlers() {
  hub::RouteHandlers handlers;
  handlers.ping = ping;
  handlers.start = start;
  handlers.stop = stop;
  handlers.logs = logs;
  return handlers;
}

hub::MemorySocket::Peer read_script(const std::uint8_t* data, std::size_t size) {
  std::uint8_t script[kScriptBytes] = {};
  std::size_t script_size = size < kScriptBytes ? size : kScriptBytes;
  for (std::size_t i = 0; i < script_size; ++i) script[i] = data[i];

  hub::MemorySocket::Peer peer;
  peer.silent_at_end = (script[0] & 0x01) != 0;
  const unsigned write_class = (script[0] >> 1) & 0x07;
  if (write_class != 0) peer.write_limit = std::size_t{1} << (2 * (write_class - 1));
  if ((script[0] & 0x10) != 0) peer.reads_at_most = std::size_t{script[3]} * 64;

  const std::string sent(reinterpret_cast<const char*>(data) + script_size, size - script_size);
  std::string_view left = sent;
  for (std::size_t i = 0; !left.empty(); ++i) {
    const std::size_t cut = script[1 + i % 2];
    const std::size_t take = cut == 0 || cut > left.size() ? left.size() : cut;
    peer.sends.emplace_back(left.substr(0, take));
    left.remove_prefix(take);
  }
  return peer;
}

// Runs `context` until nothing is left to do. When all that is left waits
// (for a silent peer, or on timers), the service would close the connection
// once its time ran out; the driver closes it at once, the same way: a
// newcomer takes its place in a table of one, which closes the idlest
// connection that is not at work (connection_table.h).
// The client of the fuzzed connection, whose account is unknown; the
// newcomer below is of the same owner, so that it takes that connection's
// place.
const hub::ClientIdentity kClient = hub::anonymous_client(1);

void run_to_end(asio::io_context& context, hub::ConnectionTable& connections) {
  std::shared_ptr<hub::ConnectionWatch> newcomer;
  for (;;) {
    // poll() stops the context once it has no work left.
    context.restart();
    if (context.poll() > 0) continue;
    if (context.stopped()) return;
    if (newcomer) fail("work is left waiting after the connection was closed");
    newcomer = connections.add(hub::connection_owner(kClient), context.get_executor(), [] {});
    if (!newcomer) fail("the connection waits for nothing while it is at work");
  }
}

}  // namespace

void serve_input(const std::uint8_t* data, std::size_t size) {
  asio::io_context context;
  auto connections = std::make_shared<hub::ConnectionTable>(1, kNoTimeouts);
  auto routes = std::make_shared<const hub::ControlApi>(hub::RouteTable(harmless_handlers()));
  hub::MemorySocket socket(context.get_executor(), read_script(data, size));

  bool finished = false;
  std::exception_ptr failure;
  asio::co_spawn(context, hub::serve_connection(std::move(socket), routes, connections, kClient),
                 [&finished, &failure](std::exception_ptr thrown) {
                   finished = true;
                   failure = thrown;
                 });
  run_to_end(context, *connections);
  if (!finished) fail("the connection was left unfinished with nothing to do");
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "connection driver: exception: %s\n", error.what());
    } catch (...) {
    }
    fail("an exception left the connection");
  }
}

}  // namespace fuzz
