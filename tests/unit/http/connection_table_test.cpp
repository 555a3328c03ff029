// The connection table's rules with short timeouts: each state closes a
// connection after its own time, a busy one never. Its places are shared
// among accounts: a newcomer that may not take a place makes room with its
// own account's idlest connection that is not busy, never another
// account's, and with none it is turned away; an account over its share
// gives up its own; the reserve is kept for accounts that hold nothing.
#include "http/connection_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace http {
namespace {

using namespace std::chrono_literals;

const ConnectionTimeouts kShort{50ms, 50ms, 50ms, 50ms};

struct Closed {
  std::vector<int> which;
};

TEST(ConnectionTableTest, EachStateClosesAfterItsTimeButBusyNever) {
  asio::io_context context;
  ConnectionTable table(10, kShort);
  Closed closed;
  std::vector<std::shared_ptr<ConnectionWatch>> watches;
  for (int i = 0; i < 5; ++i) {
    watches.push_back(
        table.add("alice", context.get_executor(), [&closed, i] { closed.which.push_back(i); }));
  }
  const auto set = std::chrono::steady_clock::now();
  watches[0]->idle();
  watches[1]->head();
  watches[2]->body();
  watches[3]->writing();
  watches[4]->idle();
  watches[4]->busy();  // a handler took over before the idle time ran out
  // Never before its time...
  EXPECT_EQ(table.close_expired(set + 49ms), 0u);
  context.run();
  EXPECT_TRUE(closed.which.empty());
  // ...and closed once past it, busy or not.
  const auto past = std::chrono::steady_clock::now() + 50ms;
  EXPECT_EQ(table.close_expired(past), 4u);
  context.restart();
  context.run();
  std::sort(closed.which.begin(), closed.which.end());
  EXPECT_EQ(closed.which, (std::vector<int>{0, 1, 2, 3}));
}

TEST(ConnectionTableTest, AConnectionThatMovedOnAfterTheSweepIsNotClosed) {
  asio::io_context context;
  ConnectionTable table(10, kShort);
  bool closed = false;
  auto watch = table.add("alice", context.get_executor(), [&closed] { closed = true; });
  watch->idle();
  EXPECT_EQ(table.close_expired(std::chrono::steady_clock::now() + 50ms), 1u);
  // Before the close runs on the connection's executor, a request begins.
  watch->busy();
  context.run();
  EXPECT_FALSE(closed);
}

TEST(ConnectionTableTest, ABodyThatKeepsComingIsNotCut) {
  asio::io_context context;
  // Parts of a body every 20 ms for three times the stall timeout: each
  // winds the clock back (the margin is generous for a busy machine). The
  // table's sweep runs as in the service.
  auto table = std::make_shared<ConnectionTable>(10, ConnectionTimeouts{1s, 1s, 1s, 1s});
  asio::co_spawn(context, sweep_deadlines(table), asio::detached);
  bool closed = false;
  auto watch = table->add("alice", context.get_executor(), [&closed] { closed = true; });
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < until) {
    watch->body();
    context.run_for(20ms);
  }
  EXPECT_FALSE(closed);
  for (int i = 0; i < 100 && !closed; ++i) context.run_for(100ms);
  EXPECT_TRUE(closed);
}

// A table of `capacity` places, `reserve` of them kept, `share` per account.
ConnectionTable small_table(std::size_t capacity, std::size_t reserve, std::size_t share) {
  return ConnectionTable(ConnectionShares{capacity, reserve, share}, ConnectionTimeouts{});
}

// Connections opened one after another, each recording its close under
// its own name.
struct Clients {
  asio::io_context context;
  std::vector<std::string> closed;
  std::map<std::string, std::shared_ptr<ConnectionWatch>> open;

  // Adds `name` for `owner`, idle; false when it was turned away.
  bool add(ConnectionTable& table, const std::string& owner, const std::string& name) {
    auto watch = table.add(owner, context.get_executor(), [this, name] { closed.push_back(name); });
    if (!watch) return false;
    watch->idle();
    open[name] = watch;
    // Each state change is a tick of the clock apart: the idlest is the
    // one that went idle first.
    std::this_thread::sleep_for(1ms);
    return true;
  }
  // Runs the closes the table asked for and lets those connections go.
  std::vector<std::string> settle() {
    context.restart();  // it stops whenever it runs out of work
    context.poll();
    for (const std::string& name : closed) open.erase(name);
    return closed;
  }
};

TEST(ConnectionTableTest, AtItsShareAnAccountMakesRoomWithItsOwnIdlestConnection) {
  auto table = small_table(10, 2, 3);
  Clients clients;
  ASSERT_TRUE(clients.add(table, "bob", "bob-1"));
  ASSERT_TRUE(clients.add(table, "mallory", "m-1"));
  ASSERT_TRUE(clients.add(table, "mallory", "m-2"));
  ASSERT_TRUE(clients.add(table, "mallory", "m-3"));
  clients.open["m-1"]->busy();  // at work: never chosen
  // Mallory's fourth and fifth close her own idlest, never bob's (the
  // idlest of all).
  ASSERT_TRUE(clients.add(table, "mallory", "m-4"));
  EXPECT_EQ(clients.settle(), (std::vector<std::string>{"m-2"}));
  ASSERT_TRUE(clients.add(table, "mallory", "m-5"));
  EXPECT_EQ(clients.settle(), (std::vector<std::string>{"m-2", "m-3"}));
  // With all of hers at work, the next is turned away, while bob still
  // gets places.
  clients.open["m-4"]->busy();
  clients.open["m-5"]->busy();
  EXPECT_FALSE(clients.add(table, "mallory", "m-6"));
  EXPECT_TRUE(clients.add(table, "bob", "bob-2"));
  EXPECT_TRUE(clients.add(table, "bob", "bob-3"));
  EXPECT_EQ(clients.settle(), (std::vector<std::string>{"m-2", "m-3"}));
  // One of hers ends: she has a place again.
  clients.open.erase("m-1");
  EXPECT_TRUE(clients.add(table, "mallory", "m-7"));
}

// The idlest is the one whose state changed longest ago, whatever order
// the connections came in: one that just served a request, or came back
// from work, is chosen last.
TEST(ConnectionTableTest, TheIdlestIsTheOneThatActedLongestAgo) {
  auto table = small_table(10, 2, 3);
  Clients clients;
  ASSERT_TRUE(clients.add(table, "alice", "a-1"));
  ASSERT_TRUE(clients.add(table, "alice", "a-2"));
  ASSERT_TRUE(clients.add(table, "alice", "a-3"));
  clients.open["a-1"]->head();  // a request on the oldest
  clients.open["a-1"]->writing();
  clients.open["a-1"]->idle();
  clients.open["a-2"]->busy();  // at work, then done
  std::this_thread::sleep_for(1ms);
  clients.open["a-2"]->idle();
  ASSERT_TRUE(clients.add(table, "alice", "a-4"));
  ASSERT_TRUE(clients.add(table, "alice", "a-5"));
  ASSERT_TRUE(clients.add(table, "alice", "a-6"));
  EXPECT_EQ(clients.settle(), (std::vector<std::string>{"a-3", "a-1", "a-2"}));
}

// Connections are placed by the loops of several workers, in no set order:
// the idlest is the one that arrived first, not the one placed first.
TEST(ConnectionTableTest, AConnectionPlacedLateKeepsItsArrivalAmongTheIdle) {
  auto table = small_table(10, 2, 2);
  asio::io_context context;
  std::vector<std::string> closed;
  const auto arrived = std::chrono::steady_clock::now();
  const auto add = [&](const std::string& name, std::chrono::milliseconds after) {
    return table.add(
        "alice", context.get_executor(), [&closed, name] { closed.push_back(name); },
        arrived + after);
  };
  auto second = add("second", 2ms);  // placed first
  auto first = add("first", 0ms);
  auto third = add("third", 4ms);  // at the share of two: makes room
  ASSERT_TRUE(second && first && third);
  context.run();
  EXPECT_EQ(closed, (std::vector<std::string>{"first"}));
}

TEST(ConnectionTableTest, TheReserveIsForAccountsThatHoldNothing) {
  // 6 places, 2 in reserve: four accounts fill the other four places.
  auto table = small_table(6, 2, 3);
  Clients clients;
  ASSERT_TRUE(clients.add(table, "a", "a-1"));
  ASSERT_TRUE(clients.add(table, "a", "a-2"));
  ASSERT_TRUE(clients.add(table, "b", "b-1"));
  ASSERT_TRUE(clients.add(table, "b", "b-2"));
  clients.open["b-1"]->busy();
  clients.open["b-2"]->busy();
  // The shared places are taken: an account that holds some makes room
  // with its own; one whose own are all at work is turned away.
  ASSERT_TRUE(clients.add(table, "a", "a-3"));
  EXPECT_EQ(clients.settle(), (std::vector<std::string>{"a-1"}));
  EXPECT_FALSE(clients.add(table, "b", "b-3"));
  // Accounts that hold nothing take the reserve, one place each...
  EXPECT_TRUE(clients.add(table, "c", "c-1"));
  EXPECT_TRUE(clients.add(table, "d", "d-1"));
  // ...and from then on count as holders: a second one of theirs makes room
  // with their own.
  EXPECT_TRUE(clients.add(table, "c", "c-2"));
  EXPECT_EQ(clients.settle(), (std::vector<std::string>{"a-1", "c-1"}));
  // Every place taken, reserve included: an account that holds nothing is
  // turned away rather than close anyone's connection.
  EXPECT_FALSE(clients.add(table, "e", "e-1"));
  EXPECT_EQ(clients.settle(), (std::vector<std::string>{"a-1", "c-1"}));
  clients.open.erase("d-1");
  EXPECT_TRUE(clients.add(table, "e", "e-1"));
}

TEST(ConnectionTableTest, AConnectionOnItsWayOutCountsForNobody) {
  // Until the chosen one is gone it is still in the table, but it no
  // longer holds its owner's place: the next newcomer makes room with
  // another.
  auto table = small_table(10, 2, 2);
  Clients clients;
  ASSERT_TRUE(clients.add(table, "a", "a-1"));
  ASSERT_TRUE(clients.add(table, "a", "a-2"));
  ASSERT_TRUE(clients.add(table, "a", "a-3"));
  ASSERT_TRUE(clients.add(table, "a", "a-4"));
  clients.context.poll();
  EXPECT_EQ(clients.closed, (std::vector<std::string>{"a-1", "a-2"}));
}

// A burst has ended once kBurst fewer connections are open than at the
// most, and it is told once for each kBurst that go.
TEST(ConnectionTableTest, ABurstEndsWhenItsConnectionsHaveGone) {
  asio::io_context context;
  ConnectionTable table(4 * ConnectionTable::kBurst);
  std::vector<std::shared_ptr<ConnectionWatch>> open;
  for (std::size_t i = 0; i < 2 * ConnectionTable::kBurst + 10; ++i) {
    open.push_back(table.add("owner " + std::to_string(i % 8), context.get_executor(), [] {}));
    ASSERT_TRUE(open.back());
  }
  EXPECT_FALSE(table.burst_ended());
  open.resize(ConnectionTable::kBurst + 11);  // one short of a burst's worth gone
  EXPECT_FALSE(table.burst_ended());
  open.pop_back();
  EXPECT_TRUE(table.burst_ended());
  EXPECT_FALSE(table.burst_ended());
  open.clear();  // a burst's worth more
  EXPECT_TRUE(table.burst_ended());
}

// A few busy connections are never a burst, but once the last of them has
// gone their memory is given back, once; a quiet service never trims again.
TEST(ConnectionTableTest, TheLastConnectionGoneIsTheEndOfABurstToo) {
  asio::io_context context;
  ConnectionTable table(64);
  EXPECT_FALSE(table.burst_ended());  // nothing came yet
  std::vector<std::shared_ptr<ConnectionWatch>> open;
  for (int i = 0; i < 3; ++i) open.push_back(table.add("owner", context.get_executor(), [] {}));
  open.pop_back();
  EXPECT_FALSE(table.burst_ended());  // two still open
  open.clear();
  EXPECT_TRUE(table.burst_ended());
  EXPECT_FALSE(table.burst_ended());
  open.push_back(table.add("owner", context.get_executor(), [] {}));
  open.clear();
  EXPECT_TRUE(table.burst_ended());
}

TEST(ConnectionTableTest, SharesFollowTheCapacity) {
  struct Case {
    std::size_t capacity, reserve, per_account;
  } cases[] = {
      {1, 0, 1},      {3, 1, 2},        {32, 8, 16},         {128, 8, 30},
      {896, 56, 210}, {4096, 256, 960}, {16384, 1024, 3840},
  };
  for (const Case& c : cases) {
    const ConnectionShares shares = connection_shares(c.capacity);
    EXPECT_EQ(shares.capacity, c.capacity);
    EXPECT_EQ(shares.reserve, c.reserve) << c.capacity;
    EXPECT_EQ(shares.per_account, c.per_account) << c.capacity;
  }
}

TEST(ConnectionTableTest, CapacityFollowsTheDescriptorLimit) {
  EXPECT_EQ(connection_capacity(1024), 896u);
  EXPECT_EQ(connection_capacity(100), 32u);
  EXPECT_EQ(connection_capacity(1u << 20), kMaxConnections);
}

// The sockets held at once stay below the limit by half the descriptors
// kept back and the service's own, and never below the table's places.
TEST(ConnectionTableTest, OpenSocketsStayWellBelowTheDescriptorLimit) {
  struct Case {
    std::uint64_t limit;
    std::uint64_t own;
    std::size_t ceiling;
  } cases[] = {
      {256, 0, 192},   {256, 20, 172}, {256, 300, 128}, {1024, 0, 960},
      {1024, 64, 896}, {100, 0, 36},   {40, 0, 32},     {1u << 20, 60, 2 * kMaxConnections}};
  for (const Case& c : cases) {
    EXPECT_EQ(open_socket_ceiling(c.limit, c.own), c.ceiling) << c.limit << ", " << c.own;
    EXPECT_GE(open_socket_ceiling(c.limit, c.own), connection_capacity(c.limit)) << c.limit;
  }
}

}  // namespace
}  // namespace http
