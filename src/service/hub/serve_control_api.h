// serve_control_api: the Control API on 127.0.0.1:47890.
//
// Builds the route table, opens the listener and accepts for the rest of
// the process's life; each connection becomes a coroutine of its own on the
// connection executor. A listener that cannot be opened ends the process
// with the "error binding to" diagnostic. Returns only when the accept loop
// has to stop (the local address of an accepted socket cannot be read).
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstdint>

namespace hub {

inline constexpr std::uint16_t kControlPort = 47890;
inline constexpr int kListenBacklog = 128;

struct ControlApiExecutors {
  // The worker pool that runs connections and their streams.
  asio::any_io_executor connections;
  // A few threads that hash the files clients name: they bound how many
  // files are read at once, and starts beyond that wait their turn.
  asio::any_io_executor hashing;
  // A separate pool for other work that blocks: launching a child, waiting
  // for one to end. Keeps the connection threads free for other requests,
  // and never waits behind hashing.
  asio::any_io_executor blocking;
};

asio::awaitable<void> serve_control_api(ControlApiExecutors executors);

}  // namespace hub
