#include "host/service_main.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "host/run_sequence.h"
#include "host/service_runtime.h"
#include "platform/memory_release.h"

namespace host {

namespace {

asio::awaitable<void> run_and_drop(platform::ServiceHost& host, ControlApiExecutors executors) {
  // Failures of the host itself are dropped: there is nobody to tell.
  (void)co_await run_service(host, std::move(executors));
}

}  // namespace

void service_main(platform::ServiceHost& host) {
  // Bursts of large request bodies must not leave the service large.
  platform::release_large_blocks_when_freed();
  std::unique_ptr<ServiceRuntime> runtime = ServiceRuntime::create();
  if (!runtime) return;  // nothing to report to, nothing to run on
  runtime->run(run_and_drop(host, runtime->executors()));
}

}  // namespace host
