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
//
// The program's standard input is /dev/null, and its standard output and
// standard error are two pipes of ours, kept apart, because the programs
// it launches inherit its standard output (and whatever they write there
// is chosen by their callers): what the program writes to standard error,
// its own log, goes to our standard error as it is; what reaches its
// standard output goes to our standard output, every line marked
// "qz-supervise: stdout: " and escaped (control characters, line
// separators, bidirectional controls), so that it can neither pass for one
// of the program's lines nor overwrite one on a terminal. Both are passed
// on in whole lines, each with one write, so that a partial line never
// runs into another; a line is cut every 4096 bytes, so that an endless
// one cannot grow us.
//
// When the program has ended while something it launched still holds its
// standard output, a relay process goes on passing that output on until
// the last holder closes it: a child that outlives the service is not ended
// by a closed pipe when we exit.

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
#include <string_view>

#include "base/log_text.h"
#include "base/utf8.h"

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

constexpr std::size_t kMaxLine = 4096;
constexpr std::string_view kOutputMark = "qz-supervise: stdout: ";

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

// Passes what arrives from one of the program's pipes on to `out_fd` in
// whole lines, marked and escaped when `marked`.
class LineRelay {
 public:
  LineRelay(int out_fd, bool marked) : out_fd_(out_fd), marked_(marked) {}

  void feed(std::string_view bytes) {
    partial_.append(bytes);
    std::size_t start = 0;
    for (std::size_t end; (end = partial_.find('\n', start)) != std::string::npos;
         start = end + 1) {
      emit(std::string_view(partial_).substr(start, end - start));
    }
    partial_.erase(0, start);
    while (partial_.size() >= kMaxLine) {
      // Cut between characters, so the next piece starts with a whole one.
      std::string piece = partial_.substr(0, kMaxLine);
      base::trim_partial_character(piece);
      if (piece.empty()) piece = partial_.substr(0, kMaxLine);
      emit(piece);
      partial_.erase(0, piece.size());
    }
  }

  // The end of the data: a last line without a line feed is passed on.
  void finish() {
    if (!partial_.empty()) emit(partial_);
    partial_.clear();
  }

 private:
  void emit(std::string_view line) {
    std::string text;
    if (marked_) {
      text = kOutputMark;
      for (std::size_t i = 0; i < line.size();) {
        i += base::append_escaped_character(line.substr(i), text);
      }
    } else {
      text = line;
    }
    text += '\n';
    write_all(out_fd_, text);
  }

  int out_fd_;
  bool marked_;
  std::string partial_;
};

enum class Pipe { kData, kEmpty, kEnded };

// Reads once from `fd` into `relay`; at the end of data (every writer gone,
// or a read error) passes the last partial line on.
Pipe pass_on(int fd, LineRelay& relay) {
  char data[4096];
  for (;;) {
    ssize_t size = ::read(fd, data, sizeof data);
    if (size > 0) {
      relay.feed(std::string_view(data, static_cast<std::size_t>(size)));
      return Pipe::kData;
    }
    if (size < 0 && errno == EINTR) continue;
    if (size < 0 && errno == EAGAIN) return Pipe::kEmpty;
    relay.finish();
    return Pipe::kEnded;
  }
}

// Passes on what the pipe (non-blocking) holds now; true when it has ended.
bool drain(int fd, LineRelay& relay) {
  for (;;) {
    switch (pass_on(fd, relay)) {
      case Pipe::kData:
        break;
      case Pipe::kEmpty:
        return false;
      case Pipe::kEnded:
        return true;
    }
  }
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
        "PROGRAM's standard error (its log) is passed on to standard error as it is;\n"
        "its standard output, which the programs it starts inherit, to standard output,\n"
        "each line marked \"qz-supervise: stdout: \" with control characters escaped, so\n"
        "that it cannot pass for PROGRAM's own lines. Its standard input is /dev/null.\n"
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

  // Standard input, output and error open, if only on /dev/null: a
  // descriptor made below must not take one of their numbers.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0 && ::open("/dev/null", O_RDWR) != fd) return 1;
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

  // The program's standard output and standard error, kept apart.
  int output_pipe[2];
  int error_pipe[2];
  if (::pipe2(output_pipe, O_CLOEXEC) != 0 || ::pipe2(error_pipe, O_CLOEXEC) != 0) {
    return fail("pipe");
  }
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, output_pipe[1], STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, error_pipe[1], STDERR_FILENO);

  ::setenv("NOTIFY_SOCKET", socket_path.c_str(), 1);
  pid_t child = -1;
  int spawned = ::posix_spawn(&child, argv[first], &actions, nullptr, argv + first, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(output_pipe[1]);
  ::close(error_pipe[1]);
  if (spawned != 0) {
    errno = spawned;
    return fail(argv[first]);
  }
  int output_fd = output_pipe[0];
  int error_fd = error_pipe[0];
  ::fcntl(output_fd, F_SETFL, O_NONBLOCK);
  ::fcntl(error_fd, F_SETFL, O_NONBLOCK);
  LineRelay output_lines(STDOUT_FILENO, true);
  LineRelay error_lines(STDERR_FILENO, false);

  bool ready = false;
  int exit_code = 1;
  for (;;) {
    int status = 0;
    pid_t ended = ::waitpid(child, &status, WNOHANG);
    if (ended == child) {
      exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    // A descriptor of -1 is one whose pipe has ended: poll skips it.
    pollfd fds[4] = {{notify_fd, POLLIN, 0},
                     {signal_pipe[0], POLLIN, 0},
                     {output_fd, POLLIN, 0},
                     {error_fd, POLLIN, 0}};
    // The timeout only bounds how late a child's exit is noticed.
    ::poll(fds, 4, 100);
    if ((fds[1].revents & POLLIN) != 0) {
      unsigned char byte;
      while (::read(signal_pipe[0], &byte, 1) == 1) ::kill(child, SIGTERM);
    }
    if (fds[2].revents != 0 && pass_on(output_fd, output_lines) == Pipe::kEnded) {
      ::close(output_fd);
      output_fd = -1;
    }
    if (fds[3].revents != 0 && pass_on(error_fd, error_lines) == Pipe::kEnded) {
      ::close(error_fd);
      error_fd = -1;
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

  // The program has ended, and with it every write to its standard error:
  // what is in that pipe is the rest. Its standard output may still be
  // held by what it launched.
  if (error_fd >= 0 && !drain(error_fd, error_lines)) error_lines.finish();
  const bool output_held = output_fd >= 0 && !drain(output_fd, output_lines);
  std::fprintf(stderr, "qz-supervise: service exited with code %d\n", exit_code);
  std::fflush(stderr);
  if (output_held && ::fork() == 0) {
    // The relay: until the last holder closes the pipe.
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::close(notify_fd);
    ::close(signal_pipe[0]);
    ::close(signal_pipe[1]);
    ::fcntl(output_fd, F_SETFL, 0);
    while (pass_on(output_fd, output_lines) != Pipe::kEnded) {
    }
    ::_exit(0);
  }
  ::unlink(socket_path.c_str());
  ::rmdir(directory);
  return exit_code;
}
