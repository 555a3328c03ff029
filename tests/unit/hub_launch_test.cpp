// The hub's start and stop logic, driven through the Control API's route
// handlers as the service serves them (hashing queue, allow-check, launch,
// stop), over a FakeLauncher that starts nothing: what a refused start
// leaves alone, what a start replaces and in which order, a stop with
// nothing to stop, and how a failed launch is answered.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <string>
#include <vector>

#include "api/handlers.h"
#include "api/route_handlers.h"
#include "fake_launcher.h"
#include "runner/allowed_digest.h"
#include "runner/child_slot.h"
#include "runner/hashing_queue.h"

namespace api {
namespace {

using Calls = std::vector<std::string>;

const std::string kOtherDigest(64, '0');

class HubLaunchTest : public ::testing::Test {
 protected:
  HubLaunchTest() {
    runner::HashingOptions hashing;
    hashing.permitted_digest = runner::AllowedDigest;
    handlers_ = make_route_handlers(
        hub_, RoutePools{runner::HashingQueue::create(hub_.launcher(), std::move(hashing)),
                         pool_.get_executor(), pool_.get_executor()});
    launcher_.set_digest("/permitted/a", std::string(runner::AllowedDigest));
    launcher_.set_digest("/permitted/b", std::string(runner::AllowedDigest));
    launcher_.set_digest("/other", kOtherDigest);
  }
  ~HubLaunchTest() override {
    // The readers of the fake children go before the pool that reads.
    stop();
  }

  TextReply start(const std::string& path, const std::string& arg = "run") {
    return asio::co_spawn(asio::make_strand(pool_),
                          handlers_.start(StartParams{path, arg}, who::anonymous_client(1)),
                          asio::use_future)
        .get();
  }
  TextReply stop() {
    return asio::co_spawn(asio::make_strand(pool_), handlers_.stop(who::anonymous_client(1)),
                          asio::use_future)
        .get();
  }

  unit::FakeLauncher launcher_;
  asio::thread_pool pool_{2};
  runner::Hub hub_{launcher_};
  RouteHandlers handlers_;
};

// Whatever keeps a start from passing the allow-check, nothing is started
// and the running child is neither stopped nor replaced.
TEST_F(HubLaunchTest, ARefusedStartSpawnsNothingAndLeavesTheChildAlone) {
  ASSERT_EQ(start("/permitted/a").body, "");
  ASSERT_TRUE(hub_.has_child());
  const std::string refused =
      "The SHA256 hash of the program requesting execution is: . The helper program only "
      "allows execution of applications with the SHA256 hash: " +
      std::string(runner::AllowedDigest) + ".";
  struct Case {
    const char* name;
    std::string path;
  } cases[] = {
      {"another digest", "/other"},
      {"a file that cannot be read", "/missing"},
  };
  Calls expected = {"hash /permitted/a", "spawn /permitted/a run"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(start(c.path).body, refused);
    expected.push_back("hash " + c.path);
    EXPECT_EQ(launcher_.calls(), expected);
    EXPECT_TRUE(hub_.has_child());
  }
  // An argument no launch could pass is answered before the child is touched.
  EXPECT_EQ(start("/permitted/b", std::string("a\0b", 3)).body, "nul byte found in provided data");
  expected.push_back("hash /permitted/b");
  EXPECT_EQ(launcher_.calls(), expected);
  EXPECT_TRUE(hub_.has_child());
}

// The new child takes the old one's place: the old one is stopped before
// the new one is spawned, and each spawn runs the very file that was hashed.
TEST_F(HubLaunchTest, AStartStopsTheRunningChildBeforeItSpawnsTheNextOne) {
  EXPECT_EQ(start("/permitted/a", "one").body, "");
  EXPECT_EQ(start("/permitted/b", "two").body, "");
  EXPECT_TRUE(hub_.has_child());
  EXPECT_EQ(launcher_.calls(), (Calls{"hash /permitted/a", "spawn /permitted/a one",
                                      "hash /permitted/b", "stop", "spawn /permitted/b two"}));
  EXPECT_EQ(launcher_.spawned_the_hashed_file(), (std::vector<bool>{true, true}));
}

TEST_F(HubLaunchTest, AStopWithoutAChildStopsNothing) {
  EXPECT_EQ(stop().body, "");
  EXPECT_TRUE(launcher_.calls().empty());
  EXPECT_FALSE(hub_.has_child());

  ASSERT_EQ(start("/permitted/a").body, "");
  EXPECT_EQ(stop().body, "");
  EXPECT_EQ(stop().body, "");  // the slot is empty again: nothing more to stop
  EXPECT_EQ(launcher_.calls(), (Calls{"hash /permitted/a", "spawn /permitted/a run", "stop"}));
  EXPECT_FALSE(hub_.has_child());
}

// A launch that fails is answered with the launch error, which the log
// also keeps; the child it was to replace has been stopped all the same,
// and the slot stays empty.
TEST_F(HubLaunchTest, AFailedSpawnIsAnsweredWithTheLaunchError) {
  const platform::OsError errors[] = {platform::out_of_memory_error(),
                                      platform::OsError{platform::kLaunchedImageMismatch}};
  ASSERT_EQ(start("/permitted/a").body, "");
  std::string logged;
  for (const platform::OsError& error : errors) {
    SCOPED_TRACE(error.code);
    launcher_.fail_spawns_with(error);
    const std::string text = platform::describe_launch_error(error);
    TextReply reply = start("/permitted/b");
    EXPECT_EQ(reply.body, text);
    EXPECT_FALSE(reply.content_type.has_value());
    EXPECT_FALSE(hub_.has_child());
    logged += (logged.empty() ? "" : "\n") + text + "\n";
    EXPECT_EQ(hub_.log_buffer().joined(), logged);
  }
  EXPECT_EQ(launcher_.calls(),
            (Calls{"hash /permitted/a", "spawn /permitted/a run", "hash /permitted/b", "stop",
                   "spawn /permitted/b run", "hash /permitted/b", "spawn /permitted/b run"}));
}

}  // namespace
}  // namespace api
