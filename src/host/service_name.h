// ServiceName: the name under which the service is registered with its
// service manager. ASCII; converted afresh to UTF-16 for each Windows call.
#pragma once

#include <string_view>

namespace service {

inline constexpr std::string_view ServiceName = "qzHelperService";

}  // namespace service
