// How many connections the system lets the service hold open.
//
// POSIX counts every socket against the process's limit on open
// descriptors, whose soft value (often 1024) is far below what the system
// allows: raise_descriptor_limit lifts the soft limit to the hard one and
// returns it. Windows sets sockets no such limit; there it returns a large
// fixed number. Call once, at start-up, from any thread.
//
// descriptors_in_use counts what the process holds now (POSIX: the entries
// of its descriptor table; Windows: 0, as nothing limits them), so that
// what is left for connections can be known once the service's own
// machinery (an event loop per processor, its log, its listener) is open.
#pragma once

#include <cstdint>

namespace platform {

std::uint64_t raise_descriptor_limit();

std::uint64_t descriptors_in_use();

}  // namespace platform
