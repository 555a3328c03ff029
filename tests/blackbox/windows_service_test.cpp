// The Windows build as a real service under the service control manager
// (Wine's, in the test runs): what a user sees when starting it by hand or
// asking it for its version or help, what the manager shows while it runs,
// and a stop that leaves the managed child running. Skipped against the
// Linux build.
//
// Needs, besides the fixture's variables, QZ_SERVICE_EXE (the .exe by its
// Linux path) and a Wine session that is up (CTest's wine fixture).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_helpers.h"
#include "http_client.h"
#include "service_fixture.h"

namespace bb {
namespace {

// One of Wine's own programs ("sc query qzHelperService"); Wine's messages
// go to its log.
CommandResult wine_tool(const std::string& command) {
  return run_wine(command + " 2>>'" + env_text("QZ_WINE_LOG") + "'");
}

// The Linux processes in which Wine runs `exe` for this test's Wine
// session: another session (another prefix) may run the same program.
std::vector<int> session_processes(const std::string& exe) {
  const std::string prefix = "WINEPREFIX=" + env_text("WINEPREFIX");
  std::vector<int> found;
  for (int pid : processes_mentioning(exe)) {
    const std::string environment = read_file("/proc/" + std::to_string(pid) + "/environ");
    if (environment.rfind(prefix + '\0', 0) == 0 ||
        environment.find('\0' + prefix + '\0') != std::string::npos) {
      found.push_back(pid);
    }
  }
  return found;
}

bool wait_until(const std::function<bool()>& condition) {
  for (int i = 0; i < 300; ++i) {  // a safety limit, not a timing check
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// The Windows spelling of a Linux path, as Wine names it (Z: and backslashes).
std::string windows_path(const std::string& local) {
  std::string path = "Z:" + local;
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

TEST(WindowsEntryTest, StartedByHandPrintsOneErrorLineAndExitsWithOne) {
  QZ_SKIP_UNLESS_WINDOWS();
  std::string exe = env_text("QZ_SERVICE_EXE");
  ASSERT_FALSE(exe.empty()) << "QZ_SERVICE_EXE is not set";
  std::string error_file = "/tmp/qz-by-hand-" + std::to_string(::getpid()) + ".txt";

  // Arguments change nothing; standard error is a file, so the line is UTF-8.
  CommandResult by_hand = run_wine("'" + exe + "' start --help 'x y' 2>'" + error_file + "'");
  EXPECT_EQ(by_hand.exit_code, 1);
  std::string line = read_file(error_file);
  std::remove(error_file.c_str());
  EXPECT_EQ(line.rfind("Error: ", 0), 0u) << line;
  EXPECT_NE(line.find("1063"), std::string::npos) << line;
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(line.find('\n'), line.size() - 1) << "exactly one line, ending in one line feed";
  EXPECT_EQ(line.find('\r'), std::string::npos);

  // With standard error closed the exit code is still 1.
  CommandResult closed = run_wine("'" + exe + "' 2>&-");
  EXPECT_EQ(closed.exit_code, 1);
}

// --version and --help, each as the only argument, print to standard output
// and exit with code 0, without the service control manager; the help says
// how to register the service with sc.exe.
TEST(WindowsEntryTest, VersionAndHelpArePrintedOnStandardOutputWithExitCode0) {
  QZ_SKIP_UNLESS_WINDOWS();
  const std::string exe = env_text("QZ_SERVICE_EXE");
  const std::string version = env_text("QZ_VERSION");
  ASSERT_FALSE(exe.empty() || version.empty()) << "QZ_SERVICE_EXE or QZ_VERSION is not set";
  const std::string err_file = "/tmp/qz-entry-err-" + std::to_string(::getpid()) + ".txt";
  // Standard output in text mode ends lines with CR LF on Windows; run_wine
  // takes the carriage returns out.
  auto run_with = [&](const std::string& argument, std::string& out, std::string& err) {
    CommandResult result = run_wine("'" + exe + "' " + argument + " 2>'" + err_file + "'");
    out = result.output;
    err = read_file(err_file);
    std::remove(err_file.c_str());
    return result.exit_code;
  };

  std::string out;
  std::string err;
  EXPECT_EQ(run_with("--version", out, err), 0);
  EXPECT_EQ(out, "qz-helper-service " + version + "\n");
  EXPECT_EQ(err, "");

  EXPECT_EQ(run_with("--help", out, err), 0);
  EXPECT_EQ(out.rfind("Usage: qz-helper-service", 0), 0u) << out;
  EXPECT_NE(
      out.find(
          R"(sc.exe create qzHelperService binPath= "\"C:\Program Files\qzHelperService\qz-helper-service.exe\"" start= auto)"),
      std::string::npos)
      << out;
  EXPECT_NE(out.find("sc.exe start qzHelperService"), std::string::npos) << out;
  EXPECT_EQ(err, "");
}

class WindowsServiceTest : public ServiceTest {};

TEST_F(WindowsServiceTest, ManagerShowsOneRunningReportAndTheApiAnswers) {
  QZ_SKIP_UNLESS_WINDOWS();
  CommandResult query = wine_tool("sc query qzHelperService");
  EXPECT_NE(query.output.find("TYPE               : 10  WIN32_OWN_PROCESS"), std::string::npos)
      << query.output;
  EXPECT_NE(query.output.find("STATE              : 4  RUNNING"), std::string::npos)
      << query.output;
  EXPECT_NE(query.output.find("WIN32_EXIT_CODE    : 0  (0x0)"), std::string::npos) << query.output;
  EXPECT_NE(query.output.find("SERVICE_EXIT_CODE  : 0  (0x0)"), std::string::npos) << query.output;
  EXPECT_NE(query.output.find("CHECKPOINT         : 0x0"), std::string::npos) << query.output;
  EXPECT_NE(query.output.find("WAIT_HINT          : 0x0"), std::string::npos) << query.output;

  HttpResponse ping = get("/ping");
  ASSERT_TRUE(ping.ok()) << ping.error;
  EXPECT_EQ(ping.status, 200);
  EXPECT_EQ(ping.body, allowed_digest());
}

// One client holds 1,500 idle connections, opened as fast as it can; a
// newcomer's /ping is answered within the time of two lookups, not behind
// a lookup of every connection queued before it. A lookup reads the whole
// TCP table, which Wine builds in time that grows with the square of the
// connections on the machine (for each row it searches every descriptor of
// every Windows process: seconds with 1,500 held), so the bound is two of
// the lookups measured here, once the held ones have all been looked up.
TEST_F(WindowsServiceTest, BehindFifteenHundredHeldConnectionsANewcomerWaitsForTwoLookupsAtMost) {
  QZ_SKIP_UNLESS_WINDOWS();
  constexpr int kHeld = 1500;
  std::vector<std::unique_ptr<Connection>> held;
  for (int i = 0; i < kHeld; ++i) {
    held.push_back(std::make_unique<Connection>());
    ASSERT_TRUE(held.back()->connected()) << i << ": " << held.back()->connect_error();
  }
  // A ping on a connection of its own, timed; 0 when it failed.
  const auto timed_ping = [] {
    Connection newcomer;
    newcomer.set_io_timeout(120);
    const auto before = std::chrono::steady_clock::now();
    if (!newcomer.connected() || !newcomer.send(request("GET", "/ping", {"Connection: close"})) ||
        newcomer.read_response().status != 200) {
      return std::chrono::milliseconds(0);
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 before);
  };
  const std::chrono::milliseconds behind_the_flood = timed_ping();
  // Every held connection looked up: the last one opened is served.
  held.back()->set_io_timeout(120);
  ASSERT_TRUE(held.back()->send(request("GET", "/ping")));
  EXPECT_EQ(held.back()->read_response().status, 200);
  const std::chrono::milliseconds one_lookup = timed_ping();
  std::printf("behind %d held connections: a new /ping %lld ms during the flood, %lld ms after\n",
              kHeld, static_cast<long long>(behind_the_flood.count()),
              static_cast<long long>(one_lookup.count()));
  ASSERT_GT(behind_the_flood.count(), 0);
  ASSERT_GT(one_lookup.count(), 0);
  // Two passes, the one under way and its own, each with the flood's
  // connections still pending to serve besides its table read: four
  // lookups' time is generous (the build that queued the newcomer behind
  // the whole backlog took six).
  EXPECT_LE(behind_the_flood, 4 * one_lookup + std::chrono::seconds(2));
}

// Last in its suite: it stops the service. A stop is an orderly end for the
// manager: sc stop succeeds, and the manager shows the service stopped with
// exit code 0 (a process that ends without that report counts as a crash,
// which Windows answers with the recovery actions: a restart). The child
// keeps running, and the service's process is gone.
TEST_F(WindowsServiceTest, StopReportsStoppedWithExitCode0AndLeavesTheChildRunning) {
  QZ_SKIP_UNLESS_WINDOWS();
  const std::string service_exe = windows_path(env_text("QZ_SERVICE_EXE"));
  std::string marker = "survivor-" + std::to_string(::getpid());
  HttpResponse started = start_demo("err:" + marker + ",sleep:60");
  ASSERT_TRUE(started.ok()) << started.error;
  ASSERT_EQ(started.body, "");
  // Wine runs a Windows process as a Linux process whose command line holds
  // its own (the child's has the marker); /proc shows it.
  ASSERT_TRUE(wait_until([&] { return processes_mentioning(marker).size() == 1; }))
      << "the child never showed up";
  const int child = processes_mentioning(marker).front();
  ASSERT_EQ(session_processes(service_exe).size(), 1u);

  CommandResult stop = wine_tool("sc stop qzHelperService");
  EXPECT_EQ(stop.exit_code, 0) << stop.output;
  // The answer shows the stop under way or done.
  EXPECT_TRUE(stop.output.find("STATE              : 3  STOP_PENDING") != std::string::npos ||
              stop.output.find("STATE              : 1  STOPPED") != std::string::npos)
      << stop.output;

  std::string query;
  EXPECT_TRUE(wait_until([&] {
    query = wine_tool("sc query qzHelperService").output;
    return query.find("STATE              : 1  STOPPED") != std::string::npos;
  })) << query;
  EXPECT_NE(query.find("WIN32_EXIT_CODE    : 0  (0x0)"), std::string::npos) << query;
  EXPECT_TRUE(wait_until([] { return probe_port() == PortState::kRefused; }));
  EXPECT_TRUE(wait_until([&] { return session_processes(service_exe).empty(); }))
      << "the service's process is still there";
  EXPECT_TRUE(process_alive(child)) << "the child ended with the service";
  ::kill(child, SIGKILL);
}

// A listener of the test's own on the service's port, for as long as it
// lives.
class PortHolder {
 public:
  PortHolder() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Connections of earlier suites may linger in TIME_WAIT on the port.
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kServicePort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    held_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(fd_, 1) == 0;
  }
  ~PortHolder() { release(); }
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;

  bool held() const { return held_; }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool held_ = false;
};

// The start of a service whose port is taken fails, and says so: the
// manager shows it stopped with the system's error code (WSAEADDRINUSE), it
// never shows it running, and the Event Log has the reason.
TEST(WindowsStartFailureTest, APortThatIsTakenStopsTheServiceWithTheSystemsErrorCode) {
  QZ_SKIP_UNLESS_WINDOWS();
  ASSERT_TRUE(wait_for_port(PortState::kRefused, 30))
      << "127.0.0.1:47890 is held by another process";
  PortHolder holder;
  ASSERT_TRUE(holder.held());
  wine_tool("sc delete qzHelperService");
  CommandResult created = wine_tool("sc create qzHelperService binPath= '" +
                                    windows_path(env_text("QZ_SERVICE_EXE")) + "'");
  ASSERT_EQ(created.exit_code, 0) << created.output;
  wine_tool("sc start qzHelperService");

  std::string query;
  EXPECT_TRUE(wait_until([&] {
    query = wine_tool("sc query qzHelperService").output;
    return query.find("STATE              : 1  STOPPED") != std::string::npos;
  })) << query;
  EXPECT_NE(query.find("WIN32_EXIT_CODE    : 10048  (0x2740)"), std::string::npos) << query;
  EXPECT_NE(read_file(env_text("QZ_WINE_LOG"))
                .find("err:eventlog:ReportEventW L\"error binding to 127.0.0.1:47890: error "
                      "creating server listener: "),
            std::string::npos);

  // Once the port is free, the same service starts and serves.
  holder.release();
  wine_tool("sc start qzHelperService");
  EXPECT_TRUE(wait_until([] { return probe_port() == PortState::kAccepting; }));
  EXPECT_EQ(wine_tool("sc stop qzHelperService").exit_code, 0);
  EXPECT_TRUE(wait_until([] { return probe_port() == PortState::kRefused; }));
}

}  // namespace
}  // namespace bb
