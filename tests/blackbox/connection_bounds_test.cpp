// The connection table of the Linux service under qz-supervise, run with a
// descriptor limit of its own: idle connections beyond the bound that limit
// sets make room for new ones, a flood of connections never takes the
// descriptors the service needs for its own work, and one account keeps at
// most its share of connections while others are served. Linux build only.
//
// The descriptor limit is the service's own, set as it starts, so each test
// starts the service itself (supervised_service.h) and the suite has no
// service of CTest's; it waits for the port to be free before each start.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "child_helpers.h"
#include "http_client.h"
#include "service_fixture.h"
#include "supervised_service.h"

namespace bb {
namespace {

class ConnectionBoundsTest : public SupervisedServiceTest {};

// Idle connections up to the bound that the descriptor limit sets, and
// beyond: the longest idle ones are closed to make room, the newest stay,
// and a new client is served at once. The service never runs out of
// descriptors (it would wait to accept until one is freed).
TEST_F(ConnectionBoundsTest, AtTheConnectionBoundTheIdlestConnectionsMakeRoom) {
  expect_port_free();
  if (HasFatalFailure()) return;
  constexpr int kLimit = 256;  // room for 128 connections
  Supervised service(kLimit);
  bring_up(service);
  if (HasFatalFailure()) return;

  std::vector<std::unique_ptr<Connection>> idle;
  for (int i = 0; i < 300; ++i) {
    idle.push_back(std::make_unique<Connection>());
    ASSERT_TRUE(idle.back()->connected()) << i << ": " << idle.back()->connect_error() << "\n"
                                          << service.stderr_text();
  }
  // Served at once; the margin is for sanitizer builds on a busy machine
  // (without room the client would wait for good).
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(canonical(get("/ping")), canonical(Reply{200, kUtf8Text, allowed_digest()}));
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  EXPECT_TRUE(idle.front()->wait_for_close()) << "the longest idle connection is still open";
  // The newest connection is still served.
  ASSERT_TRUE(idle.back()->send(request("GET", "/ping"))) << service.stderr_text();
  EXPECT_EQ(canonical(idle.back()->read_response()),
            canonical(Reply{200, kUtf8Text, allowed_digest()}));
  EXPECT_LE(open_descriptors(service.service_pid()).size(), static_cast<std::size_t>(kLimit));
  service.request_stop();
  EXPECT_EQ(service.wait_end(), "exit code 0");
}

// Another account (uid 65534) opens connections as fast as it can, far more
// than the bound, and holds them. The service turns the surplus away, but
// it must never hold so many sockets meanwhile that its own work (a file
// to hash, a child's pipes, the lookup of who a client is) finds no
// descriptor: watched throughout the flood, the service always keeps a
// good part of its descriptor limit free, and a start works right after.
TEST_F(ConnectionBoundsTest, AFloodOfConnectionsNeverTakesTheDescriptorsTheServiceNeeds) {
  ASSERT_FALSE(demo_child_path().empty()) << "set QZ_DEMO_CHILD (see service_fixture.h)";
  expect_port_free();
  if (HasFatalFailure()) return;
  constexpr int kLimit = 256;  // room for 128 connections
  constexpr unsigned kNobody = 65534;
  Supervised service(kLimit);
  bring_up(service);
  if (HasFatalFailure()) return;
  const int pid = service.service_pid();
  ASSERT_GT(pid, 0);

  std::atomic<bool> flooding{true};
  std::size_t most_open = 0;
  std::thread watcher([&] {
    while (flooding) most_open = std::max(most_open, open_descriptors(pid).size());
  });
  // Two attackers at once, three rounds each.
  const auto attack = [&] {
    for (int round = 0; round < 3; ++round) {
      ForeignConnections attacker(kNobody, kNobody, 400, "", 200);
      EXPECT_EQ(attacker.error(), "") << service.stderr_text();
    }
  };
  std::thread second(attack);
  attack();
  second.join();
  flooding = false;
  watcher.join();
  // The service's own descriptors are a dozen or two; the rest of the
  // limit's last quarter stays free.
  EXPECT_LT(most_open, static_cast<std::size_t>(kLimit - 32)) << service.stderr_text();
  EXPECT_EQ(start_demo("sleep:1").status, 200) << service.stderr_text();
  service.request_stop();
  EXPECT_EQ(service.wait_end(), "exit code 0");
}

// Another account (uid 65534) opens connections to the service until it
// is turned away, more than the whole bound: idle, with a head begun and
// never finished, or with starts that wait for hashing (a file of a TiB,
// all hole, whose hashing holds both hashing places), or idle from 160 of
// its person's subordinate uids, which are its account all the same. It
// keeps at most its share of them; the service closes its own idlest for its newer ones,
// never the test's (root's) connection, which has been idle the longest of
// all; a fresh /ping is answered at once, and the test can stop (and
// start, where hashing is free) while the attacker holds its connections.
// Once they are gone, everything works.
TEST_F(ConnectionBoundsTest, AnAccountKeepsItsShareOfConnectionsAndOthersAreServed) {
  ASSERT_FALSE(demo_child_path().empty()) << "set QZ_DEMO_CHILD (see service_fixture.h)";
  constexpr int kLimit = 256;     // room for 128 connections
  constexpr int kShare = 30;      // a quarter of those outside the reserve of 8
  constexpr int kAttempts = 160;  // more than the bound
  constexpr unsigned kNobody = 65534;
  // A file whose read never returns, as the test service takes files of
  // this name: its starts wait (as many as the account may have waiting;
  // the rest are turned away at once and their connections go idle).
  ScratchDirectory directory;
  ASSERT_EQ(directory.error(), "");
  const std::string stuck_name = unique_text("qz-read-never-returns");
  ASSERT_EQ(::close(::open(directory.local(stuck_name).c_str(), O_WRONLY | O_CREAT, 0644)), 0);
  const std::string waiting_start =
      request("POST", "/start", {"Content-Type: application/json"},
              "{\"path\":" + json_string(directory.target(stuck_name)) + ",\"arg\":\"\"}");
  // One person speaking as many uids: the suites' subordinate uid file
  // gives nobody 100000-165535.
  constexpr unsigned kFirstSubordinate = 100000;
  const std::string subordinates =
      "QZ_TEST_SERVICE_SUBUID_FILE=" + env_text("QZ_TEST_SERVICE_SUBUID_FILE");
  struct Case {
    std::string_view name;
    std::string opening;  // what the attacker sends on each connection
    unsigned owners = 1;  // how many subordinate uids it speaks as
  } cases[] = {
      {"idle", ""},
      {"slow head", "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n"},
      {"waiting starts", waiting_start},
      {"idle, from 160 subordinate uids of one person", "", 160},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_port_free();
    if (HasFatalFailure()) return;
    Supervised service(kLimit, {}, {subordinates});
    bring_up(service);
    if (HasFatalFailure()) return;
    const Reply pong{200, kUtf8Text, allowed_digest()};
    // The test's own connection, idle the longest of all.
    Connection mine;
    ASSERT_TRUE(mine.connected()) << mine.connect_error();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    {
      ForeignConnections attacker(c.owners > 1 ? kFirstSubordinate : kNobody, kNobody, kAttempts,
                                  c.opening, 1000, c.owners);
      ASSERT_EQ(attacker.error(), "");
      EXPECT_LE(attacker.still_open(), kShare);
      EXPECT_GT(attacker.still_open(), 0);
      const auto before = std::chrono::steady_clock::now();
      EXPECT_EQ(canonical(get("/ping")), canonical(pong));
      // At once; the margin is for sanitizer builds on a busy machine
      // (without a place the client would be turned away).
      EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
      EXPECT_TRUE(mine.send(request("GET", "/ping")));
      EXPECT_EQ(canonical(mine.read_response()), canonical(pong)) << "the test's connection went";
      // The attacker's waiting starts hold at most its own hashing slot.
      EXPECT_EQ(start_demo("sleep:60").body, "");
      EXPECT_EQ(stop().body, "");
    }
    EXPECT_EQ(canonical(get("/ping")), canonical(pong));
    EXPECT_EQ(start_demo("sleep:60").body, "");
    EXPECT_EQ(stop().body, "");
    EXPECT_TRUE(mine.send(request("GET", "/ping")) &&
                canonical(mine.read_response()) == canonical(pong));
    service.request_stop();
    EXPECT_EQ(service.wait_end(), "exit code 0");
  }
}

}  // namespace
}  // namespace bb
