// What one connection may hold of the service: time and a place among the
// open connections.
//
// A ConnectionWatch belongs to one connection and is driven from that
// connection's executor (its strand). The connection tells it what it is
// doing, and the watch closes it when it takes too long:
//   idle()     waiting for a request: closed after 60 s;
//   head()     a request head has begun (its first byte, or the end of the
//              previous request when the next is already on its way): the
//              head must be complete within 30 s of that moment;
//   body()     reading a request body: closed after 30 s without a byte
//              (re-armed by each call);
//   writing()  writing a response: closed when it takes over 60 s;
//   busy()     a handler works for the request (hashing, launching,
//              waiting for a child): never closed, whatever it takes.
//
// The ConnectionTable knows every open connection. Its capacity comes from
// the descriptor limit; when it is full, the connection that has been
// idle (or stuck reading or writing) the longest is closed to make room, so
// a new client is always served. Busy connections are never chosen; when
// every connection is busy the newcomer is turned away instead.
//
// Thread safety: the table is shared by the accept loop and every
// connection (one mutex); a watch's state is read by the table from other
// threads (atomics) but changed only on its connection's executor.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

namespace hub {

// How long a connection may spend in each state (see above).
struct ConnectionTimeouts {
  std::chrono::steady_clock::duration idle = std::chrono::seconds(60);
  std::chrono::steady_clock::duration head = std::chrono::seconds(30);
  std::chrono::steady_clock::duration body_stall = std::chrono::seconds(30);
  std::chrono::steady_clock::duration write = std::chrono::seconds(60);
};

class ConnectionTable;

class ConnectionWatch : public std::enable_shared_from_this<ConnectionWatch> {
 public:
  enum class State { kIdle, kHead, kBody, kWriting, kBusy };

  // `close` ends the connection (closes its socket); it runs on `executor`.
  ConnectionWatch(ConnectionTable& table, asio::any_io_executor executor,
                  std::function<void()> close);
  ~ConnectionWatch();
  ConnectionWatch(const ConnectionWatch&) = delete;
  ConnectionWatch& operator=(const ConnectionWatch&) = delete;

  void idle() noexcept;
  void head() noexcept;
  void body() noexcept;
  void writing() noexcept;
  void busy() noexcept;

  State state() const { return state_.load(); }
  // How long writing a response may take (the limit of writing()), for a
  // connection that times its responses itself (HTTP/2, one per stream).
  std::chrono::steady_clock::duration write_limit() const;
  // When the connection last changed state (steady clock ticks).
  std::int64_t since() const { return since_.load(); }

  // Closes the connection from any thread (on its executor).
  void close_soon();
  // The connection is carried on by another object (HTTP/1 turning into
  // HTTP/2), which `close` now ends.
  void hand_over(std::function<void()> close) { close_ = std::move(close); }

 private:
  friend class ConnectionTable;
  void arm(State state, std::chrono::steady_clock::duration limit) noexcept;
  void set_state(State state);

  ConnectionTable& table_;
  asio::any_io_executor executor_;
  std::function<void()> close_;
  asio::steady_timer timer_;
  std::atomic<State> state_{State::kIdle};
  std::atomic<std::int64_t> since_{0};
  // In the table (guarded by its mutex): where, and whether it was chosen
  // to make room and is on its way out.
  std::list<std::weak_ptr<ConnectionWatch>>::iterator place_;
  bool evicted_ = false;
};

class ConnectionTable {
 public:
  explicit ConnectionTable(std::size_t capacity, ConnectionTimeouts timeouts = {})
      : capacity_(capacity), timeouts_(timeouts) {}

  // Registers a new connection, making room first when the table is full.
  // Null when there is no room to make: every connection is busy.
  std::shared_ptr<ConnectionWatch> add(asio::any_io_executor executor, std::function<void()> close);

  std::size_t capacity() const { return capacity_; }

 private:
  friend class ConnectionWatch;
  void remove(ConnectionWatch& watch);

  const std::size_t capacity_;
  const ConnectionTimeouts timeouts_;
  std::mutex mutex_;
  std::list<std::weak_ptr<ConnectionWatch>> open_;  // guarded by mutex_
  std::size_t evicted_ = 0;  // asked to close, not yet gone; guarded by mutex_
};

// The capacity for a descriptor limit: room for the connections, with some
// left for the service's other descriptors (files it hashes, children's
// pipes, its own). At least a few dozen, at most kMaxConnections.
std::size_t connection_capacity(std::uint64_t descriptor_limit);

inline constexpr std::size_t kMaxConnections = 16384;

}  // namespace hub
