#include "platform/service_parameter.h"

#include <cstdlib>

namespace platform {

std::optional<std::string> service_parameter(std::string_view, std::string_view name) {
  // The service never changes its environment: reading it races with nothing.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace platform
