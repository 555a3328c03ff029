// A setting the service is given by whoever runs it, by name: on Linux the
// service's environment; on Windows also a string value of that name under
// the service's Parameters key, HKLM\SYSTEM\CurrentControlSet\Services\<service>\Parameters
// (the service control manager gives a service no environment of the
// caller's). Only the test service reads any (host/control_port.cpp).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

std::optional<std::string> service_parameter(std::string_view service_name, std::string_view name);

}  // namespace platform
