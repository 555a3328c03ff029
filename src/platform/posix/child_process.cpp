#include "platform/child_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/posix/write_all.h"

extern char** environ;

namespace platform {
namespace {

OsError last_error() {
  return OsError{static_cast<std::uint32_t>(errno)};
}

// Moves `handle` to a descriptor number of 3 or more. The child's set-up
// overwrites descriptor 2 and relies on 0 to 2 being either the service's
// own standard streams or absent; a service started with a standard stream
// closed would otherwise get one of our pipes or the program file there.
Status move_above_standard_streams(UniqueHandle& handle) {
  if (handle.get() > STDERR_FILENO) return Ok{};
  int moved = ::fcntl(handle.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return last_error();
  handle.reset(moved);
  return Ok{};
}

struct PipeEnds {
  UniqueHandle read_end;
  UniqueHandle write_end;
};

Result<PipeEnds> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return last_error();
  PipeEnds ends{UniqueHandle(fds[0]), UniqueHandle(fds[1])};
  if (Status moved = move_above_standard_streams(ends.read_end); !moved) return moved.error();
  if (Status moved = move_above_standard_streams(ends.write_end); !moved) return moved.error();
  return ends;
}

void wait_for_exit(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Everything the child needs, prepared before it is made: between clone
// and exec the child shares the service's memory and may only make plain
// system calls, so nothing there allocates, takes a lock or writes memory
// but its own stack.
struct ChildPlan {
  int program_fd;
  int stderr_write_fd;
  int report_fd;
  char** argv;
  char** envp;
  rlim_t descriptor_limit;
  rlimit child_descriptor_limit;
};

// The service's environment without what belongs to its service manager:
// NOTIFY_SOCKET would let the program speak to the manager as the service
// ("READY=1", "STOPPING=1", "MAINPID=..." under NotifyAccess=all).
std::vector<char*> child_environment() {
  std::vector<char*> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, "NOTIFY_SOCKET=", 14) != 0) variables.push_back(*entry);
  }
  variables.push_back(nullptr);
  return variables;
}

[[noreturn]] void report_and_exit(int report_fd, int error) {
  (void)write_all(report_fd, std::string_view(reinterpret_cast<const char*>(&error), sizeof error));
  ::_exit(127);
}

void set_close_on_exec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// Marks every descriptor from 3 up close-on-exec. Marking rather than
// closing keeps the program file and the report pipe usable until the exec
// itself succeeds.
void close_extra_descriptors_on_exec(const ChildPlan& plan) {
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;

  // Older kernels: walk /proc/self/fd with getdents64, which, unlike
  // opendir, does not allocate.
  int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    alignas(8) char entries[4096];
    bool listed = true;
    for (;;) {
      long got = ::syscall(SYS_getdents64, dir, entries, sizeof entries);
      if (got < 0) {
        listed = false;
        break;
      }
      if (got == 0) break;
      for (long offset = 0; offset < got;) {
        const auto* entry = reinterpret_cast<const struct dirent64*>(entries + offset);
        int fd = 0;
        bool numeric = entry->d_name[0] != '\0';
        for (const char* c = entry->d_name; *c != '\0'; ++c) {
          if (*c < '0' || *c > '9') {
            numeric = false;
            break;
          }
          fd = fd * 10 + (*c - '0');
        }
        if (numeric && fd > STDERR_FILENO && fd != dir) set_close_on_exec(fd);
        offset += entry->d_reclen;
      }
    }
    ::close(dir);
    if (listed) return;
  }

  for (rlim_t fd = 3; fd < plan.descriptor_limit; ++fd) set_close_on_exec(static_cast<int>(fd));
}

[[noreturn]] void run_child(const ChildPlan& plan) {
  // The service may handle or ignore signals and block some in its
  // threads; the program must start with the defaults. Dispositions first,
  // while everything is still blocked, then the mask.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    if (signal_number == SIGKILL || signal_number == SIGSTOP) continue;
    ::sigaction(signal_number, &default_action, nullptr);  // fails harmlessly for reserved ones
  }
  sigset_t empty_set;
  sigemptyset(&empty_set);
  ::sigprocmask(SIG_SETMASK, &empty_set, nullptr);

  // Standard input and output stay the service's own; standard error
  // becomes the pipe. dup2 gives descriptor 2 without close-on-exec.
  if (::dup2(plan.stderr_write_fd, STDERR_FILENO) < 0) report_and_exit(plan.report_fd, errno);

  close_extra_descriptors_on_exec(plan);
  if (plan.child_descriptor_limit.rlim_max != 0) {
    ::setrlimit(RLIMIT_NOFILE, &plan.child_descriptor_limit);
  }

  // Exec the sealed copy that was hashed, never the path: whatever happens
  // to the file meanwhile, these are the bytes that run.
  ::execveat(plan.program_fd, "", plan.argv, plan.envp, AT_EMPTY_PATH);
  int error = errno;
  if (error == ENOENT) {
    // A "#!" script: the kernel hands its interpreter /dev/fd/N, which does
    // not exist once the close-on-exec descriptor is gone. Keep it open
    // across the exec and try once more.
    int flags = ::fcntl(plan.program_fd, F_GETFD);
    if (flags >= 0 && ::fcntl(plan.program_fd, F_SETFD, flags & ~FD_CLOEXEC) == 0) {
      ::execveat(plan.program_fd, "", plan.argv, plan.envp, AT_EMPTY_PATH);
      error = errno;
    }
  }
  report_and_exit(plan.report_fd, error);
}

// A sanitizer's runtime keeps the calling thread's state in memory that a
// child sharing the service's memory would change under it: sanitized
// builds fork instead.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Blocks every signal in the calling thread for its lifetime, so that no
// handler of the service runs in the child between clone and exec.
class AllSignalsBlocked {
 public:
  AllSignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &saved_);
  }
  ~AllSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  AllSignalsBlocked(const AllSignalsBlocked&) = delete;
  AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;

 private:
  sigset_t saved_;
};

}  // namespace

std::uint32_t ChildProcess::id() const {
  return static_cast<std::uint32_t>(pid_);
}

void ChildProcess::terminate_and_wait() {
  // Never signal pid 0 or -1: those address whole process groups.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  wait_for_exit(pid_);
  pid_ = -1;
}

Result<std::size_t> StderrPipe::read(char* buffer, std::size_t size) {
  for (;;) {
    ssize_t got = ::read(handle_.get(), buffer, size);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    if (errno == EPIPE) return std::size_t{0};
    return last_error();
  }
}

Result<StderrPipePair> create_stderr_pipe() {
  Result<PipeEnds> ends = make_pipe();
  if (!ends) return ends.error();
  return StderrPipePair{StderrPipe(std::move(ends.value().read_end)),
                        std::move(ends.value().write_end)};
}

Result<ChildProcess> spawn_child(ProgramFile file, const std::string& path, const std::string& arg,
                                 UniqueHandle stderr_child_end) {
  UniqueHandle program = std::move(file.handle());
  if (!program.valid() || !stderr_child_end.valid()) return OsError{EBADF};
  if (Status moved = move_above_standard_streams(program); !moved) return moved.error();

  // The child writes its exec error here; a successful exec closes the
  // write end (close-on-exec) and the service reads end of data.
  Result<PipeEnds> report_pipe = make_pipe();
  if (!report_pipe) return report_pipe.error();

  std::string argv0 = path;
  std::string argv1 = arg;
  char* argv[] = {argv0.data(), argv1.data(), nullptr};
  std::vector<char*> envp = child_environment();

  rlimit limit{};
  rlim_t descriptor_limit = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    descriptor_limit = limit.rlim_cur;
  }
  // The service raised its own soft limit for its connections; the program
  // starts with the customary 1024, which select()-based code relies on.
  rlimit child_limit = limit;
  if (child_limit.rlim_cur > 1024) child_limit.rlim_cur = 1024;
  const ChildPlan plan{program.get(),
                       stderr_child_end.get(),
                       report_pipe.value().write_end.get(),
                       argv,
                       envp.data(),
                       descriptor_limit,
                       child_limit};

  // The child shares the service's memory until its exec, as
  // posix_spawn's does, and the calling thread waits until then: no copy
  // of the service's page tables (a fork of a process with dozens of
  // threads and arenas costs far more than the exec itself). It runs on a
  // stack of its own.
  constexpr std::size_t kChildStackBytes = 64 * 1024;
  auto child_stack = std::make_unique_for_overwrite<std::max_align_t[]>(kChildStackBytes /
                                                                        sizeof(std::max_align_t));
  pid_t pid;
  {
    AllSignalsBlocked blocked;
    if constexpr (kSanitized) {
      pid = ::fork();
      if (pid == 0) run_child(plan);
    } else {
      pid = ::clone(
          [](void* argument) -> int { run_child(*static_cast<const ChildPlan*>(argument)); },
          child_stack.get() + kChildStackBytes / sizeof(std::max_align_t),
          CLONE_VM | CLONE_VFORK | SIGCHLD, const_cast<ChildPlan*>(&plan));
    }
  }
  if (pid < 0) return last_error();

  // Only the child may hold the write ends now: the stderr pipe must reach
  // end of data when the child's side is gone, the report pipe when the
  // exec has happened.
  stderr_child_end.reset();
  report_pipe.value().write_end.reset();
  program.reset();

  int exec_error = 0;
  ssize_t got;
  do {
    got = ::read(report_pipe.value().read_end.get(), &exec_error, sizeof exec_error);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof exec_error)) {
    wait_for_exit(pid);
    return OsError{static_cast<std::uint32_t>(exec_error)};
  }
  // End of data: the exec succeeded. (A failed read here cannot tell us
  // otherwise, and the child exists either way, so it is managed.)

  return ChildProcess(pid);
}

}  // namespace platform
