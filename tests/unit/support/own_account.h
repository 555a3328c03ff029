// This test program's own account and process, as the system names them,
// for the tests of the peer lookup, which finds them at the other end of a
// connection the program makes to itself.
#pragma once

#include <cstdint>
#include <string>

namespace unit {

// The account's id as the peer lookup gives it: the uid in decimal (POSIX),
// the SID of the process's token (Windows).
std::string own_account_id();

// The account's user name, without a domain.
std::string own_user_name();

std::uint32_t own_pid();

}  // namespace unit
