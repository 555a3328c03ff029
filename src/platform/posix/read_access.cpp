#include "platform/read_access.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <optional>
#include <vector>

namespace platform {

namespace {

// How long the child may take to open the file. A local file opens in
// microseconds; beyond this the file system does not answer, and the
// client is told nothing.
constexpr int kCheckLimitMs = 2000;

struct Account {
  uid_t uid;
  gid_t gid;
  std::vector<gid_t> groups;
};

// The account's groups as the user database gives them: those it has when
// it logs in. No entry: nothing to check it as.
std::optional<Account> account_of(uid_t uid) {
  long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 1024);
  passwd entry{};
  passwd* found = nullptr;
  for (int attempt = 0;; ++attempt) {
    int error = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE && attempt < 6) {
      buffer.resize(buffer.size() * 4);
      continue;
    }
    if (error != 0 || found == nullptr || found->pw_name == nullptr) return std::nullopt;
    break;
  }
  Account account{uid, found->pw_gid, {}};
  int count = 32;
  for (int attempt = 0; attempt < 8; ++attempt) {
    account.groups.resize(static_cast<std::size_t>(count));
    int wanted = count;
    if (::getgrouplist(found->pw_name, found->pw_gid, account.groups.data(), &wanted) >= 0) {
      account.groups.resize(static_cast<std::size_t>(wanted));
      return account;
    }
    count = wanted > count ? wanted : count * 2;
  }
  return std::nullopt;
}

struct Opened {
  std::uint64_t volume;
  std::uint64_t file;
};

// In the child, between fork and _exit: system calls only (the service has
// other threads, whose locks the child may have copied held). The raw
// calls change this process alone; glibc's wrappers would try to reach
// threads that the child does not have.
[[noreturn]] void check_in_child(const Account& account, const char* path, int report) {
  // Nothing of the service's stays open in the child while it may wait on
  // the file system: its sockets must close when the service closes them.
  if (report != 3) {
    if (::dup2(report, 3) < 0) ::_exit(1);
    report = 3;
  }
  if (::syscall(SYS_close_range, 4u, ~0u, 0u) != 0) {
    for (int fd = 4; fd < 1024; ++fd) ::close(fd);
  }
  if (::syscall(SYS_setgroups, account.groups.size(), account.groups.data()) != 0 ||
      ::syscall(SYS_setresgid, account.gid, account.gid, account.gid) != 0 ||
      ::syscall(SYS_setresuid, account.uid, account.uid, account.uid) != 0) {
    ::_exit(1);
  }
  // As the file was opened for hashing: never blocking on a FIFO, never
  // taking a terminal.
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  struct stat info {};
  if (fd < 0 || ::fstat(fd, &info) != 0) ::_exit(1);
  const Opened opened{static_cast<std::uint64_t>(info.st_dev),
                      static_cast<std::uint64_t>(info.st_ino)};
  (void)!::write(report, &opened, sizeof opened);
  ::_exit(0);
}

void reap(pid_t child) {
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

bool client_may_read(std::string_view account_id, const PeerProcess&, const std::string& path,
                     const FileIdentity& hashed) {
  uid_t uid = 0;
  const char* end = account_id.data() + account_id.size();
  if (account_id.empty() || std::from_chars(account_id.data(), end, uid).ptr != end) return false;
  if (path.find('\0') != std::string::npos) return false;
  // The service's own account reads what the service read.
  if (uid == ::geteuid()) return true;

  const std::optional<Account> account = account_of(uid);
  if (!account) return false;

  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return false;
  UniqueHandle reader(ends[0]);
  UniqueHandle writer(ends[1]);
  const pid_t child = ::fork();
  if (child == 0) check_in_child(*account, path.c_str(), writer.get());
  writer.reset();
  if (child < 0) return false;

  Opened opened{};
  std::size_t have = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCheckLimitMs);
  while (have < sizeof opened) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd ready{reader.get(), POLLIN, 0};
    const int polled = left.count() > 0 ? ::poll(&ready, 1, static_cast<int>(left.count())) : 0;
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) {
      ::kill(child, SIGKILL);
      reap(child);
      return false;
    }
    const ssize_t got =
        ::read(reader.get(), reinterpret_cast<char*>(&opened) + have, sizeof opened - have);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    have += static_cast<std::size_t>(got);
  }
  reap(child);
  return have == sizeof opened && FileIdentity{opened.volume, opened.file} == hashed;
}

}  // namespace platform
