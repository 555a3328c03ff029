/*
 * Gives the black box tests their environment settings, their check that the service is listening,
 * and small file helpers. The suite's set-up waits for the port once and stores the outcome as
 * text; each test's set-up then fails with that text unless it is empty. The expected digest comes
 * from the environment or, failing that, from hashing the local copy of the demo child.
 */
#include "service_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace bb {

// Unset and empty variables look the same to callers, which lets them test for empty to choose a
// fallback.
std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

const std::string& allowed_digest() {
  // Worked out on the first call and kept for the whole process, so the file is hashed at most
  // once and later changes to the variable have no effect.
  static const std::string digest = [] {
    std::string given = env_text("QZ_ALLOWED_DIGEST");
    return given.empty() ? sha256_of_file(demo_child_local_path()) : given;
  }();
  return digest;
}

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
    // A pending connect makes the socket writable when it finishes, whether it succeeded or
    // failed; SO_ERROR tells which. If nothing happens within a second, the state stays kUnclear.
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

// The port is probed at least once, even with a limit of 0. The deadline is looked at only after a
// probe, and one probe can take about a second, so the wait may overrun by that much.
bool wait_for_port(PortState wanted, int limit_seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit_seconds);
  while (probe_port() != wanted) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bool target_is_windows() {
  return env_text("QZ_TARGET") == "windows";
}

std::string demo_child_path() {
  return env_text("QZ_DEMO_CHILD");
}

std::string demo_child_local_path() {
  std::string local = env_text("QZ_DEMO_CHILD_LOCAL");
  return local.empty() ? demo_child_path() : local;
}

namespace {

// Why the suite's service is not usable; empty when it is.
std::string& service_failure() {
  static std::string failure;
  return failure;
}

}  // namespace

void ServiceTest::SetUpTestSuite() {
  // A client that the service drops must not end the test binary.
  ::signal(SIGPIPE, SIG_IGN);
  // A safety limit: CTest's fixture has already waited for the port.
  service_failure() = wait_for_port(PortState::kAccepting, 30)
                          ? ""
                          : "127.0.0.1:47890 does not accept: is the service running? "
                            "(CTest starts it; see service_fixture.h)";
}

void ServiceTest::SetUp() {
  ASSERT_TRUE(service_failure().empty()) << service_failure();
  ASSERT_FALSE(demo_child_path().empty()) << "QZ_DEMO_CHILD is not set (see service_fixture.h)";
}

// A file that cannot be opened gives an empty string, just like an empty file.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string make_temp_file(const char* name) {
  std::string path = "/tmp/qz-blackbox-" + std::string(name) + "-XXXXXX";
  // mkstemp replaces the six X characters in place, so path then names the new, empty file. The
  // file stays on disk for the caller to remove.
  int fd = ::mkstemp(path.data());
  if (fd < 0) return {};
  ::close(fd);
  return path;
}

std::string sha256_of_file(const std::string& local_path) {
  // Reading from standard input, sha256sum prints the 64 hex digits first. If the shell cannot
  // open the file, nothing arrives and the length check below yields the failure text.
  std::string command = "sha256sum < '" + local_path + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "<sha256sum failed>";
  char digest[65] = {};
  std::size_t got = std::fread(digest, 1, 64, pipe);
  ::pclose(pipe);
  return got == 64 ? std::string(digest, 64) : "<sha256sum failed>";
}

}  // namespace bb
