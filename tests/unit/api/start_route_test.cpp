// The start and stop logic of the runner, driven through the Control API's route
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

#include "api/route_binding.h"
#include "api/route_work.h"
#include "runner/child_slot.h"
#include "runner/hashing_queue.h"
#include "runner/log_buffer.h"
#include "support/fake_launcher.h"

namespace api {
namespace {

using Calls = std::vector<std::string>;

const std::string kPermitted(64, 'a');
const std::string kOtherDigest(64, '0');

class StartRouteTest : public ::testing::Test {
 protected:
  StartRouteTest() {
    runner::HashingOptions hashing;
    hashing.permitted_digest = kPermitted;
    handlers_ =
        make_route_handlers(RouteState{slot_, log_, events_, kPermitted},
                            RoutePools{runner::HashingQueue::create(launcher_, std::move(hashing)),
                                       pool_.get_executor()});
    launcher_.set_digest("/permitted/a", kPermitted);
    launcher_.set_digest("/permitted/b", kPermitted);
    launcher_.set_digest("/other", kOtherDigest);
  }
  ~StartRouteTest() override {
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
  events::ServiceEvents events_;
  runner::LogBuffer log_;
  runner::ChildSlot slot_{launcher_, log_, events_, pool_.get_executor()};
  RouteHandlers handlers_;
};

// Whatever keeps a start from passing the allow-check, nothing is started
// and the running child is neither stopped nor replaced.
TEST_F(StartRouteTest, ARefusedStartSpawnsNothingAndLeavesTheChildAlone) {
  ASSERT_EQ(start("/permitted/a").body, "");
  ASSERT_TRUE(slot_.has_child());
  const std::string refused =
      "The SHA256 hash of the program requesting execution is: . The helper program only "
      "allows execution of applications with the SHA256 hash: " +
      kPermitted + ".";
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
    EXPECT_TRUE(slot_.has_child());
  }
  // An argument no launch could pass is answered before the child is touched.
  EXPECT_EQ(start("/permitted/b", std::string("a\0b", 3)).body, "nul byte found in provided data");
  expected.push_back("hash /permitted/b");
  EXPECT_EQ(launcher_.calls(), expected);
  EXPECT_TRUE(slot_.has_child());
}

// The new child takes the old one's place: the old one is stopped before
// the new one is spawned, and each spawn runs the very file that was hashed.
TEST_F(StartRouteTest, AStartStopsTheRunningChildBeforeItSpawnsTheNextOne) {
  EXPECT_EQ(start("/permitted/a", "one").body, "");
  EXPECT_EQ(start("/permitted/b", "two").body, "");
  EXPECT_TRUE(slot_.has_child());
  EXPECT_EQ(launcher_.calls(), (Calls{"hash /permitted/a", "spawn /permitted/a one",
                                      "hash /permitted/b", "stop", "spawn /permitted/b two"}));
  EXPECT_EQ(launcher_.spawned_the_hashed_file(), (std::vector<bool>{true, true}));
}

TEST_F(StartRouteTest, AStopWithoutAChildStopsNothing) {
  EXPECT_EQ(stop().body, "");
  EXPECT_TRUE(launcher_.calls().empty());
  EXPECT_FALSE(slot_.has_child());

  ASSERT_EQ(start("/permitted/a").body, "");
  EXPECT_EQ(stop().body, "");
  EXPECT_EQ(stop().body, "");  // the slot is empty again: nothing more to stop
  EXPECT_EQ(launcher_.calls(), (Calls{"hash /permitted/a", "spawn /permitted/a run", "stop"}));
  EXPECT_FALSE(slot_.has_child());
}

// A launch that fails is answered with the launch error, which the log
// also keeps; the child it was to replace has been stopped all the same,
// and the slot stays empty.
TEST_F(StartRouteTest, AFailedSpawnIsAnsweredWithTheLaunchError) {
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
    EXPECT_FALSE(slot_.has_child());
    logged += (logged.empty() ? "" : "\n") + text + "\n";
    EXPECT_EQ(log_.joined(), logged);
  }
  EXPECT_EQ(launcher_.calls(),
            (Calls{"hash /permitted/a", "spawn /permitted/a run", "hash /permitted/b", "stop",
                   "spawn /permitted/b run", "hash /permitted/b", "spawn /permitted/b run"}));
}

}  // namespace
}  // namespace api
