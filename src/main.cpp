// Process entry point.
#include "service/windows/service_runtime.h"

int main() {
  service::ServiceRuntime runtime;
  runtime.run(hub::serve_control_api(runtime.executors()));
  return 0;
}
