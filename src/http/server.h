// The accept loop: serves every connection made to a listener.
//
// Each accepted connection is asked of the system who owns it (in batches,
// off this thread: peer_lookups.h), waits for its account's name where the
// user database is slow (account_names.h), and is then served by `handler`
// as that client's, on a strand of the connection pool. Nothing a client
// does stops the loop. Its timings come from `settings` (server_settings.h),
// those of each connection from the table, which is built with the same.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <memory>
#include <vector>

#include "http/connection_table.h"
#include "http/request_handler.h"
#include "http/server_settings.h"
#include "platform/listener.h"

namespace http {

struct ServerPools {
  // The workers' event loops, one thread each; connections are handed to
  // them in runs, the loops in turn (server.cpp; never empty).
  std::vector<asio::any_io_executor> connections;
  asio::any_io_executor lookups;  // asks the system who owns a connection
};

// Accepts on `listener` until the process ends. The calling thread is the
// loop's own: it blocks in each accept (platform/listener.h tells why).
asio::awaitable<void> accept_connections(platform::NativeSocket listener, ServerPools pools,
                                         std::shared_ptr<const RequestHandler> handler,
                                         std::shared_ptr<ConnectionTable> connections,
                                         ServerSettings settings);

}  // namespace http
