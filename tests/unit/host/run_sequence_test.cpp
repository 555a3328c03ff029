// The host's run sequence over a fake service host, with stand-ins for
// opening the listener, serving and the exit clean-up: what the manager is
// told, and in which order, when the service starts, when it cannot, and
// when it is asked to stop.
#include "host/run_sequence.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace host {
namespace {

using Events = std::vector<std::string>;

// Writes down what the run sequence tells it and does, in order; takes the
// stop handler and calls it when the test asks for a stop. Thread-safe: the
// stop is finished on a thread of its own.
class FakeServiceHost final : public platform::ServiceHost {
 public:
  std::optional<platform::OsError> refuse_registration;

  void record(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    changed_.notify_all();
  }
  Events events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Waits (within a safety limit) until `event` has been recorded.
  Events wait_for(const std::string& event) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), [&] {
      return std::find(events_.begin(), events_.end(), event) != events_.end();
    });
    return events_;
  }
  void request_stop() {
    record("stop requested");
    stop_handler_();
  }

  platform::Status listen_for_stop(StopHandler stop_requested) override {
    record("listen for stop");
    if (refuse_registration) return *refuse_registration;
    stop_handler_ = std::move(stop_requested);
    return platform::Ok{};
  }
  platform::Status report_ready() override {
    record("ready");
    return platform::Ok{};
  }
  platform::Status report_stopping() override {
    record("stopping");
    return platform::Ok{};
  }
  platform::Status report_stopped(std::uint32_t exit_code) override {
    record("stopped " + std::to_string(exit_code));
    return platform::Ok{};
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Events events_;
  StopHandler stop_handler_;
};

constexpr platform::NativeSocket kListener = 7;

// The steps, writing into `host`'s record; the listener opens, or fails
// with `bind_error`; serving asks for a stop when `stop_while_serving`.
ServiceSteps recording_steps(FakeServiceHost& host, std::optional<platform::OsError> bind_error,
                             bool stop_while_serving) {
  ServiceSteps steps;
  steps.open_listener = [&host, bind_error]() -> platform::Result<platform::NativeSocket> {
    host.record("open listener");
    if (bind_error) return *bind_error;
    return kListener;
  };
  steps.serve = [&host, stop_while_serving](platform::NativeSocket listener) {
    host.record("serve " + std::to_string(listener));
    if (stop_while_serving) host.request_stop();
    return []() -> asio::awaitable<void> { co_return; }();
  };
  steps.clean_up_for_exit = [&host] { host.record("clean up"); };
  return steps;
}

asio::awaitable<void> run_into(FakeServiceHost& host, ServiceSteps steps,
                               std::optional<platform::Status>& result) {
  result.emplace(co_await run_sequence(host, std::move(steps)));
}

// Runs the sequence to its end (serving returns at once here).
platform::Status run(FakeServiceHost& host, ServiceSteps steps) {
  asio::io_context context;
  std::optional<platform::Status> result;
  asio::co_spawn(context, run_into(host, std::move(steps), result), asio::detached);
  context.run();
  EXPECT_TRUE(result.has_value()) << "the run sequence did not complete";
  return result.value_or(platform::OsError{0xFFFFFFFFu});
}

TEST(RunSequenceTest, ReadyIsReportedOnlyOnceTheListenerIsOpen) {
  FakeServiceHost host;
  EXPECT_TRUE(run(host, recording_steps(host, std::nullopt, false)).ok());
  EXPECT_EQ(host.events(), (Events{"listen for stop", "open listener", "ready", "serve 7"}));
}

// The manager learns why: the system's code of the failed bind is the
// stopped report's exit code, and the run sequence's error.
TEST(RunSequenceTest, AListenerThatCannotBeOpenedReportsStoppedWithTheSystemsCode) {
  for (std::uint32_t code : {98u, 10048u, 13u}) {
    SCOPED_TRACE(code);
    FakeServiceHost host;
    platform::Status status = run(host, recording_steps(host, platform::OsError{code}, false));
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().code, code);
    EXPECT_EQ(host.events(),
              (Events{"listen for stop", "open listener", "stopped " + std::to_string(code)}));
  }
}

TEST(RunSequenceTest, ARefusedRegistrationReportsNothingAndOpensNothing) {
  FakeServiceHost host;
  host.refuse_registration = platform::OsError{1063};
  platform::Status status = run(host, recording_steps(host, std::nullopt, false));
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().code, 1063u);
  EXPECT_EQ(host.events(), Events{"listen for stop"});
}

// A stop request is answered at once with the stop under way; the clean-up
// and then the stopped report with exit code 0 follow. Later requests add
// nothing.
TEST(RunSequenceTest, AStopRequestReportsStoppedWithExitCode0AfterTheCleanUp) {
  FakeServiceHost host;
  EXPECT_TRUE(run(host, recording_steps(host, std::nullopt, true)).ok());
  const Events stopped = host.wait_for("stopped 0");
  EXPECT_EQ(stopped, (Events{"listen for stop", "open listener", "ready", "serve 7",
                             "stop requested", "stopping", "clean up", "stopped 0"}));
  host.request_stop();
  Events again = stopped;
  again.push_back("stop requested");
  EXPECT_EQ(host.events(), again);
}

}  // namespace
}  // namespace host
