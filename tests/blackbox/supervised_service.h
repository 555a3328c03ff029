// What the suites that run the Linux service binary themselves share
// (service_host_test.cpp, connection_bounds_test.cpp,
// launch_error_test.cpp): the binary and qz-supervise from the environment
// (QZ_SERVICE_BINARY, QZ_SUPERVISOR), the environment a spawned program
// gets, waits on a process with safety limits, the service under the
// supervisor (Supervised) and the fixture those suites derive from.
//
// These suites have no service of CTest's: each test starts its own, and
// waits for the port to be free before each start. Linux build only.
#pragma once

#include <sys/types.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "service_fixture.h"

namespace bb {

// Safety limits only.
inline constexpr std::chrono::seconds kReadyLimit{60};
inline constexpr int kPortLimitSeconds = 30;
inline constexpr std::chrono::milliseconds kPoll{20};

// The service binary (QZ_SERVICE_BINARY) and the qz-supervise beside it
// (QZ_SUPERVISOR).
inline const std::string kService = env_text("QZ_SERVICE_BINARY");
std::string supervisor_path();

// "exit code N", "signal N" or the raw status.
std::string describe(int status);

// Our environment without what a service manager sets (NOTIFY_SOCKET,
// JOURNAL_STREAM), plus `extra` entries.
std::vector<std::string> service_environment(const std::vector<std::string>& extra);

// `texts` as the null-terminated array that exec and posix_spawn take; it
// points into `texts`, which must outlive it.
std::vector<char*> pointers(std::vector<std::string>& texts);

// Waits for `pid` to end within `limit`; nullopt (and the process killed)
// when it did not.
std::optional<int> wait_for_exit(pid_t pid, std::chrono::steady_clock::duration limit);

// qz-supervise running the service; its standard error (with the service's
// own lines) and standard output (with its children's) go to files. Whatever still runs at
// destruction is stopped.
class Supervised {
 public:
  // `descriptor_limit`, when given, is the limit on open descriptors (soft
  // and hard) the supervisor and the service run with; `cgroup_procs`, when
  // given, the cgroup.procs file of the control group they run in.
  // `extra_environment` ("NAME=value") is added to the test's own.
  explicit Supervised(int descriptor_limit = 0, const std::string& cgroup_procs = {},
                      const std::vector<std::string>& extra_environment = {});
  ~Supervised();

  Supervised(const Supervised&) = delete;
  Supervised& operator=(const Supervised&) = delete;

  // "" once the supervisor has announced the service ready.
  std::string wait_ready();

  // The supervisor's end, described; the process is reaped.
  std::string wait_end();

  void request_stop() const;
  std::string stderr_text() const;
  std::string stdout_text() const;
  pid_t service_pid() const { return service_pid_; }

 private:
  std::string out_path_;
  std::string err_path_;
  std::string failure_;
  pid_t pid_ = -1;
  pid_t service_pid_ = -1;
};

// The base of the suites that start the service themselves.
class SupervisedServiceTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // Fails when another process holds the port past the safety limit.
  static void expect_port_free();

  // Starts a supervised service and waits until it serves.
  static void bring_up(Supervised& service);
};

}  // namespace bb
