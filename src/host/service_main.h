// service_main: the function the service manager calls when it starts the
// service, on a thread of its own. It builds the runtime, runs run_service
// to completion on this thread, drops its result, destroys the runtime and
// returns. Start parameters are not used.
#pragma once

#include <cstdint>

namespace service {

void service_main(std::uint32_t argc, wchar_t** argv);

}  // namespace service
