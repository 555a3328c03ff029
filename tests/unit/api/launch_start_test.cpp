// A launch whose standard error's reader cannot be made.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <string>
#include <vector>

#include "api/route_work.h"
#include "events/service_events.h"
#include "runner/child_slot.h"
#include "runner/log_buffer.h"
#include "support/fake_launcher.h"

namespace api {
namespace {

// Whatever the reader of a new child's standard error needs and cannot get
// (registration with the executor, memory) fails that one launch, like
// any other launch error: the client reads why, the LogBuffer keeps it,
// and no child is left without a reader.
TEST(LaunchStartTest, AReaderThatCannotBeMadeIsALaunchError) {
  unit::FakeLauncher launcher;
  launcher.hand_unusable_pipes();
  events::ServiceEvents events;
  runner::LogBuffer log;
  asio::io_context capture;
  runner::ChildSlot slot(launcher, log, events, capture.get_executor());
  TextReply reply =
      launch_start(slot, log, events, platform::ProgramFile{},
                   StartParams{"/qz-unit/never-started", "err:never"}, who::anonymous_client(1));
  EXPECT_NE(reply.body, "");
  EXPECT_FALSE(reply.content_type.has_value());
  EXPECT_EQ(log.joined(), reply.body + "\n");
  EXPECT_FALSE(slot.has_child());
  EXPECT_EQ(launcher.calls(), std::vector<std::string>{"spawn /qz-unit/never-started err:never"});
}

}  // namespace
}  // namespace api
