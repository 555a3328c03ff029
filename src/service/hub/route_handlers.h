// The route table's handlers bound to the Hub: the glue between dispatch
// and the process hub. Work that blocks leaves the connection's executor
// and resumes the request there afterwards: hashing on the hashing pool
// (a few threads, so the files read at once are bounded and a flood of
// starts cannot starve anything else), launching and stopping on the
// blocking pool. Ping and logs never wait for either. The children's
// standard error is read on the capture executor, which never blocks.
#pragma once

#include <asio/any_io_executor.hpp>

#include "service/hub/hub.h"
#include "service/hub/route_table.h"

namespace hub {

struct RoutePools {
  asio::any_io_executor hashing;
  asio::any_io_executor blocking;
  asio::any_io_executor capture;
};

RouteHandlers make_route_handlers(Hub& hub, RoutePools pools);

}  // namespace hub
