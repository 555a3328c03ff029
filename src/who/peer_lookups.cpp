#include "who/peer_lookups.h"

#include <asio/post.hpp>
#include <exception>
#include <utility>

namespace who {

std::shared_ptr<PeerLookups> PeerLookups::create(asio::any_io_executor lookups, Serve serve) {
  auto finder = std::make_shared<platform::PeerOwnerFinder>();
  return std::make_shared<PeerLookups>(
      std::move(lookups),
      [finder](std::span<const platform::NativeSocket> connections) {
        return finder->find_all(connections);
      },
      std::move(serve), platform::kLookupsInBatches);
}

PeerLookups::PeerLookups(asio::any_io_executor lookups, Find find, Serve serve, bool batches)
    : lookups_(std::move(lookups)),
      find_(std::move(find)),
      serve_(std::move(serve)),
      batches_(batches) {}

void PeerLookups::submit(asio::ip::tcp::socket socket, SocketCount::Ticket ticket,
                         std::uint64_t connection) {
  if (!batches_) {
    try {
      const platform::NativeSocket handle = socket.native_handle();
      std::vector<platform::Result<platform::PeerOwner>> owners =
          find_(std::span<const platform::NativeSocket>(&handle, 1));
      platform::Result<platform::PeerOwner> owner =
          owners.empty() ? platform::Result<platform::PeerOwner>(platform::OsError{0})
                         : std::move(owners.front());
      serve_(std::move(socket), std::move(ticket), std::move(owner), connection);
    } catch (...) {
      // Out of memory: this connection closes; the next is served as before.
    }
    return;
  }
  {
    base::MutexLock lock(mutex_);
    pending_.push_back(Pending{std::move(socket), std::move(ticket), connection});
    if (running_) return;  // the batch under way goes on to this one
    running_ = true;
  }
  try {
    asio::post(lookups_, [self = shared_from_this()] { self->run_batch(); });
  } catch (const std::exception&) {
    // Out of memory: the connection waits for the next one's batch.
    base::MutexLock lock(mutex_);
    running_ = false;
  }
}

void PeerLookups::run_batch() {
  std::vector<Pending> batch;
  {
    base::MutexLock lock(mutex_);
    batch.swap(pending_);
  }
  try {
    std::vector<platform::NativeSocket> handles;
    handles.reserve(batch.size());
    for (Pending& pending : batch) handles.push_back(pending.socket.native_handle());
    std::vector<platform::Result<platform::PeerOwner>> owners = find_(handles);
    for (std::size_t i = 0; i < batch.size(); ++i) {
      platform::Result<platform::PeerOwner> owner =
          i < owners.size() ? std::move(owners[i])
                            : platform::Result<platform::PeerOwner>(platform::OsError{0});
      serve_(std::move(batch[i].socket), std::move(batch[i].ticket), std::move(owner),
             batch[i].connection);
    }
  } catch (...) {
    // The connections not yet served close with the batch; the listener
    // and the connections after them are served as before.
  }
  {
    base::MutexLock lock(mutex_);
    if (pending_.empty()) {
      running_ = false;
      return;
    }
  }
  // The next batch as a job of its own, so that the executor's other work
  // is not held up behind a flood.
  try {
    asio::post(lookups_, [self = shared_from_this()] { self->run_batch(); });
  } catch (const std::exception&) {
    base::MutexLock lock(mutex_);
    running_ = false;
  }
}

}  // namespace who
