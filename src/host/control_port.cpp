#include "host/control_port.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "api/control_api.h"
#include "api/route_binding.h"
#include "api/route_work.h"
#include "host/permitted_digest.h"
#include "host/service_name.h"
#include "host/test_service_launcher.h"
#include "http/connection_table.h"
#include "http/server.h"
#include "http/server_settings.h"
#include "platform/descriptor_limit.h"
#include "platform/listener.h"
#include "platform/service_parameter.h"
#include "runner/hashing_queue.h"

namespace host {

namespace {

// The test service's short clock: QZ_TEST_SERVICE_CLOCK_DIVISOR, read once
// at start (platform/service_parameter.h: the environment, or on Windows
// the service's Parameters key, since the service manager gives a service
// no environment of the caller's), runs every connection timeout that many
// times faster (the suite that proves the timeouts sets it for its own
// service). A value that is not a plain divisor is refused with an error,
// and the clocks stay the shipped ones. The shipped service never reads it.
constexpr const char* kClockDivisorVariable = "QZ_TEST_SERVICE_CLOCK_DIVISOR";
// The test service's own file of subordinate uid ranges, in place of the
// system's: QZ_TEST_SERVICE_SUBUID_FILE, so that the suites can give one
// person many uids without touching the machine's.
constexpr const char* kSubordinateFileVariable = "QZ_TEST_SERVICE_SUBUID_FILE";

http::ServerSettings test_service_settings(events::ServiceEvents& events) {
  http::ServerSettings settings;
  if (std::optional<std::string> file =
          platform::service_parameter(ServiceName, kSubordinateFileVariable)) {
    settings.subordinate_id_file = *file;
    events.info("test service: subordinate uids from " + *file + " (" + kSubordinateFileVariable +
                ")");
  }
  const std::optional<std::string> text =
      platform::service_parameter(ServiceName, kClockDivisorVariable);
  if (!text) return settings;
  const std::optional<std::uint32_t> divisor = http::parse_clock_divisor(*text);
  if (!divisor) {
    events.error(std::string(kClockDivisorVariable) + " is not a whole number from 1 to " +
                 std::to_string(http::kMaxClockDivisor) +
                 ": the connection timeouts are the usual ones");
    return settings;
  }
  events.info("test service: every connection timeout runs " + std::to_string(*divisor) +
              " times faster (" + kClockDivisorVariable + ")");
  return http::with_clocks_divided(settings, *divisor);
}

std::unique_ptr<platform::Launcher> make_launcher() {
  if (TestServiceHooks) return std::make_unique<TestServiceLauncher>();
  return std::make_unique<platform::SystemLauncher>();
}

}  // namespace

ServiceState::ServiceState(asio::any_io_executor capture)
    : launcher(make_launcher()), slot(*launcher, log, events, std::move(capture)) {}

platform::Result<platform::NativeSocket> open_control_listener(events::ServiceEvents& events) {
  platform::ensure_socket_library();
  platform::Result<platform::NativeSocket> listener =
      platform::open_loopback_listener(kControlPort, kListenBacklog);
  if (!listener) {
    events.report(events::EventKind::kBindError,
                  {std::to_string(kControlPort), platform::system_error_text(listener.error())});
    // In the log before the manager hears of the failure and ends the process.
    events.flush();
  }
  return listener;
}

asio::awaitable<void> serve_control_api(ControlApiExecutors executors,
                                        platform::NativeSocket listener, ServiceState& state) {
  runner::HashingOptions hashing;
  hashing.time_bound = std::chrono::seconds(api::kHashingSeconds);
  hashing.max_bytes = api::kMaxHashedBytes;
  hashing.permitted_digest = PermittedDigest;
  auto api = std::make_shared<const api::ControlApi>(api::RouteTable(api::make_route_handlers(
      api::RouteState{state.slot, state.log, state.events, PermittedDigest},
      api::RoutePools{runner::HashingQueue::create(*state.launcher, std::move(hashing)),
                      executors.blocking})));
  // The shipped service's settings are the defaults; the test service may
  // shorten its clocks.
  http::ServerSettings settings;
  if (TestServiceHooks) settings = test_service_settings(state.events);
  // Every connection is a descriptor: as many as the system allows, some
  // kept back for the rest of the service's work.
  // Counted once the runtime's event loops and the listener are open.
  const std::uint64_t descriptor_limit = platform::raise_descriptor_limit();
  settings.max_open_sockets =
      http::open_socket_ceiling(descriptor_limit, platform::descriptors_in_use());
  auto connections = std::make_shared<http::ConnectionTable>(
      http::connection_capacity(descriptor_limit), settings.timeouts);
  state.events.report(
      events::EventKind::kStarted,
      {std::string(events::kEventSource), QZ_VERSION, std::to_string(kControlPort),
       std::to_string(connections->capacity()), std::to_string(connections->shares().per_account),
       std::string(PermittedDigest)},
      {{events::kFieldAllowedDigest, std::string(PermittedDigest)}});

  co_await http::accept_connections(listener,
                                    http::ServerPools{executors.connections, executors.blocking},
                                    std::move(api), std::move(connections), settings);
}

}  // namespace host
