#include "host/serve_control_api.h"

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "api/control_api.h"
#include "api/handlers.h"
#include "api/route_handlers.h"
#include "http/connection_table.h"
#include "http/server.h"
#include "hub/allowed_digest.h"
#include "hub/hashing_queue.h"
#include "platform/descriptor_limit.h"
#include "platform/listener.h"

namespace hub {

platform::Result<platform::NativeSocket> open_control_listener(ServiceEvents& events) {
  platform::ensure_socket_library();
  platform::Result<platform::NativeSocket> listener =
      platform::open_loopback_listener(kControlPort, kListenBacklog);
  if (!listener) {
    events.error(
        "error binding to 127.0.0.1:" + std::to_string(kControlPort) +
        ": error creating server listener: " + platform::system_error_text(listener.error()));
  }
  return listener;
}

asio::awaitable<void> serve_control_api(ControlApiExecutors executors,
                                        platform::NativeSocket listener, Hub& hub) {
  HashingOptions hashing;
  hashing.time_bound = std::chrono::seconds(kHashingSeconds);
  hashing.max_bytes = kMaxHashedBytes;
  hashing.permitted_digest = AllowedDigest;
  if (TestServiceHooks) {
    // The test service's stand-in for a file on a hung mount, whose read
    // never returns: any file whose name begins with this.
    hashing.read_never_returns = [](std::string_view path) {
      const std::size_t slash = path.find_last_of("/\\");
      const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
      return name.rfind("qz-read-never-returns", 0) == 0;
    };
  }
  auto api = std::make_shared<const ControlApi>(
      RouteTable(make_route_handlers(hub, RoutePools{HashingQueue::create(std::move(hashing)),
                                                     executors.blocking, executors.capture})));
  // Every connection is a descriptor: as many as the system allows, some
  // kept back for the rest of the service's work.
  auto connections =
      std::make_shared<ConnectionTable>(connection_capacity(platform::raise_descriptor_limit()));
  hub.events().info(std::string(kEventSource) +
                        " " QZ_VERSION " listening on 127.0.0.1:" + std::to_string(kControlPort) +
                        " for up to " + std::to_string(connections->capacity()) + " connections, " +
                        std::to_string(connections->shares().per_account) +
                        " for any one account; the permitted program has the SHA-256 digest " +
                        std::string(AllowedDigest),
                    {{kFieldAllowedDigest, std::string(AllowedDigest)}});

  co_await accept_connections(listener, ServerPools{executors.connections, executors.blocking},
                              std::move(api), std::move(connections));
}

}  // namespace hub
