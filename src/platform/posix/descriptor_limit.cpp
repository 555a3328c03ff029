/*
 * Lifts the process's soft descriptor limit to its hard limit and counts the descriptors it has
 * open; the two calls share no state.
 */
#include "platform/descriptor_limit.h"

#include <dirent.h>
#include <sys/resource.h>

namespace platform {

std::uint64_t raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // If the raise fails, limit keeps the old soft value, so the result is still the one in force.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(limit.rlim_cur);
}

std::uint64_t descriptors_in_use() {
  DIR* table = ::opendir("/proc/self/fd");
  if (table == nullptr) return 0;
  std::uint64_t count = 0;
  while (const dirent* entry = ::readdir(table)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(table);
  // Less the one the count itself had open.
  return count > 0 ? count - 1 : 0;
}

}  // namespace platform
