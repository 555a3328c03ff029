/*
 * Registers, reports, then serves, in that order: the report needs the handle that registration
 * yields, and an error from either step is returned before any serving starts.
 */
#include "service/windows/run_service.h"

#include "platform/service_manager.h"
#include "service/windows/control_handler.h"
#include "service/windows/service_name.h"

namespace service {

namespace {

// The handler needs no context, but the manager wants a non-null one.
int handler_context_token = 0;

}  // namespace

asio::awaitable<platform::Status> run_service(hub::ControlApiExecutors executors) {
  platform::Result<platform::ServiceStatusHandle> handle =
      platform::register_control_handler(ServiceName, control_handler, &handler_context_token);
  if (!handle) co_return handle.error();

  platform::Status reported =
      platform::report_service_status(handle.value(), platform::ServiceStatus{});
  if (!reported) co_return reported;

  co_await hub::serve_control_api(std::move(executors));
  // Success is returned only once serving itself has finished without an exception.
  co_return platform::Ok{};
}

}  // namespace service
