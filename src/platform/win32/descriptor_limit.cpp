#include "platform/descriptor_limit.h"

namespace platform {

std::uint64_t raise_descriptor_limit() {
  // Sockets are kernel handles; a process may hold millions of them.
  return 1 << 24;
}

std::uint64_t descriptors_in_use() {
  return 0;
}

}  // namespace platform
