// The route table's handlers bound to the Hub: the glue between dispatch
// and the process hub. Blocking handlers (start, stop) run on the blocking
// executor and resume the request on its own executor afterwards.
#pragma once

#include <asio/any_io_executor.hpp>

#include "service/hub/hub.h"
#include "service/hub/route_table.h"

namespace hub {

RouteHandlers make_route_handlers(Hub& hub, asio::any_io_executor blocking);

}  // namespace hub
