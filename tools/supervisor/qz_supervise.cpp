// qz-supervise: runs the service the way a Linux service manager does.
//
//   qz-supervise [--ready-file FILE] PROGRAM [ARG...]
//   qz-supervise --version | --help
//
// Creates a notify socket, starts PROGRAM with NOTIFY_SOCKET naming it, and
// says so on standard error when the program reports READY=1 (and, with
// --ready-file, writes the program's pid to FILE). Ctrl-C and SIGTERM are
// passed on to the program as its stop request (SIGTERM). Exits with the
// program's exit code, or 128 + the signal that ended it.
//
// Notifications are taken only from the started program: the sender's
// credentials are checked on every datagram.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

int signal_pipe[2] = {-1, -1};

void on_signal(int signal_number) {
  unsigned char byte = static_cast<unsigned char>(signal_number);
  ssize_t ignored = ::write(signal_pipe[1], &byte, 1);
  (void)ignored;
}

int fail(const char* what) {
  std::fprintf(stderr, "qz-supervise: %s: %s\n", what, std::strerror(errno));
  return 1;
}

constexpr const char kUsage[] = "Usage: qz-supervise [--ready-file FILE] PROGRAM [ARG...]\n";

// Standard output, for --version and --help; 1 when it could not be written.
int print(const char* text) {
  return std::fputs(text, stdout) >= 0 && std::fflush(stdout) == 0 ? 0 : 1;
}

bool contains_ready(const std::string& message) {
  std::size_t start = 0;
  while (start <= message.size()) {
    std::size_t end = message.find('\n', start);
    if (end == std::string::npos) end = message.size();
    if (message.compare(start, end - start, "READY=1") == 0) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    return print("qz-supervise " QZ_VERSION "\n");
  }
  if (argc > 1 && std::strcmp(argv[1], "--help") == 0) {
    std::string text = kUsage;
    text +=
        "       qz-supervise --version | --help\n"
        "\n"
        "Runs PROGRAM the way a Linux service manager does: with NOTIFY_SOCKET naming a\n"
        "socket of its own, saying on standard error when PROGRAM reports READY=1. Ctrl-C\n"
        "and SIGTERM are passed on to PROGRAM as SIGTERM. Exits with PROGRAM's exit code,\n"
        "or 128 + the number of the signal that ended it.\n"
        "\n"
        "  --ready-file FILE  once PROGRAM is ready, write its pid to FILE\n"
        "\n"
        "Example: qz-supervise /usr/sbin/qz-helper-service\n";
    return print(text.c_str());
  }
  int first = 1;
  const char* ready_file = nullptr;
  if (argc > 2 && std::strcmp(argv[1], "--ready-file") == 0) {
    ready_file = argv[2];
    first = 3;
  }
  // An option this program does not know is a mistake, not a program to run
  // (a program whose name starts with '-' is still reachable as ./-name).
  if (first >= argc || argv[first][0] == '-') {
    std::fputs(kUsage, stderr);
    return 2;
  }

  char directory_template[] = "/tmp/qz-supervise.XXXXXX";
  char* directory = ::mkdtemp(directory_template);
  if (directory == nullptr) return fail("cannot create a directory for the notify socket");
  std::string socket_path = std::string(directory) + "/notify";

  int notify_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (notify_fd < 0) return fail("socket");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
  if (::bind(notify_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return fail("bind");
  }
  int on = 1;
  ::setsockopt(notify_fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);

  if (::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return fail("pipe");
  struct sigaction action {};
  action.sa_handler = on_signal;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);

  ::setenv("NOTIFY_SOCKET", socket_path.c_str(), 1);
  pid_t child = -1;
  int spawned = ::posix_spawn(&child, argv[first], nullptr, nullptr, argv + first, environ);
  if (spawned != 0) {
    errno = spawned;
    return fail(argv[first]);
  }

  bool ready = false;
  int exit_code = 1;
  for (;;) {
    int status = 0;
    pid_t ended = ::waitpid(child, &status, WNOHANG);
    if (ended == child) {
      exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      std::fprintf(stderr, "qz-supervise: service exited with code %d\n", exit_code);
      break;
    }
    pollfd fds[2] = {{notify_fd, POLLIN, 0}, {signal_pipe[0], POLLIN, 0}};
    // The timeout only bounds how late a child's exit is noticed.
    ::poll(fds, 2, 100);
    if ((fds[1].revents & POLLIN) != 0) {
      unsigned char byte;
      while (::read(signal_pipe[0], &byte, 1) == 1) ::kill(child, SIGTERM);
    }
    if ((fds[0].revents & POLLIN) != 0) {
      for (;;) {
        char data[4096];
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
        iovec io{data, sizeof data - 1};
        msghdr message{};
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        ssize_t size = ::recvmsg(notify_fd, &message, MSG_DONTWAIT);
        if (size < 0) break;
        const ucred* sender = nullptr;
        for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
             header = CMSG_NXTHDR(&message, header)) {
          if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_CREDENTIALS) {
            sender = reinterpret_cast<const ucred*>(CMSG_DATA(header));
          }
        }
        if (sender == nullptr || sender->pid != child) continue;  // not our service
        if (!ready && contains_ready(std::string(data, static_cast<std::size_t>(size)))) {
          ready = true;
          std::fprintf(stderr, "qz-supervise: service ready (pid %d)\n", static_cast<int>(child));
          if (ready_file != nullptr) {
            if (FILE* file = std::fopen(ready_file, "w")) {
              std::fprintf(file, "%d\n", static_cast<int>(child));
              std::fclose(file);
            }
          }
        }
      }
    }
  }
  ::unlink(socket_path.c_str());
  ::rmdir(directory);
  return exit_code;
}
