// Whether the client at the other end of a connection could read a file
// itself: the service reads any file, and must not tell a client more
// about a file (its digest) than the client could learn by reading it.
//
// The answer is about the very file the service read (`hashed`, the
// identity of the handle it hashed), not about whatever the path names a
// moment later: a client that swaps the path between the service's open
// and the check (a symbolic link it owns) finds another file there and is
// told nothing.
//
// Linux: the path is opened by a short-lived child process that has taken
// the account's uid, its primary group and its supplementary groups from
// the user database (getgrouplist), and nothing else: the kernel's own
// permission check, path components, ACLs and security modules included,
// decides, exactly as for the account's own programs. A thread cannot do
// it: glibc applies setgroups and setuid to every thread of the process.
// The child is bounded in time (a file system that never answers) and
// killed beyond it.
// Windows: the file's security descriptor, read from a handle on the same
// file, is checked with AccessCheck against the client's own token (kept
// from the connection's accept, so a pid that another process took since
// cannot stand in for it) for FILE_GENERIC_READ.
//
// Blocking (a process, the user database): call it on a pool that may
// wait, and only for the rare requests that need it.
#pragma once

#include <string>
#include <string_view>

#include "platform/peer_account.h"
#include "platform/program_file.h"

namespace platform {

// True when the account `account_id` (PeerOwner::account_id), through its
// process `process`, could open `path` for reading and find there the file
// `hashed`. False whenever that cannot be shown.
bool client_may_read(std::string_view account_id, const PeerProcess& process,
                     const std::string& path, const FileIdentity& hashed);

}  // namespace platform
