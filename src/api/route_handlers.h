// The route table's handlers bound to the Hub: the glue between dispatch
// and the process hub. Work that blocks leaves the connection's executor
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

#include "api/route_table.h"
#include "runner/child_slot.h"
#include "runner/hashing_queue.h"

namespace api {

struct RoutePools {
  std::shared_ptr<runner::HashingQueue> hashing;
  asio::any_io_executor blocking;
  asio::any_io_executor capture;
};

RouteHandlers make_route_handlers(runner::Hub& hub, RoutePools pools);

}  // namespace api
