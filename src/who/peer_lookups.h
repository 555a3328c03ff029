// PeerLookups: who is at the client's end of each accepted connection,
// found before the connection is served, so that no newcomer ever waits
// behind another client's backlog of lookups.
//
// Where one lookup serves a batch (Windows: a lookup reads the whole TCP
// table, in time that grows with every connection on the machine), the
// accept thread only hands each connection over, so that accepting never
// waits on a lookup and a listener that stopped accepting meanwhile would
// not let its backlog fill. The lookups run one batch at a time on their
// own executor (a strand): each batch takes every connection that arrived
// while the previous one ran, however many, and one pass of the finder
// serves them all, so a newcomer waits at most for the pass under way and
// its own, never behind a backlog in turns.
// Where each connection is a lookup of its own (Linux: one question to the
// kernel by the connection's four-tuple, about 16 µs), it is looked up at
// once on the accepting thread: cheaper than the hop to another thread,
// and no connection ever waits for a lookup but its own.
// Each connection is then handed, with its owner, to `serve`. A lookup
// that fails as a whole (out of memory) closes its connections and the
// lookups go on with the next.
//
// Safe from any thread. Lives in a shared_ptr: a batch keeps it alive.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "base/mutex.h"
#include "platform/listener.h"
#include "platform/peer_account.h"
#include "who/socket_count.h"

namespace who {

class PeerLookups : public std::enable_shared_from_this<PeerLookups> {
 public:
  // The owners of the peers of a batch of connections, in their order.
  using Find = std::function<std::vector<platform::Result<platform::PeerOwner>>(
      std::span<const platform::NativeSocket>)>;
  // Serves a connection, numbered in the order accepted, whose owner was
  // looked for; the ticket is the socket's place in the service's count.
  using Serve =
      std::function<void(asio::ip::tcp::socket, SocketCount::Ticket,
                         platform::Result<platform::PeerOwner>, std::uint64_t connection)>;

  // Lookups with the system's finder (platform::PeerOwnerFinder).
  static std::shared_ptr<PeerLookups> create(asio::any_io_executor lookups, Serve serve);

  // `batches`: looked up in batches on `lookups` (see above); otherwise
  // each at once on the thread that submits it, one thread at a time.
  PeerLookups(asio::any_io_executor lookups, Find find, Serve serve, bool batches = true);

  // Hands over an accepted connection, numbered `connection`, with its
  // ticket.
  void submit(asio::ip::tcp::socket socket, SocketCount::Ticket ticket, std::uint64_t connection);

 private:
  struct Pending {
    asio::ip::tcp::socket socket;
    SocketCount::Ticket ticket;
    std::uint64_t connection;
  };

  // Looks up one batch, serves it, and goes on while more are pending.
  void run_batch();

  asio::any_io_executor lookups_;
  Find find_;  // called on lookups_ only, one batch at a time (or by the one submitter)
  Serve serve_;
  const bool batches_;
  base::Mutex mutex_;
  std::vector<Pending> pending_ QZ_GUARDED_BY(mutex_);
  bool running_ QZ_GUARDED_BY(mutex_) = false;  // a batch is posted or running
};

}  // namespace who
