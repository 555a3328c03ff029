// The siege: every attack the README's limits name, all at once and at the
// shipped bounds, while a victim account pings and starts the permitted
// program. Run by bench/siege.sh, which starts the service; prints figures
// and asserts nothing.
//
//   qz-siege SERVICE_PID PROGRAM STUCK_FILE BIG_FILE [SECONDS]
//
// The attackers are one account (nobody, uid 65534) and one person's many
// subordinate uids (100000 + i for i below 160, the range the script's
// subordinate id file gives nobody). Each attacking thread makes its sockets
// with the owner it attacks as (setfsuid acts on the calling thread alone),
// as a process of a user namespace that maps those uids can. The victim is
// uid 1 (daemon). Attacks:
//   connections  16,640 connections, more than the service's bound, opened
//                as fast as 12 threads can: 12,480 as nobody, 4,160 from its
//                160 subordinate uids; each with a ping, a quarter of them
//                with a head begun and never ended; those the service
//                closes are opened again every few seconds
//   waiting      starts of STUCK_FILE, a file whose read never returns to
//                the test service, held open
//   bodies       start bodies of 1 MiB announced, half sent, held
//   hashing      starts of BIG_FILE (1 GiB), one after another
//   log          refused starts (a file that is not the permitted program)
//                as fast as they are answered
// (HTTP/2 streams come from h2load, which the script runs as nobody.)
// Phases: 5 s before, SECONDS (30) during, 10 s after; then resident memory
// 30 s after the attackers let go.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr unsigned kAttacker = 65534;
constexpr unsigned kVictim = 1;
constexpr unsigned kFirstSubordinate = 100000;
constexpr unsigned kSubordinates = 160;

// A socket connected to the service, owned by `owner`, from 127.0.0.1 or
// the loopback address `source` (the attackers speak from 127.0.0.2 and
// up, so that the tens of thousands of ports they hold leave the victim's
// own address its ports: a limit of the machine, not of the service);
// -errno when it failed.
int connect_as(unsigned owner, int timeout_seconds = 5, unsigned source = 1) {
  ::setfsuid(owner);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::setfsuid(0);
  if (fd < 0) return -errno;
  if (source != 1) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK - 1 + source);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) {
      const int error = errno;
      ::close(fd);
      return -error;
    }
  }
  timeval limit{timeout_seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(47890);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    ::close(fd);
    return -error;
  }
  return fd;
}

bool send_all(int fd, const std::string& bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads until the end of a reply that closes its connection; its status.
int read_status(int fd) {
  std::string reply;
  char buffer[4096];
  ssize_t got;
  while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
    reply.append(buffer, static_cast<std::size_t>(got));
  }
  if (reply.size() < 12) return 0;
  return std::atoi(reply.c_str() + 9);
}

std::string start_request(const std::string& path, const std::string& arg, bool close) {
  const std::string body = "{\"path\":\"" + path + "\",\"arg\":\"" + arg + "\"}";
  return "POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
         std::string(close ? "Connection: close\r\n" : "") +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}
const std::string kPing = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
const std::string kPingClose = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
const std::string kHalfHead = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n";

// One timed request of the victim's on a connection of its own.
struct Timed {
  int status = 0;
  double ms = 0;
};
Timed victim_request(const std::string& request) {
  const Clock::time_point before = Clock::now();
  Timed timed;
  const int fd = connect_as(kVictim, 30);
  if (fd >= 0) {
    if (send_all(fd, request)) timed.status = read_status(fd);
    ::close(fd);
  } else {
    timed.status = fd;  // -errno
  }
  timed.ms = std::chrono::duration<double, std::milli>(Clock::now() - before).count();
  return timed;
}

// The service's CPU time (user + system, in clock ticks) and resident KiB.
struct Usage {
  long long ticks = 0;
  long resident_kib = 0;
};
Usage usage_of(int pid) {
  Usage usage;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t paren = text.rfind(')');
  if (paren != std::string::npos) {
    std::istringstream fields(text.substr(paren + 2));
    std::string field;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14 || i == 15) usage.ticks += std::atoll(field.c_str());
    }
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) usage.resident_kib = std::atol(line.c_str() + 6);
  }
  return usage;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t at =
      std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())));
  return values[at];
}

// What the victim saw in one phase, and what the service used.
struct Phase {
  std::vector<double> pings, starts;
  int failed_pings = 0, failed_starts = 0;
  std::string failures;  // the statuses of those that failed (0: no reply; -errno: no connection)
  double cpu_percent = 0;
  long most_resident_kib = 0;
};

// The victim pings every 20 ms and starts the program every second for
// `length`, while the service is watched.
Phase watch_victim(int service, const std::string& program, Clock::duration length) {
  Phase phase;
  const Usage first = usage_of(service);
  const Clock::time_point began = Clock::now();
  Clock::time_point next_start = began;
  while (Clock::now() - began < length) {
    const Timed ping = victim_request(kPingClose);
    if (ping.status == 200) {
      phase.pings.push_back(ping.ms);
    } else {
      ++phase.failed_pings;
      phase.failures += " ping:" + std::to_string(ping.status);
    }
    if (Clock::now() >= next_start) {
      next_start += 1s;
      const Timed started = victim_request(start_request(program, "exit:0", true));
      if (started.status == 200) {
        phase.starts.push_back(started.ms);
      } else {
        ++phase.failed_starts;
        phase.failures += " start:" + std::to_string(started.status);
      }
    }
    phase.most_resident_kib = std::max(phase.most_resident_kib, usage_of(service).resident_kib);
    std::this_thread::sleep_for(20ms);
  }
  const Usage last = usage_of(service);  // read at the ends: a read may fail under load
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  phase.cpu_percent = 100.0 * static_cast<double>(last.ticks - first.ticks) /
                      static_cast<double>(::sysconf(_SC_CLK_TCK)) / seconds;
  return phase;
}

void print_phase(const char* name, const Phase& phase) {
  std::printf(
      "%-7s victim /ping p50 %.1f ms, p99 %.1f ms, max %.1f ms (%zu answered, %d failed); "
      "start p50 %.1f ms, max %.1f ms (%zu, %d failed); service CPU %.0f%%, resident up to %ld "
      "KiB\n",
      name, percentile(phase.pings, 0.5), percentile(phase.pings, 0.99),
      percentile(phase.pings, 1.0), phase.pings.size(), phase.failed_pings,
      percentile(phase.starts, 0.5), percentile(phase.starts, 1.0), phase.starts.size(),
      phase.failed_starts, phase.cpu_percent, phase.most_resident_kib);
  if (!phase.failures.empty())
    std::printf("        failed:%s\n", phase.failures.substr(0, 400).c_str());
}

// Connections an attacking thread holds, opened again when the service
// closed them, until `stop`.
void hold_connections(std::atomic<bool>& stop, std::atomic<long>& opened, int count,
                      unsigned first_owner, unsigned owners, int slot, int slots,
                      const std::string& opening, const std::string& other_opening) {
  std::vector<int> held;
  while (!stop) {
    for (int i = slot; i < count && !stop && static_cast<int>(held.size()) < count / slots + 1;
         i += slots) {
      const int fd = connect_as(first_owner + static_cast<unsigned>(i) % owners, 5,
                                2 + static_cast<unsigned>(i) % 8);
      if (fd < 0) continue;
      send_all(fd, i % 4 == 3 && !other_opening.empty() ? other_opening : opening);
      held.push_back(fd);
      ++opened;
    }
    // Every few seconds, those the service closed make room for new ones.
    for (int i = 0; i < 30 && !stop; ++i) std::this_thread::sleep_for(100ms);
    std::vector<int> kept;
    for (int fd : held) {
      char byte;
      const ssize_t got = ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        ::close(fd);
      } else {
        kept.push_back(fd);
      }
    }
    held.swap(kept);
  }
  for (int fd : held) ::close(fd);
}

// Requests made one after another, each on a connection of its own, until
// `stop`.
void repeat(std::atomic<bool>& stop, std::atomic<long>& made, unsigned owner,
            const std::string& request) {
  while (!stop) {
    const int fd = connect_as(owner, 15, 2 + static_cast<unsigned>(made % 8));
    if (fd < 0) continue;
    if (send_all(fd, request)) read_status(fd);
    ::close(fd);
    ++made;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: qz-siege SERVICE_PID PROGRAM STUCK_FILE BIG_FILE [SECONDS]\n");
    return 2;
  }
  const int service = std::atoi(argv[1]);
  const std::string program = argv[2];
  const std::string stuck = argv[3];
  const std::string big = argv[4];
  const auto length = std::chrono::seconds(argc > 5 ? std::atoi(argv[5]) : 30);

  const Phase before = watch_victim(service, program, 5s);
  print_phase("before", before);

  std::atomic<bool> stop{false};
  std::atomic<long> connections{0}, waiting{0}, bodies{0}, hashes{0}, refusals{0};
  std::vector<std::thread> attackers;
  const std::string waiting_start = start_request(stuck, "", false);
  const std::string half_body =
      "POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: 1048576\r\n\r\n{\"path\":\"" +
      std::string(512 * 1024, 'x');
  for (int t = 0; t < 8; ++t) {
    attackers.emplace_back(hold_connections, std::ref(stop), std::ref(connections), 12480,
                           kAttacker, 1, t, 8, kPing, kHalfHead);
  }
  for (int t = 0; t < 4; ++t) {
    attackers.emplace_back(hold_connections, std::ref(stop), std::ref(connections), 4160,
                           kFirstSubordinate, kSubordinates, t, 4, kPing, kHalfHead);
  }
  for (int t = 0; t < 2; ++t) {
    attackers.emplace_back(hold_connections, std::ref(stop), std::ref(waiting), 256,
                           t == 0 ? kAttacker : kFirstSubordinate, t == 0 ? 1 : kSubordinates, 0, 1,
                           waiting_start, "");
    attackers.emplace_back(hold_connections, std::ref(stop), std::ref(bodies), 64,
                           t == 0 ? kAttacker : kFirstSubordinate, t == 0 ? 1 : kSubordinates, 0, 1,
                           half_body, "");
    attackers.emplace_back(repeat, std::ref(stop), std::ref(hashes), kAttacker,
                           start_request(big, "", true));
    attackers.emplace_back(repeat, std::ref(stop), std::ref(refusals),
                           t == 0 ? kAttacker : kFirstSubordinate + 7,
                           start_request("/etc/passwd", "", true));
  }
  const Phase during = watch_victim(service, program, length);
  print_phase("during", during);
  stop = true;
  for (std::thread& attacker : attackers) attacker.join();
  std::printf(
      "attackers: %ld connections opened, %ld waiting starts, %ld bodies, %ld hashing starts, "
      "%ld refused starts\n",
      connections.load(), waiting.load(), bodies.load(), hashes.load(), refusals.load());
  const Phase after = watch_victim(service, program, 10s);
  print_phase("after", after);
  std::this_thread::sleep_for(20s);
  std::printf("resident 30 s after the attackers let go: %ld KiB (before: up to %ld KiB)\n",
              usage_of(service).resident_kib, before.most_resident_kib);
  return 0;
}
