// Fatal errors: write one diagnostic line to standard error and end the
// process at once, running no clean-up of any kind (no destructors, no atexit
// handlers, no further reports to the service manager). Safe to call from any
// thread.
#pragma once

#include <string_view>

namespace platform {

[[noreturn]] void fail_fast(std::string_view diagnostic);

}  // namespace platform
