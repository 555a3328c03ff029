// The connection table's rules with short timeouts: each state closes a
// connection after its own time, a busy one never; at the bound the idlest
// connection that is not busy makes room, and with none the newcomer is
// turned away.
#include "service/hub/connection_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <vector>

namespace hub {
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
        table.add(context.get_executor(), [&closed, i] { closed.which.push_back(i); }));
  }
  watches[0]->idle();
  watches[1]->head();
  watches[2]->body();
  watches[3]->writing();
  watches[4]->idle();
  watches[4]->busy();  // a handler took over before the idle time ran out
  // Well past every timeout (a safety limit on a busy machine, not a
  // measure of speed).
  for (int i = 0; i < 100 && closed.which.size() < 4; ++i) context.run_for(100ms);
  context.run_for(100ms);
  std::sort(closed.which.begin(), closed.which.end());
  EXPECT_EQ(closed.which, (std::vector<int>{0, 1, 2, 3}));
}

TEST(ConnectionTableTest, ABodyThatKeepsComingIsNotCut) {
  asio::io_context context;
  // Parts of a body every 20 ms for three times the stall timeout: each
  // winds the clock back (the margin is generous for a busy machine).
  ConnectionTable table(10, ConnectionTimeouts{1s, 1s, 1s, 1s});
  bool closed = false;
  auto watch = table.add(context.get_executor(), [&closed] { closed = true; });
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < until) {
    watch->body();
    context.run_for(20ms);
  }
  EXPECT_FALSE(closed);
  for (int i = 0; i < 100 && !closed; ++i) context.run_for(100ms);
  EXPECT_TRUE(closed);
}

TEST(ConnectionTableTest, AtTheBoundTheIdlestConnectionMakesRoom) {
  asio::io_context context;
  ConnectionTable table(3, ConnectionTimeouts{});
  Closed closed;
  std::vector<std::shared_ptr<ConnectionWatch>> watches;
  for (int i = 0; i < 3; ++i) {
    watches.push_back(
        table.add(context.get_executor(), [&closed, i] { closed.which.push_back(i); }));
    watches.back()->idle();
  }
  watches[0]->busy();  // the oldest is at work: never chosen
  auto fourth = table.add(context.get_executor(), [] {});
  ASSERT_NE(fourth, nullptr);
  context.poll();
  EXPECT_EQ(closed.which, (std::vector<int>{1}));

  // Until the chosen one is gone, it still counts as leaving: the next
  // newcomer makes room with another.
  auto fifth = table.add(context.get_executor(), [&closed] { closed.which.push_back(5); });
  ASSERT_NE(fifth, nullptr);
  context.poll();
  EXPECT_EQ(closed.which, (std::vector<int>{1, 2}));
}

TEST(ConnectionTableTest, WhenEveryConnectionIsBusyTheNewcomerIsTurnedAway) {
  asio::io_context context;
  ConnectionTable table(2, ConnectionTimeouts{});
  auto first = table.add(context.get_executor(), [] {});
  auto second = table.add(context.get_executor(), [] {});
  first->busy();
  second->busy();
  EXPECT_EQ(table.add(context.get_executor(), [] {}), nullptr);
  second.reset();  // a connection ends: there is room again
  EXPECT_NE(table.add(context.get_executor(), [] {}), nullptr);
}

TEST(ConnectionTableTest, CapacityFollowsTheDescriptorLimit) {
  EXPECT_EQ(connection_capacity(1024), 896u);
  EXPECT_EQ(connection_capacity(100), 32u);
  EXPECT_EQ(connection_capacity(1u << 20), kMaxConnections);
}

}  // namespace
}  // namespace hub
