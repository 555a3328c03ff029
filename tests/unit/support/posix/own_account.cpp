#include "support/own_account.h"

#include <pwd.h>
#include <unistd.h>

namespace unit {

std::string own_account_id() {
  return std::to_string(::getuid());
}

std::string own_user_name() {
  const passwd* entry = ::getpwuid(::getuid());
  return entry != nullptr ? entry->pw_name : "";
}

std::uint32_t own_pid() {
  return static_cast<std::uint32_t>(::getpid());
}

}  // namespace unit
