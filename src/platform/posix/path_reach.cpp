#include "platform/path_reach.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <vector>

#include "platform/posix/uid_text.h"

namespace platform {

namespace {

// The ids an account's own programs have: its uid, and its primary and
// supplementary groups as the user database gives them when it logs in.
// An id the database does not know (a subordinate uid of a user namespace,
// most often) gets the overflow group and no other: it reaches only what
// everyone may.
struct Credentials {
  uid_t uid = 0;
  gid_t gid = 65534;
  std::vector<gid_t> groups;
};

Credentials credentials_of(uid_t uid) {
  Credentials credentials;
  credentials.uid = uid;
  long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 1024);
  passwd entry{};
  passwd* found = nullptr;
  for (int attempt = 0;; ++attempt) {
    const int error = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE && attempt < 6) {
      buffer.resize(buffer.size() * 4);
      continue;
    }
    if (error != 0 || found == nullptr || found->pw_name == nullptr) return credentials;
    break;
  }
  credentials.gid = found->pw_gid;
  int count = 32;
  for (int attempt = 0; attempt < 8; ++attempt) {
    credentials.groups.resize(static_cast<std::size_t>(count));
    int wanted = count;
    if (::getgrouplist(found->pw_name, found->pw_gid, credentials.groups.data(), &wanted) >= 0) {
      credentials.groups.resize(static_cast<std::size_t>(wanted));
      return credentials;
    }
    count = wanted > count ? wanted : count * 2;
  }
  // Too many groups to list: checked with the primary group alone.
  credentials.groups.assign(1, found->pw_gid);
  return credentials;
}

// What the checking task reports, in memory it shares with the service.
struct Report {
  long error = EIO;  // 0 when the path was reached
  bool readable = false;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

struct TaskInput {
  const Credentials* credentials;
  const char* path;
  Report* report;
};

// A system call made directly: the checking task shares the service's
// memory but is no thread of its C library, so it may touch no errno, lock
// or allocator of it. Returns the result, or -errno.
[[gnu::always_inline]] inline long raw_call(long number, long a = 0, long b = 0, long c = 0,
                                            long d = 0, long e = 0) {
#if defined(__x86_64__)
  register long r10 asm("r10") = d;
  register long r8 asm("r8") = e;
  long result;
  asm volatile("syscall"
               : "=a"(result)
               : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8)
               : "rcx", "r11", "memory");
  return result;
#elif defined(__aarch64__)
  register long x8 asm("x8") = number;
  register long x0 asm("x0") = a;
  register long x1 asm("x1") = b;
  register long x2 asm("x2") = c;
  register long x3 asm("x3") = d;
  register long x4 asm("x4") = e;
  asm volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4) : "memory");
  return x0;
#else
#error "the path check needs raw system calls for this architecture"
#endif
}

// The checking task. It runs on a stack of its own in the service's
// memory, with system calls only; the sanitizers' instrumentation, which
// would call into their runtimes from a task they know nothing of, is left
// out (the one spelling that both GCC and clang take for all three).
__attribute__((no_sanitize("address", "thread", "undefined"))) int check_task(void* argument) {
  const TaskInput& input = *static_cast<const TaskInput*>(argument);
  Report& report = *input.report;
  // Ended with the thread that waits for it, whatever ends that.
  raw_call(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL);
  // A descriptor table of its own, empty (nothing of the service's is
  // copied, however many connections it holds): what the check opens goes
  // with the task, however the task ends.
  long result = raw_call(SYS_close_range, 0, static_cast<long>(~0u), CLOSE_RANGE_UNSHARE);
  if (result != 0) {
    report.error = -result;
    return 0;
  }
  // The client's ids for file access alone. The raw calls change this task
  // only; setfsuid answers with the previous id, so each is asked again to
  // see that it took.
  const Credentials& credentials = *input.credentials;
  result = raw_call(SYS_setgroups, static_cast<long>(credentials.groups.size()),
                    reinterpret_cast<long>(credentials.groups.data()));
  if (result != 0) {
    report.error = -result;
    return 0;
  }
  raw_call(SYS_setfsgid, credentials.gid);
  raw_call(SYS_setfsuid, credentials.uid);
  if (raw_call(SYS_setfsgid, -1) != static_cast<long>(credentials.gid) ||
      raw_call(SYS_setfsuid, -1) != static_cast<long>(credentials.uid)) {
    report.error = EPERM;
    return 0;
  }
  // Reached as stat would reach it: every directory on the way searched,
  // links followed, the file itself neither opened nor read.
  const long fd =
      raw_call(SYS_openat, AT_FDCWD, reinterpret_cast<long>(input.path), O_PATH | O_CLOEXEC);
  if (fd < 0) {
    report.error = -fd;
    return 0;
  }
  struct stat info {};
  result = raw_call(SYS_fstat, fd, reinterpret_cast<long>(&info));
  if (result != 0) {
    report.error = -result;
    return 0;
  }
  report.device = static_cast<std::uint64_t>(info.st_dev);
  report.inode = static_cast<std::uint64_t>(info.st_ino);
  // Readable by the client's own ids (AT_EACCESS: the file-system ids
  // above, not the real ones).
  report.readable = raw_call(SYS_faccessat2, fd, reinterpret_cast<long>(""), R_OK,
                             AT_EMPTY_PATH | AT_EACCESS) == 0;
  report.error = 0;
  return 0;
}

// The task's stack: a mapping of its own, with a guard page below it.
constexpr std::size_t kStackBytes = 64 * 1024;
constexpr std::size_t kGuardBytes = 4096;

class TaskStack {
 public:
  TaskStack() {
    void* mapped = ::mmap(nullptr, kStackBytes, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mapped == MAP_FAILED) return;
    if (::mprotect(mapped, kGuardBytes, PROT_NONE) != 0) {
      ::munmap(mapped, kStackBytes);
      return;
    }
    base_ = static_cast<char*>(mapped);
  }
  ~TaskStack() {
    if (base_ != nullptr) ::munmap(base_, kStackBytes);
  }
  TaskStack(const TaskStack&) = delete;
  TaskStack& operator=(const TaskStack&) = delete;

  bool valid() const { return base_ != nullptr; }
  void* top() const { return base_ + kStackBytes; }

 private:
  char* base_ = nullptr;
};

// The C library's own clone. A sanitizer's runtime may put a clone of its
// own in front of it (ThreadSanitizer's takes every clone for a fork and
// runs its fork bookkeeping in the new task, which in a task that shares
// the service's memory corrupts the runtime's state); the check's task
// makes raw system calls only and needs none of that.
using CloneFunction = int (*)(int (*)(void*), void*, int, void*, ...);
CloneFunction c_library_clone() {
  static const CloneFunction found = [] {
    void* library = ::dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
    void* symbol = library != nullptr ? ::dlsym(library, "clone") : nullptr;
    return symbol != nullptr ? reinterpret_cast<CloneFunction>(symbol) : &::clone;
  }();
  return found;
}

// Ends the task for certain: it is killed (a client cannot make it ignore
// that) and reaped. A task stuck where even a kill waits (an uninterruptible
// file system) holds this thread until it ends; the caller's own bounds
// count such threads.
void end_task(const UniqueHandle& pidfd) {
  ::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0);
  siginfo_t info{};
  while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd.get()), &info,
                  WEXITED | __WALL) != 0 &&
         errno == EINTR) {
  }
}

}  // namespace

PathReach reach_as(const PeerOwner& owner, const std::string& path,
                   std::chrono::milliseconds bound) {
  PathReach reach;
  const std::optional<uid_t> known = uid_from_text(owner.account_id);
  if (!known) return reach;
  const uid_t uid = *known;
  if (path.empty() || path.find('\0') != std::string::npos) return reach;

  // The service's own account reaches and reads whatever the service does.
  if (uid == ::geteuid()) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return reach;
    reach.reached = true;
    reach.readable = true;
    reach.identity = {static_cast<std::uint64_t>(info.st_dev),
                      static_cast<std::uint64_t>(info.st_ino)};
    return reach;
  }

  const Credentials credentials = credentials_of(uid);
  Report report;
  TaskInput input{&credentials, path.c_str(), &report};
  TaskStack stack;
  if (!stack.valid()) return reach;

  // CLONE_VM: no copy of the service's memory. CLONE_FILES: nor of its
  // descriptor table, which the task at once trades for an empty one of
  // its own. No exit signal: the service's other children are none of its
  // business; the pidfd tells when it ends.
  int raw_pidfd = -1;
  const int task = c_library_clone()(check_task, stack.top(), CLONE_VM | CLONE_FILES | CLONE_PIDFD,
                                     &input, &raw_pidfd);
  if (task < 0) return reach;
  const UniqueHandle pidfd(raw_pidfd);

  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd ended{pidfd.get(), POLLIN, 0};
    const int polled = left.count() > 0 ? ::poll(&ended, 1, static_cast<int>(left.count())) : 0;
    if (polled < 0 && errno == EINTR) continue;
    end_task(pidfd);
    if (polled <= 0) return reach;  // out of time: not known, so not reached
    break;
  }
  if (report.error != 0) return reach;
  reach.reached = true;
  reach.readable = report.readable;
  reach.identity = {report.device, report.inode};
  return reach;
}

}  // namespace platform
