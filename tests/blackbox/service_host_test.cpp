// The Linux service binary as a process: started by hand it prints one error
// line and ends with exit code 1; under the bundled notify-socket supervisor
// (qz-supervise, built beside the service in tools/supervisor/) it becomes
// ready, serves, and ends with exit code 0 on a stop request while the child
// it launched keeps running; a second instance on the taken port fails
// without ever reporting ready; --version and --help of both programs;
// under systemd's journal its events are entries with fields of their own,
// apart from what its children write. Linux build only.
//
// These tests spawn the binary themselves (QZ_SERVICE_BINARY, QZ_SUPERVISOR),
// so the suite has no service of CTest's; it waits for the port to be free
// before each start (supervised_service.h).
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "child_helpers.h"
#include "http_client.h"
#include "service_fixture.h"
#include "supervised_service.h"

namespace bb {
namespace {

using Clock = std::chrono::steady_clock;

// A safety limit only.
constexpr auto kExitLimit = std::chrono::seconds(20);

enum class ErrorSink { kPipe, kFile, kClosed };

struct ByHandRun {
  std::string failure;  // the harness's own trouble; empty when all went well
  std::string ended;    // describe() of the wait status
  std::string out;
  std::string err;  // empty for kClosed
};

// Runs `program` (the service binary unless said otherwise) with `args`,
// standard input from /dev/null, standard output to a file and standard
// error as `sink` says.
ByHandRun run_by_hand(const std::vector<std::string>& args, const std::vector<std::string>& env,
                      ErrorSink sink, const std::string& program = kService) {
  ByHandRun run;
  const std::string out_path = make_temp_file("by-hand-out");
  const std::string err_path = make_temp_file("by-hand-err");
  int pipe_fds[2] = {-1, -1};
  if (sink == ErrorSink::kPipe && ::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    run.failure = "pipe2 failed";
    return run;
  }
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_TRUNC, 0);
  switch (sink) {
    case ErrorSink::kPipe:
      ::posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
      break;
    case ErrorSink::kFile:
      ::posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_TRUNC, 0);
      break;
    case ErrorSink::kClosed:
      ::posix_spawn_file_actions_addclose(&actions, 2);
      break;
  }
  std::vector<std::string> argv_texts = {program};
  argv_texts.insert(argv_texts.end(), args.begin(), args.end());
  std::vector<std::string> env_texts = service_environment(env);
  std::vector<char*> argv = pointers(argv_texts);
  std::vector<char*> envp = pointers(env_texts);
  pid_t pid = -1;
  int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
  if (spawned != 0) {
    run.failure = "cannot spawn " + program + ": " + std::strerror(spawned);
  } else if (std::optional<int> status = wait_for_exit(pid, kExitLimit)) {
    run.ended = describe(*status);
  } else {
    run.failure = "still running after the safety limit (killed)";
  }
  if (pipe_fds[0] >= 0) {
    // The process has ended: whatever it wrote is in the pipe.
    ::fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK);
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) run.err.append(buffer, got);
    ::close(pipe_fds[0]);
  }
  if (sink == ErrorSink::kFile) run.err = read_file(err_path);
  run.out = read_file(out_path);
  ::unlink(out_path.c_str());
  ::unlink(err_path.c_str());
  return run;
}

class ServiceHostTest : public SupervisedServiceTest {};

TEST_F(ServiceHostTest, StartedByHandItPrintsOneErrorLineAndEndsWithExitCode1) {
  struct Case {
    std::string_view name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    ErrorSink sink;
  };
  const Case cases[] = {
      {"no arguments", {}, {}, ErrorSink::kPipe},
      {"one argument", {"a"}, {}, ErrorSink::kPipe},
      {"-h", {"-h"}, {}, ErrorSink::kPipe},
      {"--help with one more argument", {"--help", "x"}, {}, ErrorSink::kPipe},
      {"--version with one more argument", {"--version", "x"}, {}, ErrorSink::kPipe},
      {"two arguments", {"-x", "y"}, {}, ErrorSink::kPipe},
      {"standard error to a file", {}, {}, ErrorSink::kFile},
      {"arguments, standard error to a file", {"-x", "y"}, {}, ErrorSink::kFile},
      {"standard error closed", {}, {}, ErrorSink::kClosed},
      {"empty NOTIFY_SOCKET", {}, {"NOTIFY_SOCKET="}, ErrorSink::kPipe},
      {"NOTIFY_SOCKET naming no socket",
       {},
       {"NOTIFY_SOCKET=/tmp/qz-blackbox-no-such-socket/notify"},
       ErrorSink::kPipe},
  };
  ByHandRun first = run_by_hand({}, {}, ErrorSink::kPipe);
  ASSERT_EQ(first.failure, "");
  const std::string& line = first.err;
  EXPECT_EQ(line.rfind("Error: ", 0), 0u) << line;
  EXPECT_GT(line.size(), std::string_view("Error: \n").size()) << line;
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
  EXPECT_EQ(line.back(), '\n') << line;
  EXPECT_EQ(line.find('\r'), std::string::npos) << line;

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ByHandRun run = run_by_hand(c.args, c.env, c.sink);
    EXPECT_EQ(run.failure, "");
    EXPECT_EQ(run.ended, "exit code 1");
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.sink == ErrorSink::kClosed ? "" : line);
  }
}

// --version and --help, each as the only argument, print to standard output
// and exit with code 0; nothing goes to standard error and no service manager
// is needed. qz-supervise answers both the same way instead of running a
// program of that name, and refuses an option it does not know.
TEST_F(ServiceHostTest, VersionAndHelpArePrintedOnStandardOutputWithExitCode0) {
  const std::string version = env_text("QZ_VERSION");
  ASSERT_FALSE(version.empty()) << "QZ_VERSION (the project version) is not set";
  const std::string supervisor = supervisor_path();

  ByHandRun service_version = run_by_hand({"--version"}, {}, ErrorSink::kPipe);
  EXPECT_EQ(service_version.failure, "");
  EXPECT_EQ(service_version.ended, "exit code 0");
  EXPECT_EQ(service_version.out, "qz-helper-service " + version + "\n");
  EXPECT_EQ(service_version.err, "");

  ByHandRun service_help = run_by_hand({"--help"}, {}, ErrorSink::kPipe);
  EXPECT_EQ(service_help.ended, "exit code 0");
  EXPECT_EQ(service_help.out.rfind("Usage: qz-helper-service", 0), 0u) << service_help.out;
  EXPECT_NE(service_help.out.find("--version"), std::string::npos) << service_help.out;
  EXPECT_NE(service_help.out.find("systemctl enable --now qz-helper-service"), std::string::npos)
      << service_help.out;
  EXPECT_NE(service_help.out.find("qz-supervise /usr/sbin/qz-helper-service"), std::string::npos)
      << service_help.out;
  EXPECT_EQ(service_help.err, "");

  ByHandRun supervisor_version = run_by_hand({"--version"}, {}, ErrorSink::kPipe, supervisor);
  EXPECT_EQ(supervisor_version.failure, "");
  EXPECT_EQ(supervisor_version.ended, "exit code 0");
  EXPECT_EQ(supervisor_version.out, "qz-supervise " + version + "\n");
  EXPECT_EQ(supervisor_version.err, "");

  ByHandRun supervisor_help = run_by_hand({"--help"}, {}, ErrorSink::kPipe, supervisor);
  EXPECT_EQ(supervisor_help.ended, "exit code 0");
  EXPECT_EQ(supervisor_help.out.rfind("Usage: qz-supervise [--ready-file FILE] PROGRAM", 0), 0u)
      << supervisor_help.out;
  EXPECT_EQ(supervisor_help.err, "") << "it ran something";

  ByHandRun unknown = run_by_hand({"--verbose", kService}, {}, ErrorSink::kPipe, supervisor);
  EXPECT_EQ(unknown.ended, "exit code 2");
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err.rfind("Usage: qz-supervise", 0), 0u) << unknown.err;

  // Text that cannot be written is no success.
  EXPECT_EQ(std::system(("'" + kService + "' --version >/dev/full").c_str()), 1 << 8);
}

TEST_F(ServiceHostTest, UnderTheSupervisorItServesAndAStopEndsItWithCode0AndLeavesTheChild) {
  ASSERT_FALSE(demo_child_path().empty()) << "set QZ_DEMO_CHILD (see service_fixture.h)";
  expect_port_free();
  if (HasFatalFailure()) return;
  Supervised service;
  bring_up(service);
  if (HasFatalFailure()) return;

  EXPECT_EQ(canonical(get("/ping")), canonical(Reply{200, kUtf8Text, allowed_digest()}));
  const std::string marker = unique_text("outlives-the-service");
  // The child writes to its standard output once more a while after the
  // stop, when the supervisor has most likely exited.
  const std::string script = "err:" + marker + ",sleep:3,out:" + marker + ",sleep:60";
  ASSERT_EQ(canonical(start_demo(script)), canonical(Reply{200, kUtf8Text, ""}));
  wait_for_entry(marker);
  std::vector<int> children = processes_with_argument(script);
  ASSERT_EQ(children.size(), 1u);
  struct KillAtEnd {
    int pid;
    ~KillAtEnd() { ::kill(pid, SIGKILL); }
  } child{children.front()};
  EXPECT_EQ(parent_of(child.pid), service.service_pid());

  service.request_stop();
  EXPECT_EQ(service.wait_end(), "exit code 0");
  // On standard error, besides the supervisor's own lines: the service's
  // events, each one line with the priority the journal reads.
  std::vector<std::string> supervisor_lines;
  std::vector<std::string> events;
  std::istringstream err(service.stderr_text());
  for (std::string line; std::getline(err, line);) {
    (line.rfind("qz-supervise: ", 0) == 0 ? supervisor_lines : events).push_back(line);
  }
  EXPECT_EQ(supervisor_lines,
            (std::vector<std::string>{
                "qz-supervise: service ready (pid " + std::to_string(service.service_pid()) + ")",
                "qz-supervise: service exited with code 0"}));
  ASSERT_EQ(events.size(), 2u) << testing::PrintToString(events);
  const std::string listening =
      "<6>qzHelperService " + env_text("QZ_VERSION") + " listening on 127.0.0.1:47890 for up to ";
  const std::string permitted =
      " for any one account; the permitted program has the SHA-256 digest " + allowed_digest();
  EXPECT_TRUE(events[0].starts_with(listening) && events[0].ends_with(permitted)) << events[0];
  // The launch names who asked: this test, as root.
  EXPECT_TRUE(events[1].starts_with("<6>launched " + demo_child_path() + ", pid " +
                                    std::to_string(child.pid) + "; asked by root (uid 0"))
      << events[1];
  EXPECT_TRUE(wait_for_port(PortState::kRefused, kPortLimitSeconds)) << "the port is still taken";
  EXPECT_TRUE(process_alive(child.pid)) << "the child did not outlive the service";
  // Its output is still passed on, and writing it did not end the child.
  const std::string passed_on = "qz-supervise: stdout: " + marker + "\n";
  const Clock::time_point deadline = Clock::now() + kExitLimit;
  while (service.stdout_text() != passed_on && Clock::now() < deadline) {
    std::this_thread::sleep_for(kPoll);
  }
  EXPECT_EQ(service.stdout_text(), passed_on);
  EXPECT_TRUE(process_alive(child.pid)) << "writing to its standard output ended the child";
}

// A second instance run with a notify socket of the test's own: the
// datagrams it sent are still queued when it has ended, so readiness is
// seen without racing the process's end. Returns describe() of its end and
// fills `notes` with what it sent and `err` with its standard error.
std::string run_second_instance(std::string& notes, std::string& err) {
  char directory[] = "/tmp/qz-blackbox-notify-XXXXXX";
  if (::mkdtemp(directory) == nullptr) return "cannot create a directory";
  const std::string socket_path = std::string(directory) + "/notify";
  const std::string err_path = make_temp_file("second-err");
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  std::string ended;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ended = std::string("cannot open the notify socket: ") + std::strerror(errno);
  } else {
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_TRUNC, 0);
    std::vector<std::string> argv_texts = {kService};
    std::vector<std::string> env_texts = service_environment({"NOTIFY_SOCKET=" + socket_path});
    std::vector<char*> argv = pointers(argv_texts);
    std::vector<char*> envp = pointers(env_texts);
    pid_t pid = -1;
    int spawned =
        ::posix_spawn(&pid, kService.c_str(), &actions, nullptr, argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      ended = "cannot spawn " + kService + ": " + std::strerror(spawned);
    } else {
      std::optional<int> status = wait_for_exit(pid, kReadyLimit);
      ended = status ? describe(*status) : "still running after the safety limit (killed)";
      char data[4096];
      ssize_t size;
      while ((size = ::recv(fd, data, sizeof data, MSG_DONTWAIT)) >= 0) {
        notes.append(data, static_cast<std::size_t>(size));
        notes += '\n';
      }
      const std::string pid_line = "MAINPID=" + std::to_string(pid);
      // Name the sender's pid in the notes' terms, so the caller can compare.
      std::size_t at = notes.find(pid_line + "\n");
      if (at != std::string::npos) notes.replace(at, pid_line.size(), "MAINPID=<its pid>");
    }
  }
  err = read_file(err_path);
  if (fd >= 0) ::close(fd);
  ::unlink(socket_path.c_str());
  ::rmdir(directory);
  ::unlink(err_path.c_str());
  return ended;
}

// Lines of `text`, sorted.
std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

TEST_F(ServiceHostTest, ASecondInstanceOnTheTakenPortFailsWithoutEverReportingReady) {
  const std::string error_line =
      "<3>error binding to 127.0.0.1:47890: error creating server listener: Address already in "
      "use (os error 98)\n";
  expect_port_free();
  if (HasFatalFailure()) return;
  Supervised first;
  bring_up(first);
  if (HasFatalFailure()) return;

  {
    SCOPED_TRACE("under the supervisor");
    Supervised second;
    EXPECT_EQ(second.wait_end(), "exit code 1");
    EXPECT_EQ(second.stderr_text(), error_line + "qz-supervise: service exited with code 1\n");
  }
  {
    SCOPED_TRACE("with the test's own notify socket");
    std::string notes;
    std::string err;
    EXPECT_EQ(run_second_instance(notes, err), "exit code 1");
    EXPECT_EQ(sorted_lines(notes), (std::vector<std::string>{"ERRNO=98"})) << "it sent: " << notes;
    EXPECT_EQ(err, error_line);
  }

  EXPECT_EQ(canonical(get("/ping")), canonical(Reply{200, kUtf8Text, allowed_digest()}))
      << "the first instance no longer serves";
  first.request_stop();
  EXPECT_EQ(first.wait_end(), "exit code 0");
}

// --- under systemd's journal ---------------------------------------------------

constexpr const char* kJournalDirectory = "/run/systemd/journal";
constexpr const char* kJournalSocket = "/run/systemd/journal/socket";

// A datagram socket bound at `path`; -1 when it cannot be.
int bound_datagram_socket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (fd < 0 || path.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether "/" is a mount point of this process, as it is everywhere but in
// a chroot.
bool root_is_a_mount_point() {
  std::istringstream mounts(read_file("/proc/self/mountinfo"));
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, mount_point;
    if (fields >> id >> parent >> device >> root >> mount_point && mount_point == "/") return true;
  }
  return false;
}

// One entry of the journal's native protocol: its fields by name.
using JournalEntry = std::map<std::string, std::string>;

// Whether `entries` holds `expected`, or the same entry as written when the
// client that asked was gone before the service found its process: no
// QZ_CLIENT_PID, and no pid in the text (without_client_pid).
bool has_entry(const std::vector<JournalEntry>& entries, const JournalEntry& expected) {
  JournalEntry without_pid = expected;
  without_pid.erase("QZ_CLIENT_PID");
  if (auto message = without_pid.find("MESSAGE"); message != without_pid.end()) {
    message->second = without_client_pid(message->second);
  }
  return std::find(entries.begin(), entries.end(), expected) != entries.end() ||
         std::find(entries.begin(), entries.end(), without_pid) != entries.end();
}

// Fields "NAME=value\n", or the binary form: the name, a line feed, the
// length as 64 bits little-endian, the value and a line feed.
std::optional<JournalEntry> parse_journal_entry(std::string_view data) {
  JournalEntry entry;
  while (!data.empty()) {
    std::size_t end = data.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view line = data.substr(0, end);
    data.remove_prefix(end + 1);
    if (std::size_t equals = line.find('='); equals != std::string_view::npos) {
      entry[std::string(line.substr(0, equals))] = line.substr(equals + 1);
      continue;
    }
    if (data.size() < 8) return std::nullopt;
    std::uint64_t size = 0;
    for (int i = 0; i < 8; ++i)
      size |= std::uint64_t{static_cast<unsigned char>(data[i])} << (8 * i);
    data.remove_prefix(8);
    if (data.size() <= size || data[size] != '\n') return std::nullopt;
    entry[std::string(line)] = data.substr(0, size);
    data.remove_prefix(size + 1);
  }
  return entry;
}

// The test plays the journal: a datagram socket of its own that the
// service finds at the journal's path. That path is the machine's, so the
// service runs in a private mount namespace with a tmpfs over /run and the
// test's socket bound over the path, and nothing outside it changes. In a
// chroot (how CI runs) "/" is no mount point, so the namespace's mounts
// could not be made private and would show outside it; a chroot has no
// journal of its own, though, and there the socket is bound at the path
// itself for the test's duration.
class PlayedJournal {
 public:
  PlayedJournal() : private_namespace_(root_is_a_mount_point()) {
    if (private_namespace_) {
      char directory[] = "/tmp/qz-blackbox-journal-XXXXXX";
      if (::mkdtemp(directory) == nullptr) {
        error_ = "cannot create a directory";
        return;
      }
      directory_ = directory;
      path_ = directory_ + "/socket";
    } else {
      if (::access(kJournalSocket, F_OK) == 0) {
        error_ = std::string("a journal runs in this chroot: ") + kJournalSocket + " exists";
        return;
      }
      for (const char* directory : {"/run/systemd", kJournalDirectory}) {
        if (::mkdir(directory, 0755) == 0) made_.insert(made_.begin(), directory);
      }
      path_ = kJournalSocket;
    }
    fd_ = bound_datagram_socket(path_);
    if (fd_ < 0) error_ = "cannot bind " + path_ + ": " + std::strerror(errno);
  }

  ~PlayedJournal() {
    if (fd_ >= 0) {
      ::close(fd_);
      ::unlink(path_.c_str());
    }
    for (const std::string& directory : made_) ::rmdir(directory.c_str());
    if (!directory_.empty()) ::rmdir(directory_.c_str());
  }

  PlayedJournal(const PlayedJournal&) = delete;
  PlayedJournal& operator=(const PlayedJournal&) = delete;

  const std::string& error() const { return error_; }
  bool private_namespace() const { return private_namespace_; }
  const std::string& socket_path() const { return path_; }

  // Every entry received so far, in order; a datagram that is no entry
  // fails the test.
  const std::vector<JournalEntry>& entries() {
    char data[65536];
    ssize_t size;
    while ((size = ::recv(fd_, data, sizeof data, MSG_DONTWAIT)) >= 0) {
      std::string_view datagram(data, static_cast<std::size_t>(size));
      std::optional<JournalEntry> entry = parse_journal_entry(datagram);
      EXPECT_TRUE(entry.has_value()) << "not an entry: " << datagram;
      if (entry) entries_.push_back(std::move(*entry));
    }
    return entries_;
  }

 private:
  bool private_namespace_;
  std::string directory_;
  std::vector<std::string> made_;
  std::string path_;
  std::string error_;
  int fd_ = -1;
  std::vector<JournalEntry> entries_;
};

// The service as systemd runs it: standard output and standard error on one
// stream (a file here) that JOURNAL_STREAM names, NOTIFY_SOCKET naming a
// socket of the test's own, and `journal` at the journal's path.
class JournalledService {
 public:
  explicit JournalledService(const PlayedJournal& journal)
      : stream_path_(make_temp_file("journal-stream")) {
    char directory[] = "/tmp/qz-blackbox-notify-XXXXXX";
    if (::mkdtemp(directory) == nullptr) {
      failure_ = "cannot create a directory";
      return;
    }
    notify_directory_ = directory;
    notify_fd_ = bound_datagram_socket(notify_directory_ + "/notify");
    const int stream = ::open(stream_path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    struct stat status {};
    if (notify_fd_ < 0 || stream < 0 || null < 0 || ::fstat(stream, &status) != 0) {
      failure_ =
          std::string("cannot set up the service's sockets and stream: ") + std::strerror(errno);
    } else {
      std::vector<std::string> argv_texts = {kService};
      std::vector<std::string> env_texts =
          service_environment({"NOTIFY_SOCKET=" + notify_directory_ + "/notify",
                               "JOURNAL_STREAM=" + std::to_string(status.st_dev) + ":" +
                                   std::to_string(status.st_ino)});
      std::vector<char*> argv = pointers(argv_texts);
      std::vector<char*> envp = pointers(env_texts);
      const bool private_namespace = journal.private_namespace();
      const char* socket_path = journal.socket_path().c_str();
      // From here to execve, the new process makes system calls only.
      pid_ = ::fork();
      if (pid_ == 0) {
        if (private_namespace) {
          if (::unshare(CLONE_NEWNS) != 0) ::_exit(120);
          if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(121);
          if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) ::_exit(122);
          ::mkdir("/run/systemd", 0755);
          ::mkdir(kJournalDirectory, 0755);
          const int target = ::open(kJournalSocket, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
          if (target < 0) ::_exit(123);
          ::close(target);
          if (::mount(socket_path, kJournalSocket, nullptr, MS_BIND, nullptr) != 0) ::_exit(124);
        }
        if (::dup2(null, 0) < 0 || ::dup2(stream, 1) < 0 || ::dup2(stream, 2) < 0) ::_exit(125);
        ::execve(kService.c_str(), argv.data(), envp.data());
        ::_exit(126);
      }
      if (pid_ < 0) failure_ = std::string("fork: ") + std::strerror(errno);
    }
    if (stream >= 0) ::close(stream);
    if (null >= 0) ::close(null);
  }

  ~JournalledService() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (notify_fd_ >= 0) ::close(notify_fd_);
    ::unlink((notify_directory_ + "/notify").c_str());
    ::rmdir(notify_directory_.c_str());
    ::unlink(stream_path_.c_str());
  }

  JournalledService(const JournalledService&) = delete;
  JournalledService& operator=(const JournalledService&) = delete;

  // "" once the service accepts connections.
  std::string wait_serving() {
    if (!failure_.empty()) return failure_;
    const Clock::time_point deadline = Clock::now() + kReadyLimit;
    while (probe_port() != PortState::kAccepting) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        // 120 to 126: the namespace or the standard handles could not be set up.
        return "the service ended (" + describe(status) + ") before it served: " + stream_text();
      }
      if (Clock::now() > deadline) return "not serving within the safety limit";
      std::this_thread::sleep_for(kPoll);
    }
    return {};
  }

  // Asks the service to stop, as systemd does; describe() of its end.
  std::string stop() {
    if (pid_ <= 0) return "not running";
    ::kill(pid_, SIGTERM);
    std::optional<int> status = wait_for_exit(pid_, kExitLimit);
    pid_ = -1;
    return status ? describe(*status) : "still running after the safety limit (killed)";
  }

  std::string stream_text() const { return read_file(stream_path_); }

 private:
  std::string stream_path_;
  std::string notify_directory_;
  std::string failure_;
  int notify_fd_ = -1;
  pid_t pid_ = -1;
};

TEST_F(ServiceHostTest, UnderTheJournalEventsAreEntriesWithFieldsApartFromWhatAChildWrites) {
  ASSERT_FALSE(demo_child_path().empty()) << "set QZ_DEMO_CHILD (see service_fixture.h)";
  expect_port_free();
  if (HasFatalFailure()) return;
  PlayedJournal journal;
  ASSERT_EQ(journal.error(), "");
  JournalledService service(journal);
  ASSERT_EQ(service.wait_serving(), "");

  ScratchFile other = ScratchFile::with_bytes("abc");
  ASSERT_EQ(other.error(), "");
  EXPECT_EQ(start(other.target(), "").status, 200);
  EXPECT_EQ(start("/qz-blackbox\u2028<3>forged", "").status, 200);
  // A file that passes the check but may not be executed: a launch error.
  ScratchFile not_executable = ScratchFile::copy_of_demo(0644);
  ASSERT_EQ(not_executable.error(), "");
  EXPECT_EQ(start(not_executable.target(), "").body, "Permission denied (os error 13)");
  // What the child writes to its standard output goes to the stream as it
  // is: there the unit makes its "<3>" text (SyslogLevelPrefix=no) under an
  // identifier of the stream's own.
  const std::string forged = "<3>could not launch /usr/sbin/child-forged: x";
  const std::string marker = unique_text("journal");
  ASSERT_EQ(start_demo("out:" + forged + ",err:" + marker + ",sleep:60").body, "");
  wait_for_entry(marker);
  EXPECT_EQ(stop().body, "");

  const std::string digest = allowed_digest();
  const std::string demo = demo_child_path();
  const std::string refused = "refused to start " + other.target() + ": its SHA-256 is ";
  const std::string sha_abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  // How the events name this program: its account and process.
  struct Client {
    std::string text;
    JournalEntry fields;
  };
  const std::string uid = std::to_string(::getuid());
  const std::string name = user_name(::getuid());
  const std::string process = std::to_string(::getpid());
  const Client me{"; asked by " +
                      (name.empty() ? "uid " + uid + " (" : name + " (uid " + uid + ", ") + "pid " +
                      process + ")",
                  {{"QZ_CLIENT_ACCOUNT", name.empty() ? "uid " + uid : name},
                   {"QZ_CLIENT_UID", uid},
                   {"QZ_CLIENT_PID", process}}};
  // The child's pid as the launch entry gives it.
  std::string pid;
  std::vector<JournalEntry> expected;
  const Clock::time_point deadline = Clock::now() + kExitLimit;
  for (;;) {
    const std::vector<JournalEntry>& entries = journal.entries();
    for (const JournalEntry& entry : entries) {
      auto field = entry.find("QZ_CHILD_PID");
      if (field != entry.end() && entry.at("MESSAGE").starts_with("launched ")) pid = field->second;
    }
    // Each kind of event has its MESSAGE_ID, which the catalog explains
    // and which never changes.
    auto event = [](std::string priority, std::string message_id, std::string message) {
      return JournalEntry{{"PRIORITY", std::move(priority)},
                          {"SYSLOG_IDENTIFIER", "qzHelperService"},
                          {"MESSAGE_ID", std::move(message_id)},
                          {"MESSAGE", std::move(message)}};
    };
    const std::string refusal = "6c68f0124a064938bb4b3ca251646a48";
    expected = {
        event("4", refusal, refused + sha_abc + ", the permitted program's is " + digest),
        event("4", refusal,
              "refused to start /qz-blackbox\\u2028<3>forged: its SHA-256 is unknown "
              "(not a readable file), the permitted program's is " +
                  digest),
        event("6", "46eee9a8b8cd4d339e5ee016a6857c0c", "launched " + demo + ", pid " + pid),
        event("6", "ff7b93f1ed6d475cb51e3476104b7358", "stopped the child, pid " + pid),
        event("6", "9b4b11ffdf164da6a0f875351f7906a6",
              "capture of the standard error of pid " + pid + " ended: end of data"),
        event("3", "64fd00648f4a47edac2a79bc6ec35afb",
              "could not launch " + not_executable.target() + ": Permission denied (os error 13)")};
    expected[0].insert(
        {{"QZ_PATH", other.target()}, {"QZ_DIGEST", sha_abc}, {"QZ_ALLOWED_DIGEST", digest}});
    expected[1].insert(
        {{"QZ_PATH", "/qz-blackbox\\u2028<3>forged"}, {"QZ_ALLOWED_DIGEST", digest}});
    expected[2].insert({{"QZ_PATH", demo}, {"QZ_CHILD_PID", pid}});
    expected[3].insert({"QZ_CHILD_PID", pid});
    expected[4].insert({"QZ_CHILD_PID", pid});
    expected[5].insert({"QZ_PATH", not_executable.target()});
    // The events this program's requests caused name it, in the text and
    // in fields of their own; the end of a capture is no request's.
    for (std::size_t i : {0, 1, 2, 3, 5}) {
      expected[i]["MESSAGE"] += me.text;
      expected[i].insert(me.fields.begin(), me.fields.end());
    }
    const bool all = std::all_of(expected.begin(), expected.end(), [&](const JournalEntry& entry) {
      return has_entry(entries, entry);
    });
    if ((all && !pid.empty()) || Clock::now() > deadline) break;
    std::this_thread::sleep_for(kPoll);
  }
  EXPECT_EQ(service.stop(), "exit code 0");

  // On the stream: the child's line, and nothing of the service's own.
  EXPECT_EQ(service.stream_text(), forged + "\n");
  const std::vector<JournalEntry>& entries = journal.entries();
  EXPECT_FALSE(pid.empty()) << "no launch entry with QZ_CHILD_PID";
  for (const JournalEntry& entry : expected) {
    EXPECT_TRUE(has_entry(entries, entry))
        << "not in the journal:" << testing::PrintToString(entry)
        << "\nthe journal has:" << testing::PrintToString(entries);
  }
  ASSERT_FALSE(entries.empty());
  const JournalEntry& listening = entries.front();
  EXPECT_EQ(listening.size(), 5u) << testing::PrintToString(listening);
  EXPECT_EQ(listening.count("PRIORITY") ? listening.at("PRIORITY") : "", "6");
  EXPECT_EQ(listening.count("MESSAGE_ID") ? listening.at("MESSAGE_ID") : "",
            "72f3ceb611584dfab06e67d48d0639d4");
  EXPECT_EQ(listening.count("QZ_ALLOWED_DIGEST") ? listening.at("QZ_ALLOWED_DIGEST") : "", digest);
  EXPECT_TRUE(listening.count("MESSAGE") &&
              listening.at("MESSAGE").starts_with("qzHelperService " + env_text("QZ_VERSION") +
                                                  " listening on 127.0.0.1:47890"))
      << testing::PrintToString(listening);
  for (const JournalEntry& entry : entries) {
    EXPECT_EQ(entry.count("MESSAGE") ? entry.at("MESSAGE").find("child-forged") : 0,
              std::string::npos)
        << testing::PrintToString(entry);
  }
}

}  // namespace
}  // namespace bb
