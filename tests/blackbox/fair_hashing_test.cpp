// One account must not take hashing away from another. An attacker (on
// Linux another account: a child of the test that runs as nobody) names
// files that would keep the service hashing for years or whose read never
// returns, floods it with waiting starts, and leaves; meanwhile the test's
// own start of the permitted program is answered within a few seconds, the
// service stays small, and what the attacker left behind goes with it.
//
// The test service takes files whose name begins with
// "qz-read-never-returns" for files on a hung mount, whose read never
// returns (host/test_service_launcher.h); the same files are 2^60 bytes of
// sparse zeros (or as many as the file system allows), which a service
// without a size bound would hash for hours or years.
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "child_helpers.h"
#include "h2_client.h"
#include "http_client.h"
#include "service_fixture.h"

namespace bb {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr unsigned kNobody = 65534;
constexpr unsigned kFirstSubordinate = 100000;  // nobody's subordinate uids

// Makes `path` a sparse file of 2^60 bytes of zeros, or as near as the
// file system allows (ext4: 2^43, 8 TiB, still hours of hashing).
bool make_huge(const std::string& path) {
  for (int bits = 60; bits >= 40; --bits) {
    if (::truncate(path.c_str(), 1LL << bits) == 0) return true;
  }
  return false;
}
// How long a start of the permitted program may take while the attack is
// on: its own hashing takes a few milliseconds; the margin is for a busy
// machine (and Wine).
constexpr auto kVictimBound = 5s;

std::string start_request(std::string_view path, std::string_view arg) {
  return request("POST", "/start", {"Content-Type: application/json"},
                 "{\"path\":" + json_string(path) + ",\"arg\":" + json_string(arg) + "}");
}

// Requests sent by a process of another account (Linux: uid and gid
// 65534, no supplementary groups; the Windows build serves every client of
// the test alike, so there it is only another process), one connection
// each. The process sends them all, reports, then reads each reply for at
// most `read_for` (none: it reads nothing), reports what came, and keeps
// its connections open until leave(). From fork to _exit it makes system
// calls only (the test program has other threads). With `owners` above 1
// (Linux), the process keeps root's ids instead and makes its i-th socket
// with the subordinate uid 100000 + i % owners of nobody's as its owner,
// as a process of a user namespace that maps them can (the suites' test
// service reads nobody's range from tests/blackbox/one-person.subuid).
class ForeignClients {
 public:
  ForeignClients(const std::vector<std::string>& requests, std::chrono::milliseconds read_for,
                 unsigned owners = 1) {
    int report[2], hold[2];
    if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kServicePort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool other_account = !target_is_windows();
    pid_ = ::fork();
    if (pid_ == 0) {
      keep_only_descriptors(report[1], hold[0]);
      const bool as_subordinates = other_account && owners > 1;
      if (other_account && !as_subordinates &&
          (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
        ::_exit(2);
      }
      std::vector<int> fds(requests.size(), -1);
      for (std::size_t i = 0; i < requests.size(); ++i) {
        if (as_subordinates) ::setfsuid(kFirstSubordinate + static_cast<unsigned>(i) % owners);
        fds[i] = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (as_subordinates) ::setfsuid(0);
        if (fds[i] < 0 ||
            ::connect(fds[i], reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
          ::_exit(3);
        }
        const std::string& bytes = requests[i];
        for (std::size_t sent = 0; sent < bytes.size();) {
          ssize_t n = ::send(fds[i], bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) break;  // refused early: the reply says why
          sent += static_cast<std::size_t>(n);
        }
      }
      (void)!::write(report[1], "S", 1);
      // Each reply's first bytes, "\x1e"-separated, in request order; a
      // reply that did not come in time is empty. All are read at once.
      std::vector<std::string> received(fds.size());
      std::vector<bool> done(fds.size(), read_for.count() <= 0);
      const auto deadline = Clock::now() + read_for;
      for (;;) {
        std::vector<pollfd> waiting;
        std::vector<std::size_t> which;
        for (std::size_t i = 0; i < fds.size(); ++i) {
          if (!done[i]) {
            waiting.push_back({fds[i], POLLIN, 0});
            which.push_back(i);
          }
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (waiting.empty() || left.count() <= 0) break;
        if (::poll(waiting.data(), waiting.size(), static_cast<int>(left.count())) <= 0) break;
        for (std::size_t k = 0; k < waiting.size(); ++k) {
          if (waiting[k].revents == 0) continue;
          const std::size_t i = which[k];
          char buffer[1024];
          ssize_t got = ::recv(fds[i], buffer, sizeof buffer, 0);
          if (got > 0) received[i].append(buffer, static_cast<std::size_t>(got));
          // The head and the short body of every reply here come in one
          // piece; a reply is complete once its head is.
          if (got <= 0 || received[i].find("\r\n\r\n") != std::string::npos) done[i] = true;
        }
      }
      for (const std::string& reply : received) {
        (void)!::write(report[1], reply.data(), reply.size());
        (void)!::write(report[1], "\x1e", 1);
      }
      (void)!::write(report[1], "E", 1);
      char ignored;
      while (::read(hold[0], &ignored, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(report[1]);
    ::close(hold[0]);
    report_ = report[0];
    hold_ = hold[1];
  }
  ~ForeignClients() { leave(); }
  ForeignClients(const ForeignClients&) = delete;
  ForeignClients& operator=(const ForeignClients&) = delete;

  // Waits until every request was sent; false when the process failed.
  bool sent() {
    char c = 0;
    return pid_ > 0 && ::read(report_, &c, 1) == 1 && c == 'S';
  }
  // What each connection received, in request order.
  std::vector<std::string> replies() {
    std::string all;
    char buffer[4096];
    while (all.empty() || all.back() != 'E') {
      ssize_t got = ::read(report_, buffer, sizeof buffer);
      if (got <= 0) break;
      all.append(buffer, static_cast<std::size_t>(got));
    }
    if (!all.empty() && all.back() == 'E') all.pop_back();
    std::vector<std::string> out;
    for (std::size_t at = 0, end; (end = all.find('\x1e', at)) != std::string::npos; at = end + 1) {
      out.push_back(all.substr(at, end - at));
    }
    return out;
  }
  // Closes every connection (the clients leave) and waits for the process.
  void leave() {
    if (hold_ >= 0) ::close(hold_);
    hold_ = -1;
    if (report_ >= 0) ::close(report_);
    report_ = -1;
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int report_ = -1;
  int hold_ = -1;
};

// A file of 2^60 sparse zeros whose name marks it, for the test service,
// as a file whose read never returns; removed with the object.
class HugeFile {
 public:
  HugeFile() {
    const std::string name = unique_text("qz-read-never-returns");
    local_ = directory_.local(name);
    target_ = directory_.target(name);
    const int fd = ::open(local_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
    ok_ = fd >= 0 && make_huge(local_);
  }
  bool ok() const { return ok_ && directory_.error().empty(); }
  const std::string& target() const { return target_; }

 private:
  ScratchDirectory directory_;
  std::string local_;
  std::string target_;
  bool ok_ = false;
};

// The permitted program's start and how long its answer took.
std::chrono::milliseconds timed_victim_start(std::string* reply) {
  const Clock::time_point before = Clock::now();
  Connection client;
  client.set_io_timeout(120);
  client.send(start_request(demo_child_path(), "exit:0"));
  *reply = canonical(client.read_response());
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - before);
}

bool contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

class FairHashingTest : public ServiceTest {};

TEST_F(FairHashingTest, FilesTooLargeToHashAreRefusedAtOnceAndDelayNobody) {
  HugeFile huge;
  ASSERT_TRUE(huge.ok());
  // A plain name this time, so that only the size stands in the way.
  ScratchFile large = ScratchFile::with_bytes("");
  ASSERT_EQ(large.error(), "");
  ASSERT_TRUE(make_huge(large.local()));
  // Readable by the attacker, who is then told why it is refused.
  ASSERT_EQ(::chmod(large.local().c_str(), 0644), 0);
  const std::string attack = start_request(large.target(), "");
  // Two starts whose clients leave at once, two that wait for their answer.
  ForeignClients leaving({attack, attack}, 0ms);
  ASSERT_TRUE(leaving.sent());
  leaving.leave();
  ForeignClients waiting({attack, attack}, 20s);
  ASSERT_TRUE(waiting.sent());
  std::this_thread::sleep_for(200ms);

  std::string reply;
  const auto took = timed_victim_start(&reply);
  std::printf("[   INFO   ] the permitted program's start took %lld ms\n",
              static_cast<long long>(took.count()));
  EXPECT_EQ(reply, kLaunched);
  EXPECT_LT(took, kVictimBound);
  for (const std::string& answer : waiting.replies()) {
    EXPECT_TRUE(contains(answer, "HTTP/1.1 200 OK")) << answer;
    // Told why only when the asker could read the file itself, which the
    // Windows build cannot tell of the test's clients under Wine.
    if (!target_is_windows()) {
      EXPECT_TRUE(contains(answer, "was not computed: the file is larger than 1073741824 bytes"))
          << answer;
    }
  }
}

TEST_F(FairHashingTest, AReadThatNeverReturnsKeepsNoSlotFromOthers) {
  HugeFile stuck;
  ASSERT_TRUE(stuck.ok());
  const std::string attack = start_request(stuck.target(), "");
  // Two such starts whose clients wait for their answers; then two whose
  // clients leave at once.
  ForeignClients waiting({attack, attack}, 40s);
  ASSERT_TRUE(waiting.sent());
  ForeignClients leaving({attack, attack}, 0ms);
  ASSERT_TRUE(leaving.sent());
  leaving.leave();
  std::this_thread::sleep_for(200ms);

  if (!target_is_windows()) {
    // On Linux the attacker is another account, which holds one slot at
    // most: the other is this one's at once.
    std::string reply;
    const auto took = timed_victim_start(&reply);
    std::printf("[   INFO   ] the permitted program's start took %lld ms\n",
                static_cast<long long>(took.count()));
    EXPECT_EQ(reply, kLaunched);
    EXPECT_LT(took, kVictimBound);
  }
  // The attacker's own starts are given up after the time bound, one by
  // one (the second waits for the first's slot).
  const Clock::time_point before = Clock::now();
  const std::vector<std::string> answers = waiting.replies();
  std::printf(
      "[   INFO   ] the stuck starts were answered after %lld ms\n",
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - before).count()));
  ASSERT_EQ(answers.size(), 2u);
  for (const std::string& answer : answers) {
    EXPECT_TRUE(contains(answer, "was not computed: reading the file took longer than 10 seconds"))
        << answer;
  }
  waiting.leave();
  // And a slot given up serves others again. (Under Wine every client of
  // the test is one account, the unknown one, which the attacker's reads
  // that never came back bar from hashing until they do: there is no
  // other account to serve.)
  if (!target_is_windows()) {
    std::string reply;
    EXPECT_LT(timed_victim_start(&reply), kVictimBound);
    EXPECT_EQ(reply, kLaunched);
  }
}

TEST_F(FairHashingTest, WaitingStartsAreBoundedAndHoldNoBody) {
  // Under Wine the Windows build cannot name the owner of the test's
  // connections, so each is an account of its own: the per-account bounds
  // never apply, and 300 such accounts meet the service-wide ones (the
  // given-up reads among them block every account until they come back).
  QZ_SKIP_UNLESS_LINUX();
  HugeFile stuck;
  ASSERT_TRUE(stuck.ok());
  // Not under a sanitizer, whose runtime keeps freed memory aside.
  const int pid = target_is_windows() ? -1 : service_pid();
  const bool measure = pid > 0 && !runs_under_sanitizer(pid);
  const long baseline = measure ? status_kib(pid, "VmRSS") : 0;
  // 300 starts of the stuck file, each with a body of nearly 1 MiB.
  const std::string padding(1000000, 'x');
  const std::vector<std::string> attack(300, start_request(stuck.target(), padding));
  ForeignClients flood(attack, 10s);
  ASSERT_TRUE(flood.sent());
  const std::vector<std::string> answers = flood.replies();
  ASSERT_EQ(answers.size(), attack.size());
  std::size_t refused = 0, unanswered = 0;
  for (const std::string& answer : answers) {
    refused += contains(answer, " 429 ") || contains(answer, " 503 ");
    unanswered += answer.empty();
    // The few admitted wait for their turn, or are given up after the time
    // bound; every other is refused at once.
    if (!answer.empty() && !contains(answer, " 429 ") && !contains(answer, " 503 ") &&
        !contains(answer, "took longer than 10 seconds")) {
      ADD_FAILURE() << answer;
    }
  }
  std::printf("[   INFO   ] %zu refused at once, %zu not (%zu still waiting)\n", refused,
              answers.size() - refused, unanswered);
  // Under a sanitizer the service reads the bodies too slowly for all to
  // be answered within the flood's time; what is answered is still judged.
  if (measure) {
    EXPECT_GE(refused, attack.size() - 64);
    EXPECT_TRUE(contains(answers.back(), "retry-after: 1")) << answers.back();
  }
  if (measure) {
    const long during = status_kib(pid, "VmRSS");
    std::printf("[   INFO   ] resident: %.1f MiB before, %.1f MiB with the starts waiting\n",
                baseline / 1024.0, during / 1024.0);
    EXPECT_LT(during, kResidentLimitKib);
  }
  flood.leave();
  // Everything went with the clients: another start is answered (in time
  // when not slowed by a sanitizer).
  std::string reply;
  EXPECT_LT(timed_victim_start(&reply), measure ? kVictimBound : std::chrono::milliseconds(60000));
  EXPECT_EQ(reply, kLaunched);
  if (measure) {
    const long after = status_kib(pid, "VmRSS");
    std::printf("[   INFO   ] resident after the clients left: %.1f MiB\n", after / 1024.0);
    EXPECT_LT(after, kResidentLimitKib);
  }
}

TEST_F(FairHashingTest, BodiesThatNeverEndHoldNoMoreThanTheirAccountsShare) {
  // 120 starts whose bodies stop short of their declared length and never
  // end: each connection holds what came, within its own bound, but one
  // account holds only a few such bodies at once; the others are refused at
  // once and their bytes let go. The same when they come from 16 of one
  // person's subordinate uids (Linux), which are one account.
  const struct {
    const char* name;
    unsigned owners;
  } cases[] = {{"one uid", 1}, {"16 subordinate uids", 16}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.owners > 1 && target_is_windows()) continue;
    const int pid = target_is_windows() ? -1 : service_pid();
    const bool measure = pid > 0 && !runs_under_sanitizer(pid);
    const long baseline = measure ? status_kib(pid, "VmRSS") : 0;
    const std::string head =
        "POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Content-Length: 1000000\r\n\r\n";
    const std::vector<std::string> attack(120, head + std::string(950000, ' '));
    ForeignClients flood(attack, 10s, c.owners);
    ASSERT_TRUE(flood.sent());
    const std::vector<std::string> answers = flood.replies();
    ASSERT_EQ(answers.size(), attack.size());
    std::size_t refused = 0;
    for (const std::string& answer : answers) {
      if (answer.empty()) continue;  // held, waiting for the rest of its body
      EXPECT_TRUE(contains(answer, " 429 ") && contains(answer, "retry-after: 1")) << answer;
      refused += contains(answer, " 429 ");
    }
    std::printf("[   INFO   ] %s: %zu of %zu refused at once\n", c.name, refused, answers.size());
    EXPECT_GE(refused, attack.size() - 8);
    if (measure) {
      const long during = status_kib(pid, "VmRSS");
      std::printf("[   INFO   ] resident: %.1f MiB before, %.1f MiB with the bodies held\n",
                  baseline / 1024.0, during / 1024.0);
      EXPECT_LT(during, kResidentLimitKib);
    }
    // Another account's start is not held up (under Wine every client of
    // the test is one unknown account, whose share the attack holds).
    std::string reply;
    if (!target_is_windows()) {
      EXPECT_LT(timed_victim_start(&reply), kVictimBound);
      EXPECT_EQ(reply, kLaunched);
    }
    flood.leave();
    EXPECT_LT(timed_victim_start(&reply), kVictimBound);
    EXPECT_EQ(reply, kLaunched);
  }
}

}  // namespace
}  // namespace bb
