// Connections are looked up in batches off the accept thread: those that
// arrive while a lookup runs wait for it and then go together in one batch,
// however many they are, and each is served with its own owner, once.
// Without batches, each is looked up and served at once, by itself.
#include "who/peer_lookups.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace who {
namespace {

using asio::ip::tcp;

// The first lookup is held open by a promise while 1000 more connections are submitted, so the
// split into batches does not depend on timing. Each fake owner's account id is the socket's own
// handle number, which shows whether an owner reached the wrong socket.
TEST(PeerLookupsTest, ConnectionsThatArriveDuringALookupGoTogetherAndEachIsServedWithItsOwner) {
  asio::io_context sockets_context;
  asio::thread_pool pool(2);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> all_served;

  constexpr std::size_t kCount = 1 + 1000;
  // Guards the containers below, which this thread and the pool's threads both use.
  std::mutex mutex;
  std::vector<std::size_t> batch_sizes;
  std::map<std::uint64_t, platform::NativeSocket> handle_of;  // by connection number
  std::map<std::uint64_t, std::string> served;                // the owner each was served with
  platform::NativeSocket nobodys = 0;                         // a client already gone

  auto lookups = std::make_shared<PeerLookups>(
      asio::make_strand(pool),
      [&](std::span<const platform::NativeSocket> handles) {
        // Decided under the mutex but waited on outside it: the submitting loop takes the same
        // mutex for each connection and would otherwise never reach the release.
        bool first = false;
        {
          std::lock_guard lock(mutex);
          batch_sizes.push_back(handles.size());
          first = batch_sizes.size() == 1;
        }
        // The first lookup takes long: everything submitted meanwhile waits.
        if (first) released.wait();
        std::vector<platform::Result<platform::PeerOwner>> owners;
        for (platform::NativeSocket handle : handles) {
          // Read without the mutex: the first lookup gets here only after the release, which
          // follows the last write to nobodys.
          if (handle == nobodys) {
            // A failure still takes its place in the list, so results stay one per handle and in
            // the handles' order.
            owners.emplace_back(platform::OsError{2});
          } else {
            platform::PeerOwner owner;
            owner.account_id = std::to_string(handle);
            owners.emplace_back(std::move(owner));
          }
        }
        return owners;
      },
      [&](tcp::socket socket, SocketCount::Ticket, platform::Result<platform::PeerOwner> owner,
          std::uint64_t connection) {
        std::lock_guard lock(mutex);
        EXPECT_EQ(socket.native_handle(), handle_of.at(connection)) << connection;
        EXPECT_TRUE(served.emplace(connection, owner ? owner.value().account_id : "nobody").second)
            << "connection " << connection << " served twice";
        if (served.size() == kCount) all_served.set_value();
      });

  for (std::uint64_t connection = 1; connection <= kCount; ++connection) {
    tcp::socket socket(sockets_context);
    // Opening gives the socket a real handle without connecting it. Sockets still waiting keep
    // theirs open, so the handle numbers stay distinct.
    socket.open(tcp::v4());
    {
      // Noted before submit, which takes the socket away and may lead to serving on another
      // thread, where the number is looked up.
      std::lock_guard lock(mutex);
      handle_of[connection] = socket.native_handle();
      // Connection 7 falls in the second batch, so its failure sits among lookups that succeed.
      if (connection == 7) nobodys = socket.native_handle();
    }
    lookups->submit(std::move(socket), SocketCount::Ticket(), connection);
    // Let the first lookup begin before the others arrive.
    if (connection == 1) {
      // Without this wait connection 2 could join the first batch, and the sizes would not be 1
      // and 1000.
      for (;;) {
        {
          std::lock_guard lock(mutex);
          if (!batch_sizes.empty()) break;
        }
        std::this_thread::yield();
      }
    }
  }
  release.set_value();
  // The limit turns a connection that is never served into a failure instead of a hang.
  ASSERT_EQ(all_served.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << served.size() << " of " << kCount << " served";

  std::lock_guard lock(mutex);
  EXPECT_EQ(batch_sizes, (std::vector<std::size_t>{1, kCount - 1}));
  for (const auto& [connection, owner] : served) {
    const std::string expected =
        handle_of.at(connection) == nobodys ? "nobody" : std::to_string(handle_of.at(connection));
    EXPECT_EQ(owner, expected) << "connection " << connection;
  }
  // Lets the pool's threads finish before the locals captured by reference are destroyed.
  pool.join();
}

TEST(PeerLookupsTest, WithoutBatchesEachIsLookedUpAndServedAtOnce) {
  asio::io_context sockets_context;
  asio::io_context unused;
  std::vector<std::size_t> batch_sizes;
  // Needs no mutex, since both callbacks are expected to run inside submit on this thread.
  std::vector<std::pair<std::uint64_t, std::string>> served;
  auto lookups = std::make_shared<PeerLookups>(
      unused.get_executor(),
      [&](std::span<const platform::NativeSocket> handles) {
        batch_sizes.push_back(handles.size());
        std::vector<platform::Result<platform::PeerOwner>> owners;
        platform::PeerOwner owner;
        owner.account_id = std::to_string(handles.front());
        owners.emplace_back(std::move(owner));
        return owners;
      },
      [&](tcp::socket socket, SocketCount::Ticket, platform::Result<platform::PeerOwner> owner,
          std::uint64_t connection) {
        ASSERT_TRUE(owner);
        EXPECT_EQ(owner.value().account_id, std::to_string(socket.native_handle()));
        served.emplace_back(connection, owner.value().account_id);
      },
      false);
  for (std::uint64_t connection = 1; connection <= 3; ++connection) {
    tcp::socket socket(sockets_context);
    socket.open(tcp::v4());
    // Taken before the move, after which the socket no longer has its handle.
    const std::string handle = std::to_string(socket.native_handle());
    lookups->submit(std::move(socket), SocketCount::Ticket(), connection);
    // Served before submit returned, nothing left for an executor.
    ASSERT_EQ(served.size(), connection);
    EXPECT_EQ(served.back(), (std::pair<std::uint64_t, std::string>{connection, handle}));
  }
  EXPECT_EQ(batch_sizes, (std::vector<std::size_t>{1, 1, 1}));
  // poll() returns the number of handlers it ran, so zero shows that nothing was posted to the
  // executor.
  EXPECT_EQ(unused.poll(), 0u);
}

}  // namespace
}  // namespace who
