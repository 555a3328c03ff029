// service_main: the function the service manager calls when it starts the
// service, on a thread of its own, with the service's host. It builds the
// runtime, runs run_service over the host to completion on this thread,
// drops its result, destroys the runtime and returns.
#pragma once

#include "platform/service_host.h"

namespace host {

void service_main(platform::ServiceHost& host);

}  // namespace host
