// Who is at the client's end of a loopback TCP connection that the service
// accepted: the local account that owns the client's socket and, where the
// system tells it, the client's process.
//
// Linux: the kernel's socket diagnostics (NETLINK_SOCK_DIAG, inet_diag),
// asked for the one socket whose four-tuple mirrors the accepted one's, give
// the uid that made the client's socket and that socket's inode (what
// `ss -e` shows), however the client made it: bound to the loopback device
// or not, of either address family (an IPv6 socket reaches the IPv4
// loopback through a v4-mapped address), or handed to another process
// since (the uid is the one that made it). Which process holds the inode
// takes a search of /proc, so find_client_process is called only for
// events, off every path that serves a client.
// Windows: the TCP table with owning processes (GetExtendedTcpTable) gives
// the pid of the client's end (the IPv6 table for a dual-stack client
// socket that reached the IPv4 listener), and that process's token the
// account's SID.
//
// An owner that cannot be found is an error, never an account: a client
// that has gone leaves a socket in TIME_WAIT, or one that no process holds,
// and the kernel names uid 0 (Linux) or the idle process (Windows) for
// those; neither is taken for the client's account.
//
// account_name asks the user database, which may wait for a directory
// server (NSS with LDAP or sssd, a domain controller): never call it on a
// thread that serves connections. Everything else here answers from the
// kernel at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/listener.h"
#include "platform/native_handle.h"
#include "platform/os_error.h"

namespace platform {

// The client's process, as far as the lookup found it.
struct PeerProcess {
  std::optional<std::uint32_t> pid;  // when the system named it with the socket (Windows)
  std::uint64_t socket_inode = 0;    // the client's socket (Linux), to find its process by
  // Windows: the client process's access token, opened when the account
  // was found and kept while the connection lives (shared by the copies of
  // its identity), so that a check of what the client may read asks that
  // process's token, never that of a process that took its pid since.
  std::shared_ptr<const UniqueHandle> token;
};

struct PeerOwner {
  // The account: the uid in decimal (POSIX), the SID as "S-1-5-..." (Windows).
  std::string account_id;
  PeerProcess process;
};

// Whether connections are best looked up in batches. Windows: yes, one
// read of the TCP table costs as much for one connection as for all that
// are pending. Linux: no, each is one question to the kernel (about 16 µs),
// cheaper than handing the connection to another thread, so each is looked
// up at once where it was accepted and none waits behind another's.
#ifdef _WIN32
inline constexpr bool kLookupsInBatches = true;
#else
inline constexpr bool kLookupsInBatches = false;
#endif

// Finds the owners of accepted connections' peers. Keeps what the lookups
// reuse (Linux: the netlink socket; Windows: the table's buffer). Used by
// one thread at a time.
//
// Windows has no way to ask for one connection: each lookup reads the
// whole TCP table, whose size grows with every connection on the machine,
// so connections are looked up in batches, one table read serving them all.
// Linux asks the kernel for each socket by its four-tuple.
class PeerOwnerFinder {
 public:
  PeerOwnerFinder() = default;
  PeerOwnerFinder(PeerOwnerFinder&&) = default;
  PeerOwnerFinder& operator=(PeerOwnerFinder&&) = default;

  // The owner of the other end of `connection`, a TCP socket over IPv4
  // loopback; the system's error when it cannot be found (the client has
  // gone: ENOENT / ERROR_NOT_FOUND).
  Result<PeerOwner> find(NativeSocket connection);

  // The owners of the peers of `connections`, in their order, as find
  // gives each.
  std::vector<Result<PeerOwner>> find_all(std::span<const NativeSocket> connections);

 private:
#ifdef _WIN32
  std::vector<std::uint8_t> table_;  // the TCP table's buffer, kept for the next lookup
#else
  UniqueHandle diag_;           // the NETLINK_SOCK_DIAG socket, opened on first use
  std::uint32_t sequence_ = 0;  // of the last request sent on it
  unsigned loopback_ = 0;       // the loopback's interface index
#endif
};

// The name the user database gives the account: a user name (POSIX), or
// "DOMAIN\name" (Windows); nullopt when it has none. May block for long.
std::optional<std::string> account_name(std::string_view account_id);

// The account's id as a sentence shows it: "uid 1000" (POSIX), the SID
// itself (Windows).
std::string account_id_text(std::string_view account_id);

// The id of the account the user database calls `name` (POSIX: its uid in
// decimal); nullopt when it has none, and always on Windows, whose
// accounts own no ranges of others. May block for long.
std::optional<std::string> account_id_of_user(std::string_view name);

// Where the system keeps its ranges of subordinate uids (Linux:
// /etc/subuid); empty on Windows.
std::string subordinate_id_file();

// What a search for the client's process may cost at most: its time, and
// the descriptors it may look at.
struct ProcessSearchBudget {
  std::chrono::steady_clock::duration time = std::chrono::milliseconds(5);
  std::size_t descriptors = 4096;
};

// The pid of a process that holds the client's socket: the one the lookup
// found (Windows), or on Linux the first of `owner`'s own processes (those
// of the uid that owns the socket) that /proc shows with the socket among
// its descriptors, within `budget`. nullopt when none does any more, or
// none was found within the budget. Never call it where a client waits: it
// reads /proc.
std::optional<std::uint32_t> find_client_process(const PeerOwner& owner,
                                                 const ProcessSearchBudget& budget = {});

}  // namespace platform
