// The route table's handlers bound to the service's state: the glue between
// dispatch and the runner. Work that blocks leaves the connection's executor
// and resumes the request there afterwards: hashing in the HashingQueue
// (a few slots shared fairly among accounts, so the files read at once are
// bounded and no account can keep another from its turn), launching and
// stopping on the blocking pool. Ping and logs never wait for either. The
// children's standard error is read on the capture executor, which never
// blocks. A start whose client leaves while it waits or hashes (its
// request's coroutine is cancelled) ends there.
#pragma once

#include <asio/any_io_executor.hpp>
#include <memory>
#include <string_view>

#include "api/route_table.h"
#include "events/service_events.h"
#include "runner/child_slot.h"
#include "runner/hashing_queue.h"
#include "runner/log_buffer.h"

namespace api {

// What the routes work on; every part outlives the handlers.
struct RouteState {
  runner::ChildSlot& slot;
  runner::LogBuffer& log;
  events::ServiceEvents& events;
  std::string_view permitted;  // the permitted program's SHA-256, 64 lowercase hex digits
};

struct RoutePools {
  std::shared_ptr<runner::HashingQueue> hashing;
  asio::any_io_executor blocking;
};

RouteHandlers make_route_handlers(RouteState state, RoutePools pools);

}  // namespace api
