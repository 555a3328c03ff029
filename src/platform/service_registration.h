// How this system's service manager is told to run the service: the part of
// the entry point's --help text that differs between Windows and Linux.
#pragma once

#include <string_view>

namespace platform {

// Lines of help text, each ending in a line feed.
std::string_view service_registration_help();

}  // namespace platform
