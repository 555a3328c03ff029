// Attacks on the one promise of the service: only the permitted bytes ever
// run. A local user races the check against the launch (rewriting the file
// in place, switching a link in its path), names files whose opening or
// reading would hold the service or hand it to someone else, floods it with
// hashing, and makes its child's capture end; none of it may run other
// bytes, wedge the service, or hurt the child.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_helpers.h"
#include "http_client.h"
#include "service_fixture.h"

namespace bb {
namespace {

using Clock = std::chrono::steady_clock;
using Entries = std::vector<std::string>;

// The empty reply of a start that launched, and of every stop.
class LaunchSafetyTest : public ServiceTest {};

// Writes `bytes` over the file at `path` in place: same file, new contents.
// False when the system refused (a running program's file, on Linux).
bool rewrite_in_place(const std::string& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return false;
  bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ::close(fd);
  return written;
}

// Makes `link` point at `target` in one step, as an attacker who owns the
// directory can at any moment.
void point_link(const std::string& link, const std::string& target) {
  const std::string fresh = link + ".new";
  ::unlink(fresh.c_str());
  if (::symlink(target.c_str(), fresh.c_str()) == 0) ::rename(fresh.c_str(), link.c_str());
}

// The launch error of a start whose program was swapped after its check,
// caught before the swapped-in program could run.
const std::string kReplaced =
    "the program was replaced after its check: the process made from the replacement was ended "
    "before it ran, and nothing was started";

// Runs `attack` on a thread of its own while `starts` starts of `path` are
// made one after another, then checks that the impostor never ran and that
// the permitted program did (the race was really run). The permitted
// program runs silently ("exit:0"), so every entry in the logs but the
// closing marker is the impostor's "IMPOSTOR" or a launch error, and the
// only launch error allowed is a swap caught in time.
// What the attacker's thread reads while the starts go on: when to end,
// and how long to leave the permitted bytes in place each time.
struct Race {
  std::atomic<bool> stop{false};
  std::atomic<int> calm_ms{3};
};

void expect_only_permitted_bytes_run(const std::string& path, int starts,
                                     const std::function<void(const Race&)>& attack) {
  const std::string opening = unique_text("opening");
  ASSERT_EQ(canonical(start_demo("err:" + opening)), kLaunched);
  wait_for_entry(opening);
  Race race;
  std::thread attacker([&] { attack(race); });
  int launched = 0;
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(60);
  // A slow build (a sanitizer's) or a loaded machine can stretch every check
  // past the attacker's window for the permitted bytes. Starts go on until
  // one passes, and each 20 that fail in a row double that window, so that
  // the race is really run however slow the check is.
  for (int i = 0; (i < starts || launched == 0) && Clock::now() < deadline; ++i) {
    if (canonical(start(path, "exit:0")) == kLaunched) {
      ++launched;
    } else if (launched == 0 && i % 20 == 19 && race.calm_ms < 1000) {
      race.calm_ms = race.calm_ms * 2;
    }
  }
  race.stop = true;
  attacker.join();
  EXPECT_GT(launched, 0) << "the permitted program never passed the check: the race was not run";

  const std::string closing = unique_text("closing");
  ASSERT_EQ(canonical(start_demo("err:" + closing)), kLaunched);
  std::optional<Entries> entries = split_entries(wait_for_entry(closing));
  ASSERT_TRUE(entries.has_value());
  std::optional<Entries> during = entries_after(*entries, opening);
  ASSERT_TRUE(during.has_value());
  const auto caught = std::count(during->begin(), during->end(), kReplaced);
  during->erase(std::remove(during->begin(), during->end(), kReplaced), during->end());
  EXPECT_EQ(*during, Entries{closing}) << launched << " launches of " << starts << " starts";
  std::printf(
      "%d of %d starts launched, %d swaps caught at launch (the permitted bytes left %d ms)\n",
      launched, starts, static_cast<int>(caught), race.calm_ms.load());
}

TEST_F(LaunchSafetyTest, AFileRewrittenInPlaceDuringTheCheckNeverRunsOtherBytes) {
  // On Windows the file is held share-read while it is checked and
  // launched, so nobody can rewrite it (a unit test of the Win32 backend
  // shows the share mode); on Linux its owner always can.
  QZ_SKIP_UNLESS_LINUX();
  const std::string permitted = read_file(demo_child_local_path());
  const std::string impostor = read_file(demo_impostor_local_path());
  ASSERT_FALSE(permitted.empty() || impostor.empty());
  ScratchFile copy = ScratchFile::copy_of_demo(0755);
  ASSERT_EQ(copy.error(), "");

  expect_only_permitted_bytes_run(copy.target(), 150, [&](const Race& race) {
    // Mostly the permitted bytes, so that the check passes often; now and
    // then, for a moment, the impostor's.
    while (!race.stop) {
      rewrite_in_place(copy.local(), permitted);
      std::this_thread::sleep_for(std::chrono::milliseconds(race.calm_ms));
      rewrite_in_place(copy.local(), impostor);
      std::this_thread::sleep_for(std::chrono::microseconds(700));
    }
    while (!rewrite_in_place(copy.local(), permitted)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
}

TEST_F(LaunchSafetyTest, ALinkSwitchedInThePathDuringTheCheckNeverRunsTheOtherProgram) {
  ScratchDirectory directory;
  ASSERT_EQ(directory.error(), "");
  const std::string name = "program" + demo_extension();
  ASSERT_EQ(::mkdir(directory.local("real").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(directory.local("fake").c_str(), 0755), 0);
  for (const auto& [from, to] : {std::pair{demo_child_local_path(), "real/" + name},
                                 std::pair{demo_impostor_local_path(), "fake/" + name}}) {
    std::string bytes = read_file(from);
    ASSERT_FALSE(bytes.empty()) << from;
    int fd = ::open(directory.local(to).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0755);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  }
  const std::string link = directory.local("link");
  point_link(link, "real");

  expect_only_permitted_bytes_run(directory.target("link/" + name), 100, [&](const Race& race) {
    while (!race.stop) {
      point_link(link, "fake");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      point_link(link, "real");
      std::this_thread::sleep_for(std::chrono::milliseconds(race.calm_ms - 1));
    }
  });
}

TEST_F(LaunchSafetyTest, NamingAPipeNeverConnectsTheServiceToIt) {
  // A pipe's server may act as any client that connects: a service that
  // opened a client's pipe would hand its own identity over.
  QZ_SKIP_UNLESS_WINDOWS();
  const std::string pipe = unique_text("qz-blackbox-pipe");
  ASSERT_EQ(canonical(start_demo("pipe-server:" + pipe)), kLaunched);
  wait_for_entry("pipe " + pipe + ": listening");
  for (const std::string& path :
       {"\\\\.\\pipe\\" + pipe, "//./pipe/" + pipe, "\\\\?\\pipe\\" + pipe}) {
    EXPECT_EQ(canonical(start(path, "")), canonical(Reply{200, kUtf8Text, refusal("")})) << path;
  }
  std::optional<Entries> entries = split_entries(wait_for_logs([&](const Entries& entries) {
    return std::find_if(entries.begin(), entries.end(), [&](const std::string& entry) {
             return entry.rfind("pipe " + pipe + ": ", 0) == 0 &&
                    entry.find("listening") == std::string::npos;
           }) != entries.end();
  }));
  ASSERT_TRUE(entries.has_value());
  EXPECT_NE(std::find(entries->begin(), entries->end(), "pipe " + pipe + ": no client"),
            entries->end());
}

TEST_F(LaunchSafetyTest, KernelFilesAreRefusedAtOnceWithoutBeingRead) {
  // /proc/kmsg is a "regular" file whose read waits for the next kernel
  // message and takes it from whoever else reads the log.
  QZ_SKIP_UNLESS_LINUX();
  for (const std::string path : {"/proc/kmsg", "/proc/self/environ", "/sys/kernel/uevent_seqnum"}) {
    const Clock::time_point before = Clock::now();
    EXPECT_EQ(canonical(start(path, "")), canonical(Reply{200, kUtf8Text, refusal("")})) << path;
    EXPECT_LT(Clock::now() - before, std::chrono::seconds(5)) << path << " held the request";
  }
  EXPECT_EQ(canonical(get("/ping")), canonical(Reply{200, kUtf8Text, allowed_digest()}));
}

TEST_F(LaunchSafetyTest, StopAndPingAnswerWhileAFloodOfStartsHashesLargeFiles) {
  // One sparse file of zeros, named by four starts at once: more than the
  // files the service hashes at a time, each costing it real work (and the
  // test no disk). Stop and ping must not wait behind any of it. Smaller
  // under Wine, whose reads are slower, so no start outlasts the client.
  struct Zeros {
    long long bytes;
    const char* digest;
  };
  const Zeros zeros =
      target_is_windows()
          ? Zeros{1LL << 28, "a6d72ac7690f53be6ae46ba88506bd97302a093f7108472bd9efc3cefda06484"}
          : Zeros{1LL << 29, "9acca8e8c22201155389f65abbf6bc9723edc7384ead80503839f49dcc56d767"};
  ScratchFile large = ScratchFile::with_bytes("");
  ASSERT_EQ(large.error(), "");
  ASSERT_EQ(::truncate(large.local().c_str(), zeros.bytes), 0);
  std::vector<std::future<HttpResponse>> starts;
  for (int i = 0; i < 4; ++i) {
    starts.push_back(std::async(std::launch::async, [&] {
      // Hashing takes a while (longer still on a busy machine): the start
      // may wait as long as it takes.
      Connection client;
      client.set_io_timeout(300);
      client.send(request("POST", "/start", {"Content-Type: application/json"},
                          "{\"path\":" + json_string(large.target()) + ",\"arg\":\"\"}"));
      return client.read_response();
    }));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  const Clock::time_point before = Clock::now();
  EXPECT_EQ(canonical(stop()), kLaunched);
  EXPECT_EQ(canonical(get("/ping")), canonical(Reply{200, kUtf8Text, allowed_digest()}));
  const auto waited = Clock::now() - before;
  const auto answered = std::count_if(starts.begin(), starts.end(), [](auto& reply) {
    return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  });
  EXPECT_EQ(answered, 0) << "stop and ping were answered only after hashing ended";
  EXPECT_LT(waited, std::chrono::seconds(2)) << "stop and ping waited behind the hashing";
  // Hashed to the end all the same.
  for (auto& reply : starts) {
    EXPECT_EQ(canonical(reply.get()), canonical(Reply{200, kUtf8Text, refusal(zeros.digest)}));
  }
}

TEST_F(LaunchSafetyTest, TheChildGetsNothingOfTheServiceManager) {
  const std::string marker = unique_text("env");
  ASSERT_EQ(canonical(start_demo("env:NOTIFY_SOCKET,err:" + marker)), kLaunched);
  std::optional<Entries> entries = split_entries(wait_for_entry(marker));
  ASSERT_TRUE(entries.has_value());
  std::optional<Entries> before = entries_after(*entries, "NOTIFY_SOCKET is not set");
  EXPECT_TRUE(before.has_value() && before->size() == 1) << "NOTIFY_SOCKET reached the child";
}

TEST_F(LaunchSafetyTest, CaptureThatEndsOnInvalidTextLeavesTheChildWriting) {
  // After the invalid line nothing more is captured, but the child's
  // writes must go on succeeding (the demo ends with code 3 on a failed
  // write, and Linux would kill it with SIGPIPE): more than a pipe holds.
  const std::string marker = unique_text("before-invalid");
  ScratchFile done = ScratchFile::with_bytes("");
  ASSERT_EQ(::unlink(done.local().c_str()), 0);
  ASSERT_EQ(canonical(start_demo("err:" + marker + ",bad-utf8,lines:30000,touch:" + done.target() +
                                 ",sleep:30")),
            kLaunched);
  const Clock::time_point deadline = Clock::now() + kOutputLimit;
  while (::access(done.local().c_str(), F_OK) != 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(::access(done.local().c_str(), F_OK), 0)
      << "the child's writes after the invalid line failed";
  std::optional<Entries> entries = split_entries(logs().body);
  ASSERT_TRUE(entries.has_value());
  EXPECT_EQ(entries_after(*entries, marker), Entries{});
  EXPECT_EQ(canonical(stop()), kLaunched);
}

TEST_F(LaunchSafetyTest, ALineWithoutEndIsKeptToItsFirstMebibyte) {
  constexpr std::size_t kMebibyte = 1024 * 1024;
  const std::string marker = unique_text("after-long-line");
  // Its resident size is judged on Linux, not under a sanitizer.
  int service = target_is_windows() ? -1 : service_pid();
  if (service > 0 && runs_under_sanitizer(service)) service = -1;
  // 70 MiB without a line feed, then the line feed and one more line.
  ASSERT_EQ(canonical(start_demo("errfill:73400320,err:,err:" + marker)), kLaunched);
  std::optional<Entries> entries = split_entries(wait_for_entry(marker));
  ASSERT_TRUE(entries.has_value());
  ASSERT_GE(entries->size(), 2u);
  const std::string& kept = (*entries)[entries->size() - 2];
  EXPECT_EQ(kept.size(), kMebibyte);
  EXPECT_EQ(kept.find_first_not_of('x'), std::string::npos);
  EXPECT_EQ(entries->back(), marker);
  if (service > 0) {
    EXPECT_LT(status_kib(service, "VmRSS"), 64 * 1024) << "capture held on to the long line";
  }
}

// Waits, within the safety limit, until the file at `path` exists.
bool wait_for_file(const std::string& path) {
  const Clock::time_point deadline = Clock::now() + kOutputLimit;
  while (::access(path.c_str(), F_OK) != 0) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Last in its suite: under AddressSanitizer the memory its hundreds of
// starts free stays resident for a while (the quarantine), which a later
// check of the service's resident size would take for the capture's.
TEST_F(LaunchSafetyTest, ChildrenWhoseDescendantsKeepThePipeOpenLeaveNothingBehind) {
  // Each child starts a process that inherits its standard error and
  // outlives it, so the pipe stays open after the child is replaced or
  // stopped. A capture that lived on with the pipe would let any local user
  // pile up the service's threads and descriptors until launching failed
  // or the service died; instead each capture ends with its child. Fewer
  // starts under Wine, where each process is much heavier.
  const int service = service_process();
  ASSERT_GT(service, 0) << "the service's process cannot be found";
  const int starts = target_is_windows() ? 40 : 200;
  // The grandchildren sleep far longer than the test runs; their own
  // duration finds them afterwards.
  const std::string linger = "120." + std::to_string(100 + ::getpid() % 900);
  KillAtExit grandchildren("sleep:" + linger);
  ASSERT_EQ(canonical(stop()), kLaunched);
  const long threads_before = thread_count(service);
  const std::size_t descriptors_before = open_descriptors(service).size();

  // Each child is replaced only once its grandchild runs (it writes a line
  // after starting it).
  for (int i = 0; i < starts; ++i) {
    const std::string started = unique_text("grandchild-started");
    ASSERT_EQ(canonical(start_demo("grandchild:" + linger + ",err:" + started + ",sleep:60")),
              kLaunched)
        << i;
    const std::string log = wait_for_entry(started);
    std::optional<Entries> entries = split_entries(log);
    ASSERT_TRUE(entries && std::find(entries->begin(), entries->end(), started) != entries->end())
        << "child " << i << " did not start its grandchild; the log's end:\n"
        << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
  }
  // The last child writes a line and then a file; once the file is there,
  // the line is in the pipe, and the stop must bring it in although the
  // grandchild still holds the pipe.
  const std::string marker = unique_text("before-stop");
  ScratchFile written = ScratchFile::with_bytes("");
  ASSERT_EQ(::unlink(written.local().c_str()), 0);
  ASSERT_EQ(canonical(start_demo("grandchild:" + linger + ",err:" + marker +
                                 ",touch:" + written.target() + ",sleep:60")),
            kLaunched);
  ASSERT_TRUE(wait_for_file(written.local())) << "the last child never got to its line";
  ASSERT_EQ(canonical(stop()), kLaunched);
  std::optional<Entries> entries = split_entries(logs().body);
  ASSERT_TRUE(entries.has_value());
  EXPECT_EQ(entries_after(*entries, marker), Entries{})
      << "the stopped child's line is not the newest entry";
  // The last grandchild may still be on its way to its command line (its
  // parent goes on as soon as it is forked): the count is awaited.
  std::size_t staying = 0;
  const Clock::time_point counted_by = Clock::now() + std::chrono::seconds(10);
  while ((staying = processes_mentioning("sleep:" + linger).size()) <
             static_cast<std::size_t>(starts + 1) &&
         Clock::now() < counted_by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(staying, static_cast<std::size_t>(starts + 1))
      << "the grandchildren did not all stay: the pipes were not all held open";

  // What each capture held is given back; the margin is for the service's
  // own coming and going, far below one per start.
  long threads = 0;
  std::size_t descriptors = 0;
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(5);
  do {
    threads = thread_count(service);
    descriptors = open_descriptors(service).size();
    if (threads <= threads_before + 4 && descriptors <= descriptors_before + 4) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (Clock::now() < deadline);
  std::printf(
      "after %d starts and a stop: %ld threads (%ld before), %zu descriptors (%zu before)\n",
      starts + 1, threads, threads_before, descriptors, descriptors_before);
  EXPECT_LE(threads, threads_before + 4);
  EXPECT_LE(descriptors, descriptors_before + 4);
  EXPECT_EQ(canonical(get("/ping")), canonical(Reply{200, kUtf8Text, allowed_digest()}));
}

}  // namespace
}  // namespace bb
