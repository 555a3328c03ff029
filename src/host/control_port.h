// serve_control_api: the Control API on 127.0.0.1:47890.
//
// The run sequence first opens the listener (open_control_listener), so
// that it reports the service ready only once the port is really its own,
// and reports a failure to open it as the start's failure. serve_control_api
// then builds the Control API over the run sequence's state (ServiceState),
// and the server that serves it for the rest of the process's life
// (http/server.h).
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <vector>

#include "events/service_events.h"
#include "platform/launcher.h"
#include "platform/listener.h"
#include "platform/os_error.h"
#include "runner/child_slot.h"
#include "runner/log_buffer.h"

namespace host {

inline constexpr std::uint16_t kControlPort = 47890;
inline constexpr int kListenBacklog = 4096;

struct ControlApiExecutors {
  // The workers' event loops, one thread each, which run the connections
  // and their streams: each connection on one of them (no strand needed,
  // and no handler of it ever moves to another thread).
  std::vector<asio::any_io_executor> connections;
  // A separate pool for work that blocks: launching a child, waiting for
  // one to end. Keeps the connection threads free for other requests. (The
  // files clients name are hashed on threads of their own, hashing_queue.h.)
  asio::any_io_executor blocking;
  // Where the children's standard error is read: asynchronous reads whose
  // completions split lines and append them, never blocking, so a worker
  // serves (no thread per child).
  asio::any_io_executor capture;
};

// What the service keeps for the rest of its life, built by the run
// sequence before anything that uses it: the launcher (the real system's;
// the test service's, TestServiceLauncher, for the test service), the
// service's events, the log of the children's lines, and the child slot
// over them, whose children's pipes are read on `capture`.
struct ServiceState {
  explicit ServiceState(asio::any_io_executor capture);

  std::unique_ptr<platform::Launcher> launcher;
  events::ServiceEvents events;
  runner::LogBuffer log;
  runner::ChildSlot slot;
};

// The listener on 127.0.0.1:47890; or the system's error, which is also
// logged ("error binding to ...").
platform::Result<platform::NativeSocket> open_control_listener(events::ServiceEvents& events);

// Logs that the service listens (with its version and permitted digest),
// then serves `state` on `listener` until the process ends. The calling
// thread is the accept loop's own: it blocks in each accept.
asio::awaitable<void> serve_control_api(ControlApiExecutors executors,
                                        platform::NativeSocket listener, ServiceState& state);

}  // namespace host
