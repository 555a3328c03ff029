// What one connection may hold of the service: time and a place among the
// open connections.
//
// A ConnectionWatch belongs to one connection and is driven from that
// connection's executor. The connection tells it what it is doing, and the
// table closes it when it takes too long:
//   idle()     waiting for a request: closed after 60 s;
//   head()     a request head has begun (its first byte, or the end of the
//              previous request when the next is already on its way): the
//              head must be complete within 30 s of that moment;
//   body()     reading a request body: closed after 30 s without a byte
//              (re-armed by each call);
//   writing()  writing a response: closed when it takes over 60 s;
//   busy()     a handler works for the request (hashing, launching,
//              waiting for a child): never closed, whatever it takes.
// Each state only stores its deadline: a request changes state several
// times, and a timer re-armed for each change cost more than the rest of
// the request. sweep_deadlines() looks over the table a few times per
// shortest timeout and closes the connections past their deadline (at most
// that period late, never early).
//
// The table also keeps the budget of the bytes that the connections'
// request bodies hold while they arrive (body_budget.h), by the same owners.
//
// The ConnectionTable knows every open connection and whose it is (the
// client's account; clients whose account is unknown count as one). Its
// capacity comes from the descriptor limit, and no account may take it all
// (ConnectionShares):
//   - an account holds at most `per_account` connections;
//   - the last `reserve` places go only to accounts that hold none, so a
//     fresh client of another account (a /ping) always finds room, however
//     many connections one account keeps open;
//   - when a newcomer finds no place it may take, the connection of its
//     own account that has been idle (or stuck reading or writing) the
//     longest is closed to make room. Another account's connection is never
//     closed for it, and busy connections never are: with none of its own
//     to close, the newcomer is turned away.
//
// Thread safety: the table is shared by the accept loop and every
// connection (one mutex); a watch's state is read by the table from other
// threads (atomics) but changed only on its connection's executor.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/mutex.h"
#include "http/body_budget.h"
#include "who/client_identity.h"

namespace http {

// How long a connection may spend in each state (see above).
struct ConnectionTimeouts {
  std::chrono::steady_clock::duration idle = std::chrono::seconds(60);
  std::chrono::steady_clock::duration head = std::chrono::seconds(30);
  std::chrono::steady_clock::duration body_stall = std::chrono::seconds(30);
  std::chrono::steady_clock::duration write = std::chrono::seconds(60);
};

// How the table's places are shared among accounts (see above).
struct ConnectionShares {
  std::size_t capacity = 0;     // connections in all
  std::size_t reserve = 0;      // of those, the places for accounts holding none
  std::size_t per_account = 0;  // the most one account holds at once
};

// The shares of a table of `capacity` places: a sixteenth of it (at least
// 8, at most half) in reserve, and for each account a quarter of the rest
// (at least 16, at most all of the rest), so that four accounts must join
// to fill the places outside the reserve.
ConnectionShares connection_shares(std::size_t capacity);

class ConnectionTable;
struct ConnectionHolding;
struct ConnectionPlace;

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
  // When it is to be closed unless its state changes first (steady clock
  // ticks); kNoDeadline while busy.
  std::int64_t deadline() const { return deadline_.load(); }
  static constexpr std::int64_t kNoDeadline = INT64_MAX;

  // Closes the connection from any thread (on its executor).
  void close_soon();
  // The budget of the bytes of bodies being received, shared by every
  // connection in the table.
  BodyBudget& bodies() const;
  // The connection is carried on by another object (HTTP/1 turning into
  // HTTP/2), which `close` now ends.
  void hand_over(std::function<void()> close) { close_ = std::move(close); }
  // The object that carries the connection is going: a close that comes
  // later finds nothing to close. (Whoever chose this connection to make
  // room may hold the watch a moment longer than the connection lives.)
  // Called on the connection's executor, as every close runs.
  void connection_gone() { close_ = nullptr; }

 private:
  friend class ConnectionTable;
  void set_state(State state, std::int64_t since, std::int64_t deadline) noexcept;
  void set_state(State state, std::chrono::steady_clock::duration limit) noexcept;
  // Closes the connection, on its executor, if its deadline is still at or
  // before `now` there (it may have moved on since the sweep looked).
  void close_if_expired(std::int64_t now);
  void close_now();

  ConnectionTable& table_;
  asio::any_io_executor executor_;
  std::function<void()> close_;
  std::atomic<State> state_{State::kIdle};
  std::atomic<std::int64_t> since_{0};
  std::atomic<std::int64_t> deadline_{kNoDeadline};
  // Moves the watch within its owner's lines for its new state (below).
  void take_place(State state) noexcept;

  // In the table: whose (its owner's holding, set once when placed), which
  // of the holding's lines it stands in and where (guarded by the holding's
  // mutex), and whether it was chosen to make room and is on its way out
  // (guarded by the table's mutex; it then no longer counts against any
  // share).
  enum class Line { kNone, kReady, kBusy, kLeaving };
  std::string owner_;
  std::shared_ptr<ConnectionHolding> holding_;
  Line line_ = Line::kNone;
  std::list<ConnectionPlace>::iterator place_;
  bool evicted_ = false;
};

// One owner's connections, in three lines, so that choosing which of them
// makes room takes the front of one line and never walks them:
//   ready    every connection not at work and not on its way out, idlest
//            first: a watch goes to the back whenever its state changes,
//            so the front is the one whose state changed longest ago;
//   busy     at work (never chosen);
//   leaving  chosen to make room, not yet gone.
// A watch moves between them by splicing its own node: no allocation, no
// walk. The counts are the table's (guarded by its mutex).
// A node stays in a line until its watch's removal takes it out, so the
// plain pointer is good while the holding's mutex is held; the weak one
// tells whether the watch may still be held past the lock (a watch whose
// last holder let go is ending, its removal waiting for the lock).
struct ConnectionPlace {
  ConnectionWatch* watch;
  std::weak_ptr<ConnectionWatch> held;
};
struct ConnectionHolding {
  base::Mutex mutex;
  std::list<ConnectionPlace> ready QZ_GUARDED_BY(mutex);
  std::list<ConnectionPlace> busy QZ_GUARDED_BY(mutex);
  std::list<ConnectionPlace> leaving QZ_GUARDED_BY(mutex);
  std::size_t open = 0;     // in the table (the table's mutex)
  std::size_t evicted = 0;  // of those, chosen to make room (the table's mutex)
};

class ConnectionTable {
 public:
  explicit ConnectionTable(std::size_t capacity, ConnectionTimeouts timeouts = {})
      : ConnectionTable(connection_shares(capacity), timeouts) {}
  ConnectionTable(ConnectionShares shares, ConnectionTimeouts timeouts)
      : shares_(shares), timeouts_(timeouts) {}

  // Registers a new connection of `owner` (its client's account key, one
  // for every client whose account is unknown), idle since
  // `arrived`, first closing the owner's own idlest connection when it may
  // not take another place (see above). Null when it may not and has no
  // idle connection to give up: the newcomer is turned away.
  std::shared_ptr<ConnectionWatch> add(
      const std::string& owner, asio::any_io_executor executor, std::function<void()> close,
      std::chrono::steady_clock::time_point arrived = std::chrono::steady_clock::now());

  // Closes every connection past its deadline at `now` (see above); the
  // number asked to close.
  std::size_t close_expired(std::chrono::steady_clock::time_point now);
  // How often close_expired runs: a sixteenth of the shortest timeout, from
  // 1 ms to 1 s.
  std::chrono::steady_clock::duration sweep_period() const;

  // Whether the memory of connections that have gone is worth giving back
  // now: a burst has ended since the last time this said so (at least
  // kBurst more were open at once than are now; again for each kBurst more
  // that go), or the service has gone quiet (no connection is open, and
  // some came and went since it last said so). The sweep then gives it back.
  bool burst_ended();
  static constexpr std::size_t kBurst = 1024;

  std::size_t capacity() const { return shares_.capacity; }
  const ConnectionShares& shares() const { return shares_; }
  BodyBudget& bodies() { return bodies_; }

 private:
  friend class ConnectionWatch;
  void remove(ConnectionWatch& watch);

  const ConnectionShares shares_;
  const ConnectionTimeouts timeouts_;
  BodyBudget bodies_;
  // Taken before a holding's mutex, never after.
  base::Mutex mutex_;
  // By owner; an owner without connections has no entry.
  std::unordered_map<std::string, std::shared_ptr<ConnectionHolding>> owners_ QZ_GUARDED_BY(mutex_);
  std::size_t open_ QZ_GUARDED_BY(mutex_) = 0;     // connections in the table
  std::size_t leaving_ QZ_GUARDED_BY(mutex_) = 0;  // of those, asked to close, not yet gone
  std::size_t peak_ QZ_GUARDED_BY(mutex_) = 0;     // the most open since the last burst ended
  bool came_since_release_ QZ_GUARDED_BY(mutex_) = false;  // since burst_ended() said so
};

// Runs `table`'s close_expired every sweep_period() until the table is
// gone (or the coroutine's executor stops).
asio::awaitable<void> sweep_deadlines(std::weak_ptr<ConnectionTable> table);

// The capacity for a descriptor limit: room for the connections, with some
// left for the service's other descriptors (files it hashes, children's
// pipes, its own). At least a few dozen, at most kMaxConnections.
std::size_t connection_capacity(std::uint64_t descriptor_limit);

// The most client sockets the accept loop lets the service hold at once
// (who/socket_count.h): the table's places, and room beyond them for the
// newcomers that are still being looked up or turned away, yet far enough
// below `descriptor_limit` that the service's own descriptors (the
// `own_descriptors` it holds for good, and room for its work) are always
// there.
std::size_t open_socket_ceiling(std::uint64_t descriptor_limit, std::uint64_t own_descriptors);

inline constexpr std::size_t kMaxConnections = 16384;

}  // namespace http
