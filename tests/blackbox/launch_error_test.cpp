// A launch that cannot be made: the Linux service under qz-supervise runs
// in a control group whose task limit its children's children use up; the
// start is a launch error for its client, and the service, which needs no
// more tasks of its own for its children, goes on serving. Linux build only.
//
// The control group is the service's own, entered as it starts, so the test
// starts the service itself (supervised_service.h) and the suite has no
// service of CTest's; it waits for the port to be free before the start.
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_helpers.h"
#include "http_client.h"
#include "service_fixture.h"
#include "supervised_service.h"

extern char** environ;

namespace bb {
namespace {

using Clock = std::chrono::steady_clock;

class LaunchErrorTest : public SupervisedServiceTest {};

// A control group of the kernel's pids controller, which limits the tasks
// (processes and threads) of what runs in it as a service manager's
// TasksMax does; whatever still runs in it is killed, and the group
// removed, with this object. Version 1 or 2 of the cgroup file system,
// whichever offers the controller: where none is mounted (a chroot, a
// network namespace's own /sys), one of them is mounted for the group's
// life. error() says why there is none.
class TaskGroup {
 public:
  TaskGroup() {
    std::string base = mounted_controller();
    if (base.empty()) base = mount_controller();
    if (base.empty()) return;
    path_ = base + "/" + unique_text("qz-blackbox-tasks");
    if (::mkdir(path_.c_str(), 0755) != 0) {
      error_ = "mkdir " + path_ + ": " + std::strerror(errno);
      path_.clear();
    } else if (::access((path_ + "/pids.max").c_str(), W_OK) != 0) {
      error_ = path_ + " has no pids.max";
    }
  }

  ~TaskGroup() {
    if (!path_.empty()) {
      const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
      for (;;) {
        std::vector<int> left = members();
        if (left.empty() || Clock::now() > deadline) break;
        for (int pid : left) ::kill(pid, SIGKILL);
        std::this_thread::sleep_for(kPoll);
      }
      ::rmdir(path_.c_str());
    }
    if (!mounted_.empty()) {
      ::umount2(mounted_.c_str(), MNT_DETACH);
      ::rmdir(mounted_.c_str());
    }
  }

  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  const std::string& error() const { return error_; }
  std::string procs_file() const { return path_ + "/cgroup.procs"; }

  long tasks() const { return std::atol(read_file(path_ + "/pids.current").c_str()); }
  bool limit(long max) const { return write_text(path_ + "/pids.max", std::to_string(max)); }
  // Moving a process in is not held to the limit: only new tasks are.
  bool add(int pid) const { return write_text(procs_file(), std::to_string(pid)); }

 private:
  static bool write_text(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text << std::flush;
    return out.good();
  }

  std::vector<int> members() const {
    std::vector<int> pids;
    std::istringstream in(read_file(procs_file()));
    for (int pid; in >> pid;) pids.push_back(pid);
    return pids;
  }

  // Whether a new group under the version 2 root `root` gets the pids
  // controller; enables it for the groups below the root if need be.
  static bool unified_offers_pids(const std::string& root) {
    if (read_file(root + "/cgroup.controllers").find("pids") == std::string::npos) return false;
    write_text(root + "/cgroup.subtree_control", "+pids");
    return true;
  }

  // The mounted directory in which a new group gets the pids controller: a
  // version 1 hierarchy of its own, or the root of version 2.
  std::string mounted_controller() {
    std::istringstream mounts(read_file("/proc/self/mountinfo"));
    std::string unified;
    for (std::string line; std::getline(mounts, line);) {
      // "<id> <parent> <device> <root> <mount point> <options> ... - <type> <source> <options>"
      std::istringstream fields(line);
      std::string skip, root, point;
      fields >> skip >> skip >> skip >> root >> point;
      std::size_t dash = line.find(" - ");
      if (dash == std::string::npos) continue;
      std::istringstream tail(line.substr(dash + 3));
      std::string type, source, options;
      tail >> type >> source >> options;
      if (type == "cgroup" && ("," + options + ",").find(",pids,") != std::string::npos) {
        return point;
      }
      if (type == "cgroup2" && root == "/") unified = point;
    }
    return !unified.empty() && unified_offers_pids(unified) ? unified : std::string();
  }

  // Mounts the hierarchy that holds the pids controller (version 2 where
  // the controller is there, else version 1's own) on a directory of the
  // test's; the same groups and limits as wherever else it is mounted.
  std::string mount_controller() {
    char directory[] = "/tmp/qz-blackbox-cgroup-XXXXXX";
    if (::mkdtemp(directory) == nullptr) {
      error_ = std::string("mkdtemp: ") + std::strerror(errno);
      return {};
    }
    mounted_ = directory;
    if (::mount("cgroup2", directory, "cgroup2", 0, nullptr) == 0) {
      if (unified_offers_pids(mounted_)) return mounted_;
      ::umount2(directory, MNT_DETACH);
    }
    if (::mount("cgroup", directory, "cgroup", 0, "pids") == 0) return mounted_;
    error_ = std::string(
                 "no cgroup file system offers the pids controller, and mounting one "
                 "failed: ") +
             std::strerror(errno);
    ::rmdir(directory);
    mounted_.clear();
    return {};
  }

  std::string mounted_;  // the mount point made for the group, if any
  std::string path_;
  std::string error_;
};

// Children whose own children keep their standard-error pipes open use up
// a task limit such as a unit's TasksMax: the service itself must not need
// more tasks for them (a thread per child's output would end the service
// once none could be had), and a launch that cannot be made then is a
// launch error for its client, while the service goes on serving.
TEST_F(LaunchErrorTest, UnderATaskLimitALaunchThatCannotBeMadeIsALaunchErrorAndServingGoesOn) {
  ASSERT_FALSE(demo_child_path().empty()) << "set QZ_DEMO_CHILD (see service_fixture.h)";
  TaskGroup group;
  if (!group.error().empty()) GTEST_SKIP() << "no task limit can be set here: " << group.error();
  expect_port_free();
  if (HasFatalFailure()) return;
  // The grandchildren sleep far longer than the test runs; their own
  // duration finds them afterwards.
  const std::string linger = "120." + std::to_string(100 + ::getpid() % 900);
  KillAtExit grandchildren("sleep:" + linger);
  Supervised service(0, group.procs_file());
  bring_up(service);
  if (HasFatalFailure()) return;
  const long threads_before = thread_count(service.service_pid());
  const long limit = group.tasks() + 40;
  ASSERT_TRUE(group.limit(limit));

  const std::string no_tasks =
      std::string(std::strerror(EAGAIN)) + " (os error " + std::to_string(EAGAIN) + ")";
  for (int i = 0; i < 200; ++i) {
    HttpResponse reply = start_demo("grandchild:" + linger + ",sleep:60");
    ASSERT_TRUE(reply.ok()) << "start " << i << " got no answer: " << reply.error << "\n"
                            << service.stderr_text();
    // Hashing needs a thread too: when none can be had the start is turned
    // away for now (503), as when too many wait.
    const bool turned_away =
        reply.status == 503 &&
        reply.body ==
            "Too many starts are waiting for their program to be checked; try again later.";
    EXPECT_TRUE(turned_away ||
                (reply.status == 200 && (reply.body.empty() || reply.body == no_tasks)))
        << "start " << i << ": " << reply.status << " " << reply.body;
  }
  ASSERT_EQ(canonical(stop()), canonical(Reply{200, kUtf8Text, ""}));

  // Every task the group allows taken: the next launch cannot be made.
  std::vector<pid_t> fillers;
  struct Reap {
    std::vector<pid_t>& pids;
    ~Reap() {
      for (pid_t pid : pids) ::kill(pid, SIGKILL);
      for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
    }
  } reap{fillers};
  while (group.tasks() < limit && fillers.size() < 100) {
    pid_t pid = -1;
    char sleep[] = "sleep";
    char seconds[] = "120";
    char* argv[] = {sleep, seconds, nullptr};
    ASSERT_EQ(::posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ), 0);
    fillers.push_back(pid);
    ASSERT_TRUE(group.add(pid));
  }
  ASSERT_GE(group.tasks(), limit);
  EXPECT_EQ(canonical(start_demo("err:never")), canonical(Reply{200, kUtf8Text, no_tasks}));
  std::optional<std::vector<std::string>> entries = split_entries(logs().body);
  ASSERT_TRUE(entries.has_value() && !entries->empty());
  EXPECT_EQ(entries->back(), no_tasks);

  EXPECT_EQ(canonical(get("/ping")), canonical(Reply{200, kUtf8Text, allowed_digest()}));
  EXPECT_LE(thread_count(service.service_pid()), threads_before + 4);
  service.request_stop();
  EXPECT_EQ(service.wait_end(), "exit code 0");
}

}  // namespace
}  // namespace bb
