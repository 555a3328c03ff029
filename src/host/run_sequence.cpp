#include "host/run_sequence.h"

#include <atomic>
#include <exception>
#include <memory>
#include <thread>
#include <utility>

#include "platform/process_exit.h"

namespace host {

namespace {

// What a stop request needs, for as long as the host may call its handler
// (the rest of the process): shared by the handler and the thread that
// finishes the stop.
struct StopState {
  StopState(platform::ServiceHost& stopping_host, std::function<void()> clean_up)
      : host(stopping_host), clean_up_for_exit(std::move(clean_up)) {}

  platform::ServiceHost& host;
  std::function<void()> clean_up_for_exit;
  std::atomic<bool> stopping{false};
};

// The end of the stop, once the handler has returned: the exit clean-up,
// then the stopped report. Nothing of the service may run after the report
// (the manager may end the process from then on): the dispatcher returns on
// the main thread, which ends the process with exit code 0. On Windows the
// dispatcher is that thread, so it has sent the handler's answer before it
// returns; ending the process here instead could cut that answer off.
void finish_stop(const std::shared_ptr<StopState>& state) noexcept {
  if (state->clean_up_for_exit) state->clean_up_for_exit();
  // A manager that did not take the report never lets the dispatcher
  // return: the process ends here, as a stop must end it.
  if (!state->host.report_stopped(0)) platform::exit_process_now(0);
}

void stop_requested(const std::shared_ptr<StopState>& state) {
  // A stop that is already under way needs nothing more.
  if (state->stopping.exchange(true)) return;
  (void)state->host.report_stopping();
  // The handler returns at once; the rest of the stop runs on a thread of
  // its own, or here when none can be started.
  try {
    std::thread(finish_stop, state).detach();
  } catch (const std::exception&) {
    finish_stop(state);
  }
}

platform::Status listen_for_stop(platform::ServiceHost& host,
                                 std::function<void()> clean_up_for_exit) {
  auto state = std::make_shared<StopState>(host, std::move(clean_up_for_exit));
  return host.listen_for_stop([state] { stop_requested(state); });
}

void clean_up_for_exit() {
  platform::flush_standard_output();
  platform::release_socket_library();
}

// The Control API's steps over `state` (outside the coroutines: GCC 12
// mis-handles lambdas' captures inside coroutine bodies).
ServiceSteps control_api_steps(ServiceState& state, ControlApiExecutors executors) {
  ServiceSteps steps;
  steps.open_listener = [&state] { return open_control_listener(state.events); };
  steps.serve = [&state, executors](platform::NativeSocket listener) {
    return serve_control_api(executors, listener, state);
  };
  steps.clean_up_for_exit = [&state] {
    // Every event is in the log before the process may end.
    state.events.flush();
    clean_up_for_exit();
  };
  return steps;
}

}  // namespace

asio::awaitable<platform::Status> run_sequence(platform::ServiceHost& host, ServiceSteps steps) {
  platform::Status listening = listen_for_stop(host, steps.clean_up_for_exit);
  if (!listening) co_return listening;

  // The port first: a service that cannot serve must not be reported as
  // running. Its manager learns of the failure and its code instead.
  platform::Result<platform::NativeSocket> listener = steps.open_listener();
  if (!listener) {
    (void)host.report_stopped(listener.error().code);
    co_return listener.error();
  }

  platform::Status reported = host.report_ready();
  if (!reported) co_return reported;

  co_await steps.serve(listener.value());
  co_return platform::Ok{};
}

asio::awaitable<platform::Status> run_service(platform::ServiceHost& host,
                                              ControlApiExecutors executors) {
  // The service's state: built here, before anything that uses it, and
  // kept for the rest of the process's life (serving never returns). The
  // Control API reaches the launcher and the child only through what it is
  // handed here.
  ServiceState state(executors.capture);
  co_return co_await run_sequence(host, control_api_steps(state, std::move(executors)));
}

}  // namespace host
