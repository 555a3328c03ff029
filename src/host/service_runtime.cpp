#include "host/service_runtime.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <exception>
#include <system_error>

#include "platform/fail_fast.h"

namespace host {

namespace {

// Blocking jobs mostly wait (on a child, on the disk); a few threads more
// than the processors keep a queue of them from starving the rest.
constexpr std::size_t kMinBlockingThreads = 4;

}  // namespace

std::size_t ServiceRuntime::worker_count() {
  unsigned processors = std::thread::hardware_concurrency();
  return processors == 0 ? 1 : processors;
}

std::unique_ptr<ServiceRuntime> ServiceRuntime::create() {
  std::unique_ptr<ServiceRuntime> runtime;
  try {
    // The I/O machinery (epoll, an I/O completion port) is set up here; a
    // system that cannot give it leaves the service without a runtime.
    runtime.reset(new ServiceRuntime());
    for (std::size_t i = 0; i < worker_count(); ++i) {
      runtime->workers_.push_back(std::make_unique<asio::io_context>(1));
      runtime->guards_.emplace_back(runtime->workers_.back()->get_executor());
    }
    runtime->guards_.emplace_back(runtime->blocking_.get_executor());
    // A loop opens its reactor (epoll, its wake-up and its timer: three
    // descriptors) on first use; a timer opens them all now, so that the
    // service holds the same descriptors from its start on (what is left
    // for connections is counted then), and a system that cannot give
    // them fails here rather than at a client's connection.
    asio::steady_timer{runtime->main_};
    asio::steady_timer{runtime->blocking_};
    for (const std::unique_ptr<asio::io_context>& worker : runtime->workers_) {
      asio::steady_timer{*worker};
    }
  } catch (const std::system_error&) {
    return nullptr;
  }
  for (const std::unique_ptr<asio::io_context>& worker : runtime->workers_) {
    runtime->start_threads(*worker, 1);
  }
  runtime->start_threads(runtime->blocking_, std::max(worker_count(), kMinBlockingThreads));
  return runtime;
}

namespace {

// Runs `context` until it is stopped. A handler that throws loses its own
// work (a coroutine's request ends with its connection), never the thread
// or the process.
void run_until_stopped(asio::io_context& context) noexcept {
  while (!context.stopped()) {
    try {
      context.run();
    } catch (...) {
    }
  }
}

}  // namespace

void ServiceRuntime::start_threads(asio::io_context& context, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    try {
      threads_.emplace_back([&context] { run_until_stopped(context); });
    } catch (const std::exception&) {
      platform::fail_fast("fatal: cannot start a runtime worker thread");
    }
  }
}

ServiceRuntime::~ServiceRuntime() {
  guards_.clear();
  for (const std::unique_ptr<asio::io_context>& worker : workers_) worker->stop();
  blocking_.stop();
  for (std::thread& thread : threads_) thread.join();
}

ControlApiExecutors ServiceRuntime::executors() {
  std::vector<asio::any_io_executor> workers;
  for (const std::unique_ptr<asio::io_context>& worker : workers_) {
    workers.push_back(worker->get_executor());
  }
  asio::any_io_executor capture = workers.front();
  return {std::move(workers), blocking_.get_executor(), std::move(capture)};
}

void ServiceRuntime::run(asio::awaitable<void> task) {
  asio::co_spawn(main_, std::move(task), asio::detached);
  // Returns once the task has completed: nothing else keeps main_ busy.
  for (;;) {
    try {
      main_.run();
      return;
    } catch (...) {
    }
  }
}

}  // namespace host
