// Process entry point: hands the process to the service manager.
//
// Started by the manager, the process lives inside the dispatcher call
// until a stop control ends it. Started by hand, the dispatcher call fails
// at once: one error line on standard error and exit code 1. Command-line
// arguments are never read.

#include "platform/process_exit.h"
#include "platform/service_manager.h"
#include "service/windows/service_main.h"
#include "service/windows/service_name.h"

int main() {
  platform::Status dispatched =
      platform::run_service_dispatcher(service::ServiceName, service::service_main);
  if (dispatched) return 0;
  platform::write_error_line("Error: " + platform::describe_dispatcher_failure(dispatched.error()) +
                             "\n");
  return 1;
}
