/*
 * Runs the service under its supervisor as a child process and watches it from outside. The
 * constructor spawns the supervisor with both output streams going to temporary files; wait_ready
 * then polls the standard error file for the ready line and takes the service's pid from it. The
 * supervisor's pid stays positive only while there is a child left to reap, and the destructor
 * relies on that. A test checks that the port is free, constructs the object, then calls bring_up.
 */
#include "supervised_service.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

extern char** environ;

namespace bb {

std::string supervisor_path() {
  return env_text("QZ_SUPERVISOR");
}

// Takes the raw status from waitpid, not an exit code: on Linux 256 reads as "exit code 1" and 9
// as "signal 9".
std::string describe(int status) {
  if (WIFEXITED(status)) return "exit code " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "wait status " + std::to_string(status);
}

std::vector<std::string> service_environment(const std::vector<std::string>& extra) {
  std::vector<std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    // The suites' subordinate uids are not these suites': their services log
    // exactly their own events.
    if (std::strncmp(*entry, "NOTIFY_SOCKET=", 14) != 0 &&
        std::strncmp(*entry, "JOURNAL_STREAM=", 15) != 0 &&
        std::strncmp(*entry, "QZ_TEST_SERVICE_SUBUID_FILE=", 28) != 0) {
      variables.emplace_back(*entry);
    }
  }
  variables.insert(variables.end(), extra.begin(), extra.end());
  return variables;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (std::string& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

std::optional<int> wait_for_exit(pid_t pid, std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t ended = ::waitpid(pid, &status, WNOHANG);
    if (ended == pid) return status;
    // An interrupted call is retried; any other error, such as a pid already reaped, also gives
    // nullopt, with nothing killed.
    if (ended < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(kPoll);
  }
}

Supervised::Supervised(int descriptor_limit, const std::string& cgroup_procs,
                       const std::vector<std::string>& extra_environment)
    : out_path_(make_temp_file("supervised-out")), err_path_(make_temp_file("supervised-err")) {
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_TRUNC, 0);
  ::posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_TRUNC, 0);
  std::vector<std::string> argv_texts = {supervisor_path(), kService};
  std::string setup;
  if (descriptor_limit > 0) setup += "ulimit -n " + std::to_string(descriptor_limit) + " && ";
  if (!cgroup_procs.empty()) setup += "echo $$ >'" + cgroup_procs + "' && ";
  if (!setup.empty()) {
    // The shell takes "sh" as $0, so "$@" is the supervisor and its argument. With a limit of 64
    // and no control group the script is: ulimit -n 64 && exec "$@". The exec keeps the shell's
    // pid, so pid_ is the supervisor's and the $$ written to cgroup_procs covers it. If a setup
    // step fails, the supervisor never starts and wait_ready reports the shell's exit.
    argv_texts.insert(argv_texts.begin(), {"/bin/sh", "-c", setup + "exec \"$@\"", "sh"});
  }
  std::vector<std::string> env_texts = service_environment(extra_environment);
  // Taken only after the insert above, which moves the strings and would leave earlier pointers
  // dangling.
  std::vector<char*> argv = pointers(argv_texts);
  std::vector<char*> envp = pointers(env_texts);
  int spawned =
      ::posix_spawn(&pid_, argv_texts[0].c_str(), &actions, nullptr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself instead of setting errno.
  if (spawned != 0) {
    pid_ = -1;
    failure_ = "cannot spawn " + argv_texts[0] + ": " + std::strerror(spawned);
  }
}

Supervised::~Supervised() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    // No status means the supervisor may have been killed before it could stop the service, so the
    // service is killed directly. Its pid is known only if wait_ready succeeded.
    if (!wait_for_exit(pid_, std::chrono::seconds(10)) && service_pid_ > 0) {
      ::kill(service_pid_, SIGKILL);
    }
  }
  ::unlink(out_path_.c_str());
  ::unlink(err_path_.c_str());
}

std::string Supervised::wait_ready() {
  if (!failure_.empty()) return failure_;
  static constexpr std::string_view kReady = "qz-supervise: service ready (pid ";
  const auto deadline = std::chrono::steady_clock::now() + kReadyLimit;
  for (;;) {
    std::string text = stderr_text();
    if (std::size_t at = text.find(kReady); at != std::string::npos) {
      // atoi stops at the first non-digit, so "4321)" gives 4321.
      service_pid_ = std::atoi(text.c_str() + at + kReady.size());
      return {};
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child is reaped here, so its pid may be reused; clearing it keeps the destructor from
      // signalling a stranger.
      pid_ = -1;
      return "the supervisor ended (" + describe(status) + ") before ready: " + text;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return "no readiness within the safety limit: " + text;
    }
    std::this_thread::sleep_for(kPoll);
  }
}

std::string Supervised::wait_end() {
  if (pid_ <= 0) return "not running";
  std::optional<int> status = wait_for_exit(pid_, kReadyLimit);
  pid_ = -1;
  return status ? describe(*status) : "still running after the safety limit (killed)";
}

void Supervised::request_stop() const {
  ::kill(pid_, SIGTERM);
}

std::string Supervised::stderr_text() const {
  return read_file(err_path_);
}

std::string Supervised::stdout_text() const {
  return read_file(out_path_);
}

void SupervisedServiceTest::SetUp() {
  QZ_SKIP_UNLESS_LINUX();
  ::signal(SIGPIPE, SIG_IGN);
  ASSERT_FALSE(kService.empty() || supervisor_path().empty())
      << "QZ_SERVICE_BINARY and QZ_SUPERVISOR are not set (see service_fixture.h)";
}

void SupervisedServiceTest::expect_port_free() {
  ASSERT_TRUE(wait_for_port(PortState::kRefused, kPortLimitSeconds))
      << "127.0.0.1:47890 is held by another process";
}

// A failed ASSERT returns from this function only, so the calling test goes on unless it checks
// for a fatal failure.
void SupervisedServiceTest::bring_up(Supervised& service) {
  ASSERT_EQ(service.wait_ready(), "");
  ASSERT_TRUE(wait_for_port(PortState::kAccepting, kPortLimitSeconds))
      << "ready, but not accepting: " << service.stderr_text();
}

}  // namespace bb
