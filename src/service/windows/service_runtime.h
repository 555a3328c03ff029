// ServiceRuntime: the asynchronous runtime the service runs on.
//
// The calling thread drives one top-level task (the run sequence and the
// accept loop); a pool of worker threads, one per logical processor, runs
// the connections; a separate pool runs blocking work so that hashing a
// large file or waiting for a child never stalls a connection. Destroying
// the runtime stops both pools and waits for their threads; tasks still in
// it are dropped, closing their connections.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <cstddef>

#include "service/hub/serve_control_api.h"

namespace service {

class ServiceRuntime {
 public:
  ServiceRuntime();
  ~ServiceRuntime();
  ServiceRuntime(const ServiceRuntime&) = delete;
  ServiceRuntime& operator=(const ServiceRuntime&) = delete;

  hub::ControlApiExecutors executors();

  // Runs `task` on the calling thread until it completes.
  void run(asio::awaitable<void> task);

  static std::size_t worker_count();

 private:
  asio::io_context main_;
  asio::thread_pool workers_;
  asio::thread_pool blocking_;
};

}  // namespace service
