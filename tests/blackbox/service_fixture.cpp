#include "service_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

namespace bb {

const std::string& allowed_digest() {
  static const std::string digest = [] {
    const char* value = std::getenv("QZ_ALLOWED_DIGEST");
    return std::string(value != nullptr && *value != '\0' ? value : QZ_ALLOWED_DIGEST);
  }();
  return digest;
}

namespace {

using Clock = std::chrono::steady_clock;

// Safety limits only: a healthy service is up or gone long before them.
constexpr auto kStartLimit = std::chrono::seconds(60);
constexpr auto kStopLimit = std::chrono::seconds(30);
constexpr auto kPollInterval = std::chrono::milliseconds(20);

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

PortState probe_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return PortState::kUnclear;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kServicePort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  PortState state = PortState::kUnclear;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    state = PortState::kAccepting;
  } else if (errno == ECONNREFUSED) {
    state = PortState::kRefused;
  } else if (errno == EINPROGRESS) {
    pollfd waiting{fd, POLLOUT, 0};
    if (::poll(&waiting, 1, 1000) == 1) {
      int error = 0;
      socklen_t length = sizeof error;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
      if (error == 0) state = PortState::kAccepting;
      if (error == ECONNREFUSED) state = PortState::kRefused;
    }
  }
  ::close(fd);
  return state;
}

namespace {

// Runs `command` with /bin/sh -c and waits for it; "" on exit status 0.
std::string run_shell(const std::string& command) {
  const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
  pid_t pid = 0;
  int spawned = ::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ);
  if (spawned != 0) return "cannot run /bin/sh: " + std::string(std::strerror(spawned));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  std::ostringstream text;
  text << "'" << command << "' ended with wait status " << status;
  return text.str();
}

class Service {
 public:
  // "" once the service accepts connections; otherwise what went wrong.
  std::string start() {
    if (std::string error = wait_for_port(PortState::kRefused, kStopLimit); !error.empty()) {
      return "before starting: 127.0.0.1:47890 is still held by another process (" + error + ")";
    }
    if (std::optional<std::string> command = env("QZ_START_COMMAND")) {
      if (std::string error = run_shell(*command); !error.empty()) return error;
      external_ = true;
    } else if (std::string error = spawn(); !error.empty()) {
      return error;
    }
    if (std::string error = wait_for_port(PortState::kAccepting, kStartLimit); !error.empty()) {
      return "the service did not start accepting: " + error + stderr_note();
    }
    return {};
  }

  // "" once the port refuses connections again; otherwise what went wrong.
  std::string stop() {
    std::string error;
    if (external_) {
      std::optional<std::string> command = env("QZ_STOP_COMMAND");
      error = command ? run_shell(*command) : "QZ_START_COMMAND is set but QZ_STOP_COMMAND is not";
      external_ = false;
    } else if (pid_ > 0) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        error = "the service ended by itself during the suite, wait status " +
                std::to_string(status) + stderr_note();
      } else {
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
      }
      pid_ = -1;
      close_notify_socket();
      remove_output_files();
    } else {
      return {};  // nothing of ours is running
    }
    if (!error.empty()) return error;
    return wait_for_port(PortState::kRefused, kStopLimit);
  }

  std::string stderr_text() const { return stderr_path_.empty() ? "" : read_file(stderr_path_); }
  std::string stdout_text() const { return stdout_path_.empty() ? "" : read_file(stdout_path_); }

 private:
  std::string spawn() {
    remove_output_files();
    stderr_path_ = make_temp_file("stderr");
    stdout_path_ = make_temp_file("stdout");
    if (stderr_path_.empty() || stdout_path_.empty()) return "cannot create temporary files";
    if (std::string error = open_notify_socket(); !error.empty()) {
      close_notify_socket();
      return error;
    }
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 1, stdout_path_.c_str(), O_WRONLY | O_TRUNC, 0);
    ::posix_spawn_file_actions_addopen(&actions, 2, stderr_path_.c_str(), O_WRONLY | O_TRUNC, 0);
    // The service's environment is ours, with NOTIFY_SOCKET naming our socket.
    std::vector<std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      if (std::strncmp(*entry, "NOTIFY_SOCKET=", 14) != 0) variables.emplace_back(*entry);
    }
    variables.push_back("NOTIFY_SOCKET=" + notify_path_);
    std::vector<char*> envp;
    for (std::string& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);

    const char* program = QZ_DEFAULT_SERVICE_COMMAND;
    const char* argv[] = {program, nullptr};
    int spawned =
        ::posix_spawn(&pid_, program, &actions, nullptr, const_cast<char**>(argv), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      pid_ = -1;
      close_notify_socket();
      return std::string("cannot spawn ") + program + ": " + std::strerror(spawned);
    }
    return {};
  }

  void remove_output_files() {
    if (!stderr_path_.empty()) ::unlink(stderr_path_.c_str());
    if (!stdout_path_.empty()) ::unlink(stdout_path_.c_str());
    stderr_path_.clear();
    stdout_path_.clear();
  }

  // The service runs only under a service manager, which it finds through
  // NOTIFY_SOCKET: the fixture keeps a datagram socket there for it. The
  // readiness message is not needed (the port is polled) and stays unread.
  std::string open_notify_socket() {
    char directory[] = "/tmp/qz-blackbox-notify-XXXXXX";
    if (::mkdtemp(directory) == nullptr) return "cannot create a directory for the notify socket";
    notify_directory_ = directory;
    notify_path_ = notify_directory_ + "/notify";
    notify_fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, notify_path_.c_str(), notify_path_.size() + 1);
    if (notify_fd_ < 0 ||
        ::bind(notify_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      return std::string("cannot open the notify socket: ") + std::strerror(errno);
    }
    return {};
  }

  void close_notify_socket() {
    if (notify_fd_ >= 0) ::close(notify_fd_);
    notify_fd_ = -1;
    if (!notify_path_.empty()) ::unlink(notify_path_.c_str());
    if (!notify_directory_.empty()) ::rmdir(notify_directory_.c_str());
    notify_path_.clear();
    notify_directory_.clear();
  }

  // Polls until the port is in `wanted`; a spawned service that ends
  // meanwhile fails the wait at once.
  std::string wait_for_port(PortState wanted, Clock::duration limit) {
    const Clock::time_point deadline = Clock::now() + limit;
    for (;;) {
      if (probe_port() == wanted) return {};
      if (wanted == PortState::kAccepting && pid_ > 0) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
          pid_ = -1;
          close_notify_socket();
          return "the service process ended with wait status " + std::to_string(status);
        }
      }
      if (Clock::now() > deadline) {
        return std::string("gave up after ") +
               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) +
               " s waiting for the port to " +
               (wanted == PortState::kAccepting ? "accept" : "refuse");
      }
      std::this_thread::sleep_for(kPollInterval);
    }
  }

  std::string stderr_note() const {
    std::string text = stderr_text();
    return text.empty() ? "" : "; service stderr: " + text;
  }

  bool external_ = false;
  pid_t pid_ = -1;
  std::string stderr_path_;
  std::string stdout_path_;
  int notify_fd_ = -1;
  std::string notify_directory_;
  std::string notify_path_;
};

Service& the_service() {
  static Service service;
  return service;
}

// Why the current suite's service is not usable; empty when it is.
std::string& start_failure() {
  static std::string failure;
  return failure;
}

}  // namespace

bool target_is_windows() {
  return env("QZ_TARGET").value_or("linux") == "windows";
}

std::string demo_child_path() {
  if (std::optional<std::string> path = env("QZ_DEMO_CHILD")) return *path;
  if (target_is_windows()) return {};
  // <build>/<service build>/qz-helper-service -> <build>/demo/demo-child
  std::string service = QZ_DEFAULT_SERVICE_COMMAND;
  std::size_t slash = service.rfind('/');
  if (slash == std::string::npos || slash == 0) return {};
  slash = service.rfind('/', slash - 1);
  if (slash == std::string::npos) return {};
  std::string guess = service.substr(0, slash) + "/demo/demo-child";
  return ::access(guess.c_str(), R_OK) == 0 ? guess : std::string();
}

std::string demo_child_local_path() {
  if (std::optional<std::string> path = env("QZ_DEMO_CHILD_LOCAL")) return *path;
  return demo_child_path();
}

std::string service_stderr() {
  return the_service().stderr_text();
}
std::string service_stdout() {
  return the_service().stdout_text();
}

void ServiceTest::SetUpTestSuite() {
  // A client that the service drops must not end the test binary.
  ::signal(SIGPIPE, SIG_IGN);
  start_failure() = the_service().start();
}

void ServiceTest::TearDownTestSuite() {
  std::string error = the_service().stop();
  if (!error.empty()) ADD_FAILURE() << "stopping the service: " << error;
}

void ServiceTest::SetUp() {
  ASSERT_TRUE(start_failure().empty()) << "starting the service: " << start_failure();
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A temporary file for the spawned service's output; "" on failure.
std::string make_temp_file(const char* name) {
  std::string path = "/tmp/qz-blackbox-" + std::string(name) + "-XXXXXX";
  int fd = ::mkstemp(path.data());
  if (fd < 0) return {};
  ::close(fd);
  return path;
}

}  // namespace bb
