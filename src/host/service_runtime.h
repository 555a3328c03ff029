// ServiceRuntime: the asynchronous runtime the service runs on.
//
// The calling thread drives one top-level task (the run sequence and the
// accept loop); one worker thread per logical processor, each with an event
// loop of its own, runs the connections spread over them and the reading
// of the children's standard error (no thread per child). A loop per
// thread, rather than one loop shared by all, keeps each connection on one
// thread (no strand, no lock on a shared queue, warm caches); a blocking
// pool runs launches and stops, so that
// waiting for a child never stalls a connection (files are hashed on
// threads of their own, runner/hashing_queue.h). Destroying
// the runtime stops the pools and waits for their threads; tasks still in
// it are dropped, closing their connections.
//
// Made and destroyed by one thread; executors() may be used from any.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include "host/control_port.h"

namespace host {

class ServiceRuntime {
 public:
  // The runtime with its threads running, or null when the system cannot
  // set up its I/O machinery. A thread that cannot be started is fatal.
  static std::unique_ptr<ServiceRuntime> create();

  ~ServiceRuntime();
  ServiceRuntime(const ServiceRuntime&) = delete;
  ServiceRuntime& operator=(const ServiceRuntime&) = delete;

  ControlApiExecutors executors();

  // Runs `task` on the calling thread until it completes.
  void run(asio::awaitable<void> task);

  static std::size_t worker_count();

 private:
  using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;

  ServiceRuntime() = default;
  void start_threads(asio::io_context& context, std::size_t count);

  asio::io_context main_{1};
  // One per worker thread, each run by that thread alone.
  std::vector<std::unique_ptr<asio::io_context>> workers_;
  asio::io_context blocking_;
  // Keep the loops' run() going while they have nothing to do.
  std::vector<WorkGuard> guards_;
  std::vector<std::thread> threads_;
};

}  // namespace host
