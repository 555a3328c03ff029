// Attacks on how the service tells who asks, each made by another account
// against a victim of a third (Linux: uid 65534 against uid 1), as local
// accounts would make them:
//   - stopping the checks that the service makes for the attacker's starts
//     (SIGSTOP to every process of its own that the service started);
//   - speaking as many accounts: the subordinate uids of one person, whose
//     sockets a process of its user namespace may own (the test makes its
//     sockets with those uids as their owners, as such a process can);
//     the suites' test service reads tests/blackbox/one-person.subuid,
//     which gives nobody the range 100000-165535 and bin (uid 2) the range
//     200000-265535;
//   - dodging the lookup of the connection's owner (a socket bound to lo);
//   - making the service search processes for the client's pid (200
//     processes of the attacker's holding 20,000 descriptors each);
//   - timing refusals to learn whether a file it may not see exists;
//   - flooding the service with connections at its shipped bound, from
//     eight threads as fast as they connect, each with a request.
// The victim is answered in time throughout, and nothing of the attacker's
// stays in the service.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/fsuid.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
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
using namespace std::chrono_literals;

constexpr unsigned kAttacker = 65534;  // nobody
constexpr unsigned kVictim = 1;        // daemon
// nobody's subordinate uids in the suites' subordinate uid file; and bin's,
// a person of its own for the test of the log's budget, which no other
// test's flood has used.
constexpr unsigned kFirstSubordinate = 100000;
constexpr unsigned kBin = 2;
constexpr unsigned kBinsFirstSubordinate = 200000;

// How the victim's requests must be answered while it is attacked: a ping
// at once (1 s is hundreds of times what it takes), a start within what
// its own hashing and spawning take, plus a second.
constexpr auto kPingBound = 1s;
constexpr auto kStartMargin = 1s;

std::string start_body(std::string_view path, std::string_view arg) {
  return "{\"path\":" + json_string(path) + ",\"arg\":" + json_string(arg) + "}";
}
std::string start_request(std::string_view path, std::string_view arg, bool close = true) {
  std::vector<std::string> headers = {"Content-Type: application/json"};
  if (close) headers.push_back("Connection: close");
  return request("POST", "/start", headers, start_body(path, arg));
}
const std::string kPing = request("GET", "/ping", {"Connection: close"});

// A process of the test's that runs `work` and hands back what it returns.
// With `uid`, it first takes that uid and gid (and no supplementary
// groups); without, it stays root. glibc makes its allocator safe in the
// child of a fork, so `work` may use the standard library.
class Forked {
 public:
  // `keep`: a descriptor of the test's that the process keeps (every other
  // one above standard error is closed in it).
  Forked(std::optional<unsigned> uid, const std::function<std::string()>& work, int keep = -1) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      keep_only_descriptors(pipe_fds[1], keep);
      if (uid && (::setgroups(0, nullptr) != 0 || ::setgid(*uid) != 0 || ::setuid(*uid) != 0)) {
        ::_exit(2);
      }
      const std::string result = work();
      for (std::size_t at = 0; at < result.size();) {
        const ssize_t n = ::write(pipe_fds[1], result.data() + at, result.size() - at);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
      ::_exit(0);
    }
    ::close(pipe_fds[1]);
    if (pid_ < 0) {
      ::close(pipe_fds[0]);
      return;
    }
    output_ = pipe_fds[0];
  }
  ~Forked() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (output_ >= 0) ::close(output_);
  }
  Forked(const Forked&) = delete;
  Forked& operator=(const Forked&) = delete;

  // What the work returned, once it has ended ("" when it failed).
  std::string result() {
    std::string all;
    char buffer[4096];
    ssize_t got;
    while (output_ >= 0 && (got = ::read(output_, buffer, sizeof buffer)) > 0) {
      all.append(buffer, static_cast<std::size_t>(got));
    }
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return all;
  }

 private:
  pid_t pid_ = -1;
  int output_ = -1;
};

sockaddr_in service_address() {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kServicePort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Ways a client may make its socket.
enum class SocketKind {
  kPlain,
  kBoundToLo,  // SO_BINDTODEVICE "lo", which needs no privilege
  kV4Mapped,   // an IPv6 socket connected to ::ffff:127.0.0.1
};

// A connected socket of the given kind, made with `owner` (unless 0) as
// its owner, as a process of a user namespace makes its sockets with the
// uids it maps; -1 on failure.
int connect_service(SocketKind kind, unsigned owner = 0) {
  if (owner != 0) ::setfsuid(owner);
  const int fd =
      ::socket(kind == SocketKind::kV4Mapped ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (owner != 0) ::setfsuid(0);
  if (fd < 0) return -1;
  bool ok = true;
  if (kind == SocketKind::kBoundToLo) {
    ok = ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, "lo", 3) == 0;
  }
  if (ok && kind == SocketKind::kV4Mapped) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(kServicePort);
    ok = ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &address.sin6_addr) == 1 &&
         ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  } else if (ok) {
    const sockaddr_in address = service_address();
    ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  if (!ok) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

// Sends `bytes` (a request that asks for the connection to close) and
// reads the reply to its end.
std::string ask_and_read(int fd, std::string_view bytes) {
  std::string reply;
  if (!send_all(fd, bytes)) return reply;
  char buffer[4096];
  ssize_t got;
  while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
    reply.append(buffer, static_cast<std::size_t>(got));
  }
  return reply;
}

std::string status_line(const std::string& reply) {
  return reply.substr(0, reply.find("\r\n"));
}

// One request of the victim's (uid 1) on a connection of its own: its
// status line and how long it took; the status line is empty on failure.
struct Timed {
  std::string status;
  Clock::duration took{};
};
Timed victim_round_trip(const std::string& bytes) {
  const Clock::time_point before = Clock::now();
  ForeignReply reply = round_trip_as(kVictim, kVictim, bytes);
  return {reply.error.empty() ? reply.status_line : "", Clock::now() - before};
}

long long ms(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Whether `uid` may reach `path` (stat it): the victim starts the permitted
// program only where it may (a build under a private home is not).
bool reachable_as(unsigned uid, const std::string& path) {
  Forked check(uid, [&] {
    struct stat info {};
    return std::string(::stat(path.c_str(), &info) == 0 ? "yes" : "no");
  });
  return check.result() == "yes";
}

// The victim's start of the permitted program, timed: the median of a few.
Clock::duration victim_start_time(int rounds, std::string* failure) {
  std::vector<Clock::duration> times;
  for (int i = 0; i < rounds; ++i) {
    const Timed started = victim_round_trip(start_request(demo_child_path(), "exit:0"));
    if (started.status != "HTTP/1.1 200 OK") {
      *failure = "the victim's start was answered \"" + started.status + "\"";
      return {};
    }
    times.push_back(started.took);
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// How the events name an account: "nobody (uid 65534" (its details go on).
std::string account_name_of(unsigned uid) {
  const std::string name = user_name(uid);
  const std::string id = "uid " + std::to_string(uid);
  return name.empty() ? id : name + " (" + id;
}

// The owner of a process, from /proc.
std::optional<unsigned> owner_of(int pid) {
  struct stat info {};
  if (::stat(("/proc/" + std::to_string(pid)).c_str(), &info) != 0) return std::nullopt;
  return info.st_uid;
}
std::vector<int> children_of(int parent) {
  std::vector<int> found;
  DIR* directory = ::opendir("/proc");
  if (directory == nullptr) return found;
  while (dirent* entry = ::readdir(directory)) {
    const int pid = std::atoi(entry->d_name);
    if (pid > 0 && parent_of(pid) == parent) found.push_back(pid);
  }
  ::closedir(directory);
  return found;
}

class WhoAsksTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    if (HasFatalFailure()) return;
    if (target_is_windows()) {
      GTEST_SKIP() << "Linux build only: under Wine the test's clients are Linux processes, "
                      "unknown to the Windows service";
    }
    ASSERT_FALSE(demo_child_path().empty());
    if (!reachable_as(kVictim, demo_child_path())) {
      GTEST_SKIP() << "uid " << kVictim << " cannot reach " << demo_child_path();
    }
  }
};

// The attacker starts files as fast as the service answers, eight at a
// time, while a process of its own tries to stop (SIGSTOP) every process
// the service started, as soon as it sees one: whatever the service runs
// to check a start of the attacker's must be beyond that.
// Meanwhile the victim's pings are answered at once and its starts in
// their time; afterwards the service has the threads, descriptors and
// children it had before.
TEST_F(WhoAsksTest, ChecksThatTheAskerStopsHoldNothing) {
  const int service = service_pid();
  ASSERT_GT(service, 0);
  std::string failure;
  const Clock::duration own_start = victim_start_time(3, &failure);
  ASSERT_EQ(failure, "");
  // Eight of the attacker's starts at a time, as fast as they are answered,
  // until `ends`; the starts made.
  const auto starts_until = [](Clock::time_point ends) {
    std::vector<std::unique_ptr<Forked>> attackers;
    for (int i = 0; i < 8; ++i) {
      attackers.push_back(std::make_unique<Forked>(kAttacker, [ends] {
        int starts = 0;
        while (Clock::now() < ends) {
          const int fd = connect_service(SocketKind::kPlain);
          if (fd < 0) continue;
          ask_and_read(fd, start_request("/etc/passwd", "x"));
          ::close(fd);
          ++starts;
        }
        return std::to_string(starts);
      }));
    }
    return attackers;
  };
  const auto count = [](std::vector<std::unique_ptr<Forked>>& attackers) {
    int starts = 0;
    for (auto& attacker : attackers) starts += std::atoi(attacker->result().c_str());
    return starts;
  };
  // The same load once unattacked, the victim's starts among the
  // attacker's, so that the service has every thread it starts as it needs
  // them (a hashing worker for each account at once) before they are
  // counted.
  auto warming = starts_until(Clock::now() + 1s);
  for (int i = 0; i < 3; ++i) victim_round_trip(start_request(demo_child_path(), "exit:0"));
  ASSERT_GT(count(warming), 0);
  const long threads_before = steady_value([&] { return thread_count(service); });
  const long descriptors_before =
      steady_value([&] { return static_cast<long>(open_descriptors(service).size()); });

  const auto attack_ends = Clock::now() + 6s;
  const auto until_the_end = [attack_ends] { return Clock::now() < attack_ends; };
  auto attackers = starts_until(attack_ends);
  Forked stopper(kAttacker, [&] {
    int stopped = 0;
    while (until_the_end()) {
      // Every process the service started, whoever /proc says owns it (a
      // process that changed its uid shows as root's there): the kernel
      // lets the attacker stop exactly those whose real or saved uid is
      // its own.
      for (int pid : children_of(service)) {
        if (::kill(pid, SIGSTOP) == 0) ++stopped;
      }
    }
    return std::to_string(stopped);
  });

  Clock::duration slowest_ping{}, slowest_start{};
  int pings = 0;
  while (Clock::now() < attack_ends) {
    const Timed ping = victim_round_trip(kPing);
    EXPECT_EQ(ping.status, "HTTP/1.1 200 OK");
    slowest_ping = std::max(slowest_ping, ping.took);
    ++pings;
    if (pings % 4 == 0) {
      const Timed started = victim_round_trip(start_request(demo_child_path(), "exit:0"));
      EXPECT_EQ(started.status, "HTTP/1.1 200 OK");
      slowest_start = std::max(slowest_start, started.took);
    }
    std::this_thread::sleep_for(100ms);
  }
  const int attacker_starts = count(attackers);
  const std::string stopped = stopper.result();
  std::printf(
      "attacker: %d starts, %s processes stopped; victim: %d pings, slowest %lld ms; "
      "slowest start %lld ms (%lld ms unattacked)\n",
      attacker_starts, stopped.c_str(), pings, ms(slowest_ping), ms(slowest_start), ms(own_start));
  EXPECT_GT(attacker_starts, 0);
  EXPECT_EQ(stopped, "0") << "the attacker could stop what the service ran for it";
  EXPECT_LE(slowest_ping, kPingBound);
  EXPECT_LE(slowest_start, own_start + kStartMargin);

  // Nothing of the attacker's stays: no process, no thread, no descriptor.
  for (int pid : children_of(service)) {
    EXPECT_NE(owner_of(pid), std::optional<unsigned>(kAttacker)) << "pid " << pid;
  }
  EXPECT_LE(steady_value([&] { return thread_count(service); }), threads_before);
  EXPECT_LE(steady_value([&] { return static_cast<long>(open_descriptors(service).size()); }),
            descriptors_before);
}

// One person fills the service's waiting starts from many accounts at
// once: 128 starts of a file whose read never returns, 8 from each of 16
// of its subordinate uids (old limits: 8 waiting starts an account, 64 in
// all), or from sockets bound to lo, which once made every connection an
// account of its own. Each person is one account: it holds its own 8, and
// the victim's start goes through.
TEST_F(WhoAsksTest, ManyUidsOrADodgedLookupGetOneAccountsWaitingStarts) {
  ScratchDirectory directory;
  ASSERT_EQ(directory.error(), "");
  ASSERT_EQ(::chmod(directory.local("").c_str(), 0755), 0);
  const std::string stuck = unique_text("qz-read-never-returns");
  ASSERT_EQ(::close(::open(directory.local(stuck).c_str(), O_WRONLY | O_CREAT, 0644)), 0);
  const std::string waiting_start = start_request(directory.target(stuck), "", false);
  std::string failure;
  const Clock::duration own_start = victim_start_time(3, &failure);
  ASSERT_EQ(failure, "");

  struct Case {
    const char* name;
    std::optional<unsigned> process_uid;  // the attacker's process
    SocketKind kind;
    bool subordinate_owners;  // each group of 8 sockets owned by another subordinate uid
  } cases[] = {
      {"16 subordinate uids", std::nullopt, SocketKind::kPlain, true},
      {"bound to lo", kAttacker, SocketKind::kBoundToLo, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    constexpr int kStarts = 128;
    int release[2];
    ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
    Forked attacker(
        c.process_uid,
        [&] {
          ::close(release[1]);
          std::vector<int> held;
          for (int i = 0; i < kStarts; ++i) {
            const unsigned owner = c.subordinate_owners ? kFirstSubordinate + 7 + i / 8 : 0;
            const int fd = connect_service(c.kind, owner);
            if (fd < 0 || !send_all(fd, waiting_start)) return std::string("no connection");
            held.push_back(fd);
          }
          // Refusals come at once; the starts that wait get no reply.
          ::usleep(1500 * 1000);
          int refused = 0;
          for (int fd : held) {
            char buffer[512];
            if (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) ++refused;
          }
          std::string result = std::to_string(refused);
          // Holds its connections (its starts wait) until the test lets go.
          char ignored;
          (void)!::read(release[0], &ignored, 1);
          return result;
        },
        release[0]);
    ::close(release[0]);
    std::this_thread::sleep_for(2s);
    const Timed started = victim_round_trip(start_request(demo_child_path(), "exit:0"));
    EXPECT_EQ(started.status, "HTTP/1.1 200 OK") << "the victim's start found no room";
    EXPECT_LE(started.took, own_start + kStartMargin);
    ::close(release[1]);
    const std::string refused = attacker.result();
    std::printf(
        "%s: %s of %d attacking starts refused at once; victim's start %lld ms (%lld ms "
        "unattacked)\n",
        c.name, refused.c_str(), kStarts, ms(started.took), ms(own_start));
    // All but its own account's eight.
    EXPECT_GE(std::atoi(refused.c_str()), kStarts - 8) << refused;
  }
}

// The service's log as written so far (the suites' service writes it to a
// file of the group's state).
std::vector<std::string> log_lines_with(std::string_view part) {
  std::vector<std::string> lines;
  const std::string log = read_file(env_text("QZ_BLACKBOX_STATE") + "/service.log");
  for (std::size_t at = 0; at < log.size();) {
    std::size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(at, end - at);
    if (line.find(part) != std::string::npos) lines.push_back(line);
    at = end + 1;
  }
  return lines;
}

// One person's subordinate uids, 500 of them, each refused a start as fast
// as the service answers: their events count against one account's budget
// of 20 a second, and each names the person and the uid it spoke as.
TEST_F(WhoAsksTest, ManySubordinateUidsShareOnePersonsLogBudget) {
  constexpr int kUids = 500;
  const std::string marker = unique_text("qz-blackbox-many-uids");
  const std::string path = beside_demo_target(marker);
  const std::string ask = start_request(path, "");
  const Clock::time_point began = Clock::now();
  Forked attacker(std::nullopt, [&] {
    int answered = 0;
    for (int i = 0; i < kUids; ++i) {
      const int fd = connect_service(SocketKind::kPlain, kBinsFirstSubordinate + 1000 + i);
      if (fd < 0) continue;
      if (status_line(ask_and_read(fd, ask)) == "HTTP/1.1 200 OK") ++answered;
      ::close(fd);
    }
    return std::to_string(answered);
  });
  const std::string answered = attacker.result();
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  EXPECT_EQ(answered, std::to_string(kUids));
  // Written by the service's own thread, soon after.
  std::this_thread::sleep_for(1s);
  const std::vector<std::string> events = log_lines_with(marker);
  std::printf("%d uids of one person in %.2f s: %zu events logged\n", kUids, seconds,
              events.size());
  ASSERT_FALSE(events.empty());
  EXPECT_LE(events.size(), static_cast<std::size_t>(20 * (seconds + 2)));
  const std::string named = "asked by " + account_name_of(kBin) + ", subordinate uid ";
  for (const std::string& event : events) {
    EXPECT_NE(event.find(named), std::string::npos) << event;
  }
}

// One descriptor passed over a Unix socket (SCM_RIGHTS) with one byte.
struct DescriptorMessage {
  char byte = 'x';
  iovec data{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  DescriptorMessage() {
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
  }
  DescriptorMessage(const DescriptorMessage&) = delete;
  DescriptorMessage& operator=(const DescriptorMessage&) = delete;
};
bool send_descriptor(int channel, int fd) {
  DescriptorMessage sent;
  cmsghdr* header = CMSG_FIRSTHDR(&sent.message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  return ::sendmsg(channel, &sent.message, 0) == 1;
}
// The descriptor received; -1 when none came.
int receive_descriptor(int channel) {
  DescriptorMessage received;
  if (::recvmsg(channel, &received.message, MSG_CMSG_CLOEXEC) != 1) return -1;
  cmsghdr* header = CMSG_FIRSTHDR(&received.message);
  if (header == nullptr || header->cmsg_type != SCM_RIGHTS) return -1;
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
  return fd;
}

// However the attacker makes its socket (bound to lo, an IPv6 socket
// connected to the IPv4 address, or a socket it made and handed to another
// process), its events name its account.
TEST_F(WhoAsksTest, AClientIsNamedHoweverItMakesItsSocket) {
  struct Case {
    const char* name;
    SocketKind kind;
    bool handed_over;
  } cases[] = {
      {"bound to lo", SocketKind::kBoundToLo, false},
      {"IPv4-mapped", SocketKind::kV4Mapped, false},
      {"handed to another process", SocketKind::kPlain, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string marker = unique_text("qz-blackbox-named");
    const std::string ask = start_request(beside_demo_target(marker), "");
    std::string reply;
    if (!c.handed_over) {
      Forked client(kAttacker, [&] {
        const int fd = connect_service(c.kind);
        return fd < 0 ? std::string("no connection") : status_line(ask_and_read(fd, ask));
      });
      reply = client.result();
    } else {
      // The attacker's process makes and connects the socket and hands it
      // to the test's (root's), which asks on it.
      int pair[2];
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
      Forked maker(
          kAttacker,
          [&] {
            const int fd = connect_service(c.kind);
            if (fd < 0) return std::string("no connection");
            return std::string(send_descriptor(pair[1], fd) ? "sent" : "not sent");
          },
          pair[1]);
      ::close(pair[1]);
      const int fd = receive_descriptor(pair[0]);
      ::close(pair[0]);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(maker.result(), "sent");
      reply = status_line(ask_and_read(fd, ask));
      ::close(fd);
    }
    EXPECT_EQ(reply, "HTTP/1.1 200 OK");
    const Clock::time_point deadline = Clock::now() + 10s;
    std::vector<std::string> events;
    while ((events = log_lines_with(marker)).empty() && Clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_NE(events[0].find("; asked by " + account_name_of(kAttacker)), std::string::npos)
        << events[0];
  }
}

// 200 processes of the attacker's hold 20,000 descriptors each, which a
// service that looks for a client's process through every descriptor on
// the machine would read for each event. The victim's start of the
// permitted program takes what it takes without them.
TEST_F(WhoAsksTest, ProcessesFullOfDescriptorsDoNotSlowAVictimsStart) {
  constexpr int kProcesses = 200;
  std::string failure;
  const Clock::duration own_start = victim_start_time(5, &failure);
  ASSERT_EQ(failure, "");

  // As many as an account may have, up to 20,000: the soft limit raised
  // to the hard one, which a machine (a container) may set lower.
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old_limit), 0);
  const int kDescriptors = static_cast<int>(std::min<rlim_t>(20000, old_limit.rlim_max));
  rlimit wide{old_limit.rlim_max, old_limit.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &wide), 0) << std::strerror(errno);
  int release[2], ready[2];
  ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  std::vector<pid_t> holders;
  for (int i = 0; i < kProcesses; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      keep_only_descriptors(release[0], ready[1]);
      if (::setgroups(0, nullptr) != 0 || ::setgid(kAttacker) != 0 || ::setuid(kAttacker) != 0) {
        ::_exit(2);
      }
      // A socket, like the client's, behind every descriptor.
      const int first = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      for (int fd = 10; first >= 0 && fd < kDescriptors; ++fd) {
        if (fd != release[0] && fd != ready[1] && fd != first) ::dup2(first, fd);
      }
      (void)!::write(ready[1], "r", 1);
      char ignored;
      (void)!::read(release[0], &ignored, 1);
      ::_exit(0);
    }
    if (pid > 0) holders.push_back(pid);
  }
  ::setrlimit(RLIMIT_NOFILE, &old_limit);
  ::close(release[0]);
  ::close(ready[1]);
  int holding = 0;
  char byte;
  while (holding < static_cast<int>(holders.size()) && ::read(ready[0], &byte, 1) == 1) ++holding;
  ::close(ready[0]);

  const Clock::duration attacked_start = victim_start_time(5, &failure);
  EXPECT_EQ(failure, "");
  ::close(release[1]);
  for (pid_t pid : holders) ::waitpid(pid, nullptr, 0);
  std::printf("%d processes of %d descriptors: the victim's start %lld ms (%lld ms without)\n",
              holding, kDescriptors, ms(attacked_start), ms(own_start));
  EXPECT_EQ(holding, kProcesses);
  // Generous for a busy machine: a search through them took tens of seconds.
  EXPECT_LE(attacked_start, own_start * 2 + 300ms);
}

// A number from a file of /proc/PID: the first line that `format` (a
// sscanf format of one %ld) reads; 0 when none does.
long proc_number(int pid, const char* file, const char* format) {
  FILE* text = std::fopen(("/proc/" + std::to_string(pid) + "/" + file).c_str(), "r");
  if (text == nullptr) return 0;
  long number = 0;
  char line[256];
  while (std::fgets(line, sizeof line, text) != nullptr) {
    if (std::sscanf(line, format, &number) == 1) break;
  }
  std::fclose(text);
  return number;
}
// The service's resident memory in KiB, and its soft limit on descriptors.
long resident_kib(int pid) {
  return proc_number(pid, "status", "VmRSS: %ld kB");
}
long descriptor_limit_of(int pid) {
  return proc_number(pid, "limits", "Max open files %ld");
}

// The attacker opens more connections than the service's whole bound at
// its shipped value (16,384 places where the descriptor limit allows them;
// the suites' service has what the machine gives a service), from eight
// threads as fast as they can connect, sends a request on each and keeps
// them all: pings, or starts that wait for hashing (a file whose read never
// returns). Admitting each newcomer must cost the same however many the
// attacker holds: meanwhile the victim's pings are answered within a
// second and its start in its own time plus one. The attacker keeps no
// more than its share; once it lets go, the service gives back what the
// flood took within 30 s (the aim: within 16 MiB of what it had before).
TEST_F(WhoAsksTest, AFloodAtTheShippedBoundLeavesTheVictimServedAndMemoryComesBack) {
  const int service = service_pid();
  ASSERT_GT(service, 0);
  const long service_limit = descriptor_limit_of(service);
  // The capacity the service takes from its limit (connection_table.cpp):
  // all but 128 descriptors, at most 16,384.
  const int capacity = static_cast<int>(std::min<long>(16384, service_limit - 128));
  ASSERT_GT(capacity, 0) << "the service's descriptor limit is " << service_limit;
  const int share = (capacity - std::max(8, capacity / 16)) / 4;
  const int kAttempts = capacity + 256;
  rlimit own_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own_limit), 0);
  if (own_limit.rlim_max < static_cast<rlim_t>(kAttempts + 64)) {
    GTEST_SKIP() << "the test may hold only " << own_limit.rlim_max << " descriptors";
  }
  std::string failure;
  const Clock::duration own_start = victim_start_time(3, &failure);
  ASSERT_EQ(failure, "");

  ScratchDirectory directory;
  ASSERT_EQ(directory.error(), "");
  ASSERT_EQ(::chmod(directory.local("").c_str(), 0755), 0);
  const std::string stuck = unique_text("qz-read-never-returns");
  ASSERT_EQ(::close(::open(directory.local(stuck).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644)),
            0);
  struct Case {
    std::string_view name;
    std::string request;
  } cases[] = {
      {"pings", request("GET", "/ping")},
      {"starts that wait for hashing", start_request(directory.target(stuck), "", false)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const long resident_before = resident_kib(service);
    // The attacker says on it when its flood is in, and waits on it to let go.
    int channel[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel), 0);
    // As many descriptors as the attack needs: raised here, kept by the
    // fork, which takes the attacker's uid after.
    rlimit wide{own_limit.rlim_max, own_limit.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &wide), 0);
    auto attacker = std::make_unique<Forked>(
        kAttacker,
        [&] {
          std::atomic<int> opened{0};
          const Clock::time_point ends = Clock::now() + 60s;
          std::vector<std::thread> threads;
          std::vector<std::vector<int>> held(8);
          for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&, t] {
              for (int i = t; i < kAttempts && Clock::now() < ends; i += 8) {
                const int fd = connect_service(SocketKind::kPlain);
                if (fd < 0) continue;
                held[t].push_back(fd);
                if (send_all(fd, c.request)) ++opened;
              }
            });
          }
          for (std::thread& thread : threads) thread.join();
          (void)!::write(channel[1], "i", 1);
          char byte;
          (void)!::read(channel[1], &byte, 1);
          return std::to_string(opened.load());
        },
        channel[1]);
    ::setrlimit(RLIMIT_NOFILE, &own_limit);
    ::close(channel[1]);

    // The victim meanwhile, until the attacker's connections are in (or
    // its time is up) and three seconds after.
    Clock::duration slowest_ping{};
    std::vector<Clock::duration> pings;
    const Clock::time_point flood_began = Clock::now();
    Clock::time_point flood_in = flood_began + 65s;
    while (Clock::now() < flood_in + 3s) {
      char byte;
      if (flood_in > Clock::now() && ::recv(channel[0], &byte, 1, MSG_DONTWAIT) == 1) {
        flood_in = Clock::now();
      }
      const Timed ping = victim_round_trip(kPing);
      EXPECT_EQ(ping.status, "HTTP/1.1 200 OK") << "ping " << pings.size();
      pings.push_back(ping.took);
      slowest_ping = std::max(slowest_ping, ping.took);
      std::this_thread::sleep_for(50ms);
    }
    const Timed started = victim_round_trip(start_request(demo_child_path(), "exit:0"));
    EXPECT_EQ(started.status, "HTTP/1.1 200 OK");
    // The service keeps at most the attacker's share of its connections
    // (and its own few dozen descriptors).
    std::size_t held = 0;
    for (int i = 0; i < 50; ++i) {
      held = open_descriptors(service).size();
      if (held <= static_cast<std::size_t>(share + 256)) break;
      std::this_thread::sleep_for(100ms);
    }
    const long resident_flooded = resident_kib(service);
    const long long flood_ms = ms(flood_in - flood_began);
    ::close(channel[0]);
    const std::string opened = attacker->result();
    attacker.reset();
    // Memory back within 30 s of the attacker's leaving.
    const bool sanitized = runs_under_sanitizer(service);
    long resident_after = resident_kib(service);
    const Clock::time_point left = Clock::now();
    while (!sanitized && resident_after > resident_before + 16 * 1024 &&
           Clock::now() - left < 30s) {
      std::this_thread::sleep_for(500ms);
      resident_after = resident_kib(service);
    }
    std::sort(pings.begin(), pings.end());
    std::printf(
        "%.*s: %s of %d connections sent in %lld ms; victim: %zu pings, median %lld ms, slowest "
        "%lld ms; "
        "start %lld ms (%lld ms unattacked); service held %zu descriptors (share %d); "
        "resident %ld KiB before, %ld flooded, %ld after %lld s\n",
        static_cast<int>(c.name.size()), c.name.data(), opened.c_str(), kAttempts, flood_ms,
        pings.size(), pings.empty() ? 0LL : ms(pings[pings.size() / 2]), ms(slowest_ping),
        ms(started.took), ms(own_start), held, share, resident_before, resident_flooded,
        resident_after,
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - left).count()));
    EXPECT_GT(std::atoi(opened.c_str()), capacity) << "the attacker could not flood";
    // A sanitizer's build serves several times slower, here on processors
    // the attacker's eight threads share: its margin is wider.
    const Clock::duration margin = sanitized ? 5s : 0s;
    EXPECT_LE(slowest_ping, kPingBound + margin);
    EXPECT_LE(started.took, own_start + kStartMargin + margin);
    EXPECT_LE(held, static_cast<std::size_t>(share + 256));
    // Memory is not judged under a sanitizer, whose runtime keeps freed
    // memory aside. The aim is 16 MiB (measured: 4-14 MiB, what the
    // allocator's per-thread caches and the event loop's pool of socket
    // states keep); the bound has a margin over it, and still catches a
    // flood that kept what it took (185 MB before the memory was given
    // back).
    if (!sanitized) {
      EXPECT_LE(resident_after, resident_before + 24 * 1024);
    }
  }
}

// The attacker connects in bursts: thousands of connections begun at once
// (non-blocking), faster than any server accepts them, then closed, again
// and again. The kernel keeps a queue of connections waiting to be accepted
// for the service; were it short, every burst would fill it, and the
// victim's connection would be dropped and tried again by its system a
// second later. Its pings stay answered within the bound.
TEST_F(WhoAsksTest, BurstsOfConnectionsLeaveTheVictimRoomToConnect) {
  constexpr int kBursts = 20;
  constexpr int kBurst = 3000;
  rlimit own_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own_limit), 0);
  if (own_limit.rlim_max < static_cast<rlim_t>(kBurst + 64)) {
    GTEST_SKIP() << "the test may hold only " << own_limit.rlim_max << " descriptors";
  }
  rlimit wide{own_limit.rlim_max, own_limit.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &wide), 0);
  Forked attacker(kAttacker, [&] {
    const sockaddr_in address = service_address();
    int begun = 0;
    for (int burst = 0; burst < kBursts; ++burst) {
      std::vector<int> burst_fds;
      for (int i = 0; i < kBurst; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) break;
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        burst_fds.push_back(fd);
        ++begun;
      }
      std::this_thread::sleep_for(200ms);
      for (int fd : burst_fds) ::close(fd);
    }
    return std::to_string(begun);
  });
  ::setrlimit(RLIMIT_NOFILE, &own_limit);
  Clock::duration slowest{};
  int pings = 0;
  const Clock::time_point ends = Clock::now() + kBursts * 250ms;
  while (Clock::now() < ends) {
    const Timed ping = victim_round_trip(kPing);
    EXPECT_EQ(ping.status, "HTTP/1.1 200 OK") << "ping " << pings;
    slowest = std::max(slowest, ping.took);
    ++pings;
    std::this_thread::sleep_for(10ms);
  }
  const std::string begun = attacker.result();
  std::printf("%s connections begun in bursts of %d; victim: %d pings, slowest %lld ms\n",
              begun.c_str(), kBurst, pings, ms(slowest));
  EXPECT_GT(std::atoi(begun.c_str()), kBurst);
  EXPECT_LE(slowest, kPingBound);
}

// The attacker names, a thousand times each and interleaved, a file it may
// not reach (in a directory of root's that only root may search; 16 MiB,
// which takes milliseconds to hash) and a name beside it that does not
// exist. Both are refused with the same words, and no threshold on the
// time of the reply tells them apart better than chance would (60% at
// most; hashing the file made it 97%).
TEST_F(WhoAsksTest, NoTimeTellsAnUnreachableFileFromAMissingOne) {
  constexpr int kPairs = 1000;
  ScratchDirectory directory;
  ASSERT_EQ(directory.error(), "");
  ASSERT_EQ(::mkdir(directory.local("private").c_str(), 0700), 0);
  const std::string existing = directory.local("private/secret");
  {
    const int fd = ::open(existing.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(1 << 20, 'x');
    for (int i = 0; i < 16; ++i) ASSERT_EQ(::write(fd, block.data(), block.size()), 1 << 20);
    ::close(fd);
  }
  const std::string asks[2] = {start_request(directory.target("private/secret"), ""),
                               start_request(directory.target("private/secreu"), "")};

  Forked attacker(kAttacker, [&] {
    std::string report;
    std::string first_replies[2];
    for (int i = 0; i < 2 * kPairs; ++i) {
      const int which = (i + i / 2) % 2;  // interleaved: AB BA AB BA ...
      const Clock::time_point before = Clock::now();
      const int fd = connect_service(SocketKind::kPlain);
      std::string reply = fd >= 0 ? ask_and_read(fd, asks[which]) : std::string();
      const auto took =
          std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - before);
      if (fd >= 0) ::close(fd);
      const std::size_t date = reply.find("\r\ndate: ");
      if (date != std::string::npos) reply.erase(date, reply.find("\r\n", date + 2) - date);
      if (first_replies[which].empty()) first_replies[which] = reply;
      if (reply != first_replies[which]) return "replies differ: " + reply;
      report += std::to_string(which) + " " + std::to_string(took.count()) + "\n";
    }
    if (first_replies[0] != first_replies[1]) {
      return "the file's refusal differs from the missing one's:\n" + first_replies[0] + "\n" +
             first_replies[1];
    }
    return report;
  });
  const std::string report = attacker.result();
  std::vector<std::pair<long, int>> times;  // (microseconds, which)
  for (std::size_t at = 0; at < report.size();) {
    const std::size_t end = report.find('\n', at);
    if (end == std::string::npos) break;
    const int which = report[at] - '0';
    if (which != 0 && which != 1) break;
    times.emplace_back(std::atol(report.c_str() + at + 2), which);
    at = end + 1;
  }
  ASSERT_EQ(times.size(), static_cast<std::size_t>(2 * kPairs)) << report.substr(0, 2000);

  // The best threshold, either way round: of the replies faster than it,
  // call all "missing" (or all "existing"), the rest the other.
  std::sort(times.begin(), times.end());
  int existing_below = 0, missing_below = 0;
  double best = 0.5;
  for (const auto& [micros, which] : times) {
    (which == 0 ? existing_below : missing_below)++;
    const double right = (existing_below + (kPairs - missing_below)) / (2.0 * kPairs);
    best = std::max({best, right, 1.0 - right});
  }
  long medians[2];
  for (int which = 0; which < 2; ++which) {
    std::vector<long> own;
    for (const auto& [micros, w] : times) {
      if (w == which) own.push_back(micros);
    }
    medians[which] = own[own.size() / 2];
  }
  std::printf(
      "median reply: unreachable file %ld us, missing %ld us; best threshold right %.1f%%\n",
      medians[0], medians[1], best * 100);
  EXPECT_LE(best, 0.60);
}

}  // namespace
}  // namespace bb
