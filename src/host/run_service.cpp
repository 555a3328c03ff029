#include "host/run_service.h"

#include "host/control_handler.h"
#include "host/service_name.h"
#include "hub/service_events.h"
#include "platform/service_manager.h"

namespace service {

namespace {

// What the manager hands back to the handler. The registration lasts for
// the rest of the process's life, and so must this: static storage,
// written once, right after the registration returns.
ControlContext control_context;

}  // namespace

asio::awaitable<platform::Status> run_service(hub::ControlApiExecutors executors) {
  platform::Result<platform::ServiceStatusHandle> handle =
      platform::register_control_handler(ServiceName, control_handler, &control_context);
  if (!handle) co_return handle.error();
  control_context.set_status_handle(handle.value());

  // The port first: a service that cannot serve must not be reported as
  // running. Its manager learns of the failure and its code instead.
  // The service's state: built here, before anything that uses it, and
  // kept for the rest of the process's life (serving never returns).
  hub::Hub hub;
  platform::Result<platform::NativeSocket> listener = hub::open_control_listener(hub.events());
  if (!listener) {
    platform::ServiceStatus stopped;
    stopped.current_state = platform::kServiceStopped;
    stopped.controls_accepted = 0;
    stopped.win32_exit_code = listener.error().code;
    (void)platform::report_service_status(handle.value(), stopped);
    co_return listener.error();
  }

  platform::Status reported =
      platform::report_service_status(handle.value(), platform::ServiceStatus{});
  if (!reported) co_return reported;

  co_await hub::serve_control_api(std::move(executors), listener.value(), hub);
  co_return platform::Ok{};
}

}  // namespace service
