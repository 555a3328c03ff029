#include "platform/peer_account.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "platform/posix/uid_text.h"

namespace platform {

namespace {

OsError last_error() {
  return OsError{static_cast<std::uint32_t>(errno)};
}

Result<UniqueHandle> open_diag_socket() {
  UniqueHandle diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!diag.valid()) return last_error();
  // The kernel answers a request for one socket before sendto returns; the
  // limit only keeps a kernel that never answers from stalling the caller.
  timeval limit{1, 0};
  if (::setsockopt(diag.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) {
    return last_error();
  }
  return diag;
}

struct DiagRequest {
  nlmsghdr header;
  inet_diag_req_v2 body;
};

// Whether the kernel's answer is the client's socket itself: the four-tuple
// asked for (an IPv6 socket that reached the IPv4 loopback through a
// v4-mapped address answers in its own family), and a connection, not a
// listener.
bool is_the_client(const inet_diag_msg& found, const inet_diag_req_v2& asked) {
  if (found.idiag_state == TCP_LISTEN) return false;
  if (found.id.idiag_sport != asked.id.idiag_sport ||
      found.id.idiag_dport != asked.id.idiag_dport) {
    return false;
  }
  if (found.idiag_family == AF_INET) {
    return found.id.idiag_src[0] == asked.id.idiag_src[0] &&
           found.id.idiag_dst[0] == asked.id.idiag_dst[0];
  }
  if (found.idiag_family == AF_INET6) {
    const auto mapped = [](const __be32 address[4], __be32 v4) {
      return address[0] == 0 && address[1] == 0 && address[2] == htonl(0xffff) && address[3] == v4;
    };
    return mapped(found.id.idiag_src, asked.id.idiag_src[0]) &&
           mapped(found.id.idiag_dst, asked.id.idiag_dst[0]);
  }
  return false;
}

}  // namespace

Result<PeerOwner> PeerOwnerFinder::find(NativeSocket connection) {
  sockaddr_in local{};
  sockaddr_in peer{};
  socklen_t local_size = sizeof local;
  socklen_t peer_size = sizeof peer;
  if (::getsockname(connection, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
      ::getpeername(connection, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) {
    return last_error();
  }
  if (local.sin_family != AF_INET || peer.sin_family != AF_INET) return OsError{EAFNOSUPPORT};

  if (!diag_.valid()) {
    Result<UniqueHandle> opened = open_diag_socket();
    if (!opened) return opened.error();
    diag_ = std::move(opened.value());
    // The loopback's interface index, which a client's socket bound to it
    // (SO_BINDTODEVICE "lo", which needs no privilege) is found by, and an
    // unbound one too; 0 when there is none, which finds unbound ones only.
    loopback_ = ::if_nametoindex("lo");
  }

  // The client's socket is the one whose source is our peer and whose
  // destination is us; looked up by that exact four-tuple, not dumped.
  DiagRequest request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = ++sequence_;
  request.body.sdiag_family = AF_INET;
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0u;
  request.body.id.idiag_sport = peer.sin_port;
  request.body.id.idiag_dport = local.sin_port;
  request.body.id.idiag_src[0] = peer.sin_addr.s_addr;
  request.body.id.idiag_dst[0] = local.sin_addr.s_addr;
  // By the loopback's index, not 0: the kernel finds a socket bound to a
  // device only by that device's index, and an unbound one by any.
  request.body.id.idiag_if = loopback_;
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diag_.get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof request)) {
    OsError error = last_error();
    diag_.reset();  // a fresh socket next time, whatever state this one is in
    return error;
  }

  alignas(nlmsghdr) unsigned char reply[8192];
  for (;;) {
    ssize_t received = ::recv(diag_.get(), reply, sizeof reply, 0);
    if (received < 0) {
      if (errno == EINTR) continue;
      OsError error = last_error();
      diag_.reset();
      return error;
    }
    // The messages in the datagram, as NLMSG_OK and NLMSG_NEXT walk them
    // (spelled out: those macros compare signed with unsigned lengths).
    std::size_t remaining = static_cast<std::size_t>(received);
    for (auto* message = reinterpret_cast<nlmsghdr*>(reply);
         remaining >= sizeof(nlmsghdr) && message->nlmsg_len >= sizeof(nlmsghdr) &&
         message->nlmsg_len <= remaining;) {
      const std::size_t step = std::min<std::size_t>(NLMSG_ALIGN(message->nlmsg_len), remaining);
      nlmsghdr* next =
          reinterpret_cast<nlmsghdr*>(reinterpret_cast<unsigned char*>(message) + step);
      remaining -= step;
      // An answer to an earlier request that the caller gave up on.
      if (message->nlmsg_seq != sequence_) {
        message = next;
        continue;
      }
      if (message->nlmsg_type == NLMSG_ERROR) {
        const auto* failure = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
        return OsError{static_cast<std::uint32_t>(failure->error < 0 ? -failure->error : EIO)};
      }
      if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        return OsError{EPROTO};
      }
      const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
      if (!is_the_client(*found, request.body)) return OsError{ENOENT};
      // A socket in TIME_WAIT, or one no process holds any more (closed,
      // its process gone), has no inode, and the uid reported for it is
      // 0: the client has gone, and it is nobody's.
      if (found->idiag_inode == 0 || found->idiag_state == TCP_TIME_WAIT) return OsError{ENOENT};
      PeerOwner owner;
      owner.account_id = std::to_string(found->idiag_uid);
      owner.process.socket_inode = found->idiag_inode;
      return owner;
    }
  }
}

std::vector<Result<PeerOwner>> PeerOwnerFinder::find_all(
    std::span<const NativeSocket> connections) {
  std::vector<Result<PeerOwner>> owners;
  owners.reserve(connections.size());
  for (NativeSocket connection : connections) owners.push_back(find(connection));
  return owners;
}

std::optional<std::string> account_name(std::string_view account_id) {
  const std::optional<uid_t> known = uid_from_text(account_id);
  if (!known) return std::nullopt;
  const uid_t uid = *known;
  long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 1024, '\0');
  // Entries with many or long fields need more room than suggested; grown
  // a few times, within reason.
  for (int attempt = 0; attempt < 6; ++attempt) {
    passwd entry{};
    passwd* result = nullptr;
    int error = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &result);
    if (error == ERANGE) {
      buffer.resize(buffer.size() * 4);
      continue;
    }
    if (error != 0 || result == nullptr || result->pw_name == nullptr || *result->pw_name == '\0') {
      return std::nullopt;
    }
    return std::string(result->pw_name);
  }
  return std::nullopt;
}

std::string account_id_text(std::string_view account_id) {
  return "uid " + std::string(account_id);
}

std::optional<std::string> account_id_of_user(std::string_view name) {
  const std::string wanted(name);
  if (wanted.empty() || wanted.find('\0') != std::string::npos) return std::nullopt;
  long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 1024, '\0');
  for (int attempt = 0; attempt < 6; ++attempt) {
    passwd entry{};
    passwd* result = nullptr;
    int error = ::getpwnam_r(wanted.c_str(), &entry, buffer.data(), buffer.size(), &result);
    if (error == ERANGE) {
      buffer.resize(buffer.size() * 4);
      continue;
    }
    if (error != 0 || result == nullptr) return std::nullopt;
    return std::to_string(result->pw_uid);
  }
  return std::nullopt;
}

std::string subordinate_id_file() {
  return "/etc/subuid";
}

namespace {

struct DirectoryCloser {
  void operator()(DIR* directory) const { ::closedir(directory); }
};
using Directory = std::unique_ptr<DIR, DirectoryCloser>;

// What is left of a search's budget.
struct Allowance {
  std::chrono::steady_clock::time_point until;
  std::size_t descriptors;
  bool spent() const { return descriptors == 0 || std::chrono::steady_clock::now() >= until; }
};

// Whether the process `pid` (a directory of /proc, open as `proc`) has a
// descriptor whose link reads `target`, looking at no more descriptors than
// `allowance` has left.
bool holds_socket(int proc, const char* pid, std::string_view target, Allowance& allowance) {
  const std::string path = std::string(pid) + "/fd";
  const int fds = ::openat(proc, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fds < 0) return false;  // gone, or a kernel thread
  Directory listing(::fdopendir(fds));
  if (!listing) {
    ::close(fds);
    return false;
  }
  char link[64];
  while (const dirent* entry = ::readdir(listing.get())) {
    if (entry->d_name[0] == '.') continue;
    if (allowance.descriptors == 0) return false;
    --allowance.descriptors;
    ssize_t size = ::readlinkat(::dirfd(listing.get()), entry->d_name, link, sizeof link);
    if (size > 0 && std::string_view(link, static_cast<std::size_t>(size)) == target) return true;
  }
  return false;
}

}  // namespace

std::optional<std::uint32_t> find_client_process(const PeerOwner& owner,
                                                 const ProcessSearchBudget& budget) {
  const PeerProcess& process = owner.process;
  if (process.pid) return process.pid;
  const std::optional<uid_t> known = uid_from_text(owner.account_id);
  if (process.socket_inode == 0 || !known) return std::nullopt;
  const uid_t uid = *known;
  const std::string target = "socket:[" + std::to_string(process.socket_inode) + "]";
  Allowance allowance{std::chrono::steady_clock::now() + budget.time, budget.descriptors};
  Directory proc(::opendir("/proc"));
  if (!proc) return std::nullopt;
  std::vector<std::uint32_t> pids;
  while (const dirent* entry = ::readdir(proc.get())) {
    std::uint32_t pid = 0;
    const char* end = entry->d_name + std::strlen(entry->d_name);
    if (std::from_chars(entry->d_name, end, pid).ptr != end || entry->d_name == end) continue;
    pids.push_back(pid);
  }
  // The newest first (pids are handed out rising): a client that has just
  // connected is most often a process that has just started.
  std::sort(pids.begin(), pids.end(), std::greater<>());
  for (const std::uint32_t pid : pids) {
    if (allowance.spent()) return std::nullopt;
    const std::string name = std::to_string(pid);
    // Only the owner's own processes: another account's cannot hold the
    // socket without the owner having handed it over, and their numbers
    // must not make the search slow.
    struct stat info {};
    if (::fstatat(::dirfd(proc.get()), name.c_str(), &info, 0) != 0 || info.st_uid != uid) {
      continue;
    }
    if (holds_socket(::dirfd(proc.get()), name.c_str(), target, allowance)) return pid;
  }
  return std::nullopt;
}

}  // namespace platform
