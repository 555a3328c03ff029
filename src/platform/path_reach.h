// Whether the client at the other end of a connection could reach a path
// itself, and read what is there. The service runs as root (LocalSystem)
// and could open anything; what it does with a path a client names must
// tell that client nothing it could not learn itself:
//   - a path the client could not reach (Linux: stat it; a directory on the
//     way it may not search) is answered exactly as a missing path, from
//     the same check and in the same time, and the service reads nothing
//     of it;
//   - a file's digest (or that it is too large to hash) is told only to a
//     client that could read the file.
//
// The answer names the very file reached (its FileIdentity): the caller
// hashes the path afterwards and must find that same file there, or a
// client that swaps the path in between (a symbolic link it owns) is told
// nothing.
//
// Linux: the check is made by a short-lived task of the service's own, which
// takes the client's uid, its primary group and its supplementary groups
// (from the user database) as its file-system ids only. Its real, effective
// and saved ids stay root's, so the client can neither signal it (stop it)
// nor trace it; the kernel's own permission checks decide, ACLs and
// security modules included, exactly as for the client's own programs. The
// task shares the service's memory, so it costs no copy of it (tens of
// microseconds, not a fork's milliseconds); it opens nothing of the
// service's, and is killed when it takes longer than the bound (a file
// system that never answers).
// Windows: the file's security descriptor, read from a handle on the file,
// and its directory's are checked with AccessCheck against the client's own
// token (kept from the connection's accept, so that a pid another process
// took since cannot stand in for it): reached when the token may read the
// file's attributes or list its directory; readable with FILE_GENERIC_READ.
// (Wine grants every access check; real Windows decides.)
//
// Blocking for at most about `bound` (the user database may be asked):
// call it where a thread may wait.
#pragma once

#include <chrono>
#include <string>

#include "platform/peer_account.h"
#include "platform/program_file.h"

namespace platform {

struct PathReach {
  bool reached = false;   // the client could reach the path (false: as if missing)
  bool readable = false;  // and could open the file there for reading
  FileIdentity identity;  // the file reached
};

// What `owner` (a PeerOwner found for the connection: its uid, or its
// process's token) could do with `path` (taken literally; relative to the
// service's current directory), known within `bound`; not reached when
// that cannot be known.
PathReach reach_as(const PeerOwner& owner, const std::string& path,
                   std::chrono::milliseconds bound);

}  // namespace platform
