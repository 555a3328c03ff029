// ServiceName: the name under which the service is registered with its
// service manager. ASCII; converted afresh to UTF-16 for each Windows call.
// The service logs under the same name, so the name is spelled once, in the
// lower layer that logs (events/service_events.h).
#pragma once

#include <string_view>

#include "events/service_events.h"

namespace host {

inline constexpr std::string_view ServiceName = events::kEventSource;

}  // namespace host
