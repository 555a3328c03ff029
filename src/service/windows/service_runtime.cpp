#include "service/windows/service_runtime.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <thread>

namespace service {

namespace {

// Blocking jobs mostly wait (on a child, on the disk); a few threads more
// than the processors keep a queue of them from starving the rest.
constexpr std::size_t kMinBlockingThreads = 4;

}  // namespace

std::size_t ServiceRuntime::worker_count() {
  unsigned processors = std::thread::hardware_concurrency();
  return processors == 0 ? 1 : processors;
}

ServiceRuntime::ServiceRuntime()
    : main_(1),
      workers_(worker_count()),
      blocking_(std::max(worker_count(), kMinBlockingThreads)) {}

ServiceRuntime::~ServiceRuntime() {
  workers_.stop();
  blocking_.stop();
  workers_.join();
  blocking_.join();
}

hub::ControlApiExecutors ServiceRuntime::executors() {
  return {workers_.get_executor(), blocking_.get_executor()};
}

void ServiceRuntime::run(asio::awaitable<void> task) {
  asio::co_spawn(main_, std::move(task), asio::detached);
  main_.run();
}

}  // namespace service
