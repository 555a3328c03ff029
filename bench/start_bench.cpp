// The main job against its floor: how long the service takes from a
// client's POST /start of PROGRAM to its reply (the child launched),
// against the least any launcher could do with the same file, hashing it
// with OpenSSL in 64 KiB reads and then starting it with posix_spawn. The
// two alternate, so that both see the same machine. Run by
// bench/compare.sh, with a service that permits PROGRAM; prints figures
// and asserts nothing.
//
//   qz-start-bench PROGRAM ROUNDS
//
// PROGRAM writes one line to its standard error, "t=" and the moment it
// wrote it (CLOCK_MONOTONIC, in nanoseconds): after each start the client
// asks for /logs until that line is there, and the time from its writing
// to its being served is the third figure. Prints the medians: the
// service's start, the floor's, their ratio, that time, and the number of
// starts that failed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

#include "start_bench_common.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// The floor: hash, then spawn; the child is reaped after the clock stops.
bool floor_once(const std::string& program, pid_t* child) {
  const int fd = ::open(program.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
  std::vector<unsigned char> buffer(64 * 1024);
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got <= 0) break;
    EVP_DigestUpdate(context, buffer.data(), static_cast<std::size_t>(got));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(context, digest, &size);
  EVP_MD_CTX_free(context);
  ::close(fd);
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(""), nullptr};
  // Its line goes nowhere: the service's child writes into a pipe, not here.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const bool spawned = ::posix_spawn(child, program.c_str(), &actions, nullptr, argv, environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  return spawned;
}

// The reply to `request` on a connection of its own, empty when there was
// no connection.
std::string exchange(const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(47890);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return {};
  }
  (void)!::write(fd, request.data(), request.size());
  std::string reply;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return reply;
}

std::int64_t monotonic_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

// Asks for /logs until a line "t=N" with N after `since` is there (at most
// a second); the time from N to the reply that showed it, or -1.
double first_line_ms(std::int64_t since) {
  const std::string request = "GET /logs HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  for (int i = 0; i < 10000 && monotonic_ns() - since < 1000000000; ++i) {
    const std::string reply = exchange(request);
    const std::int64_t served = monotonic_ns();
    // The newest line is the last one of the ring.
    const std::size_t at = reply.rfind("t=");
    if (at != std::string::npos && std::atoll(reply.c_str() + at + 2) > since) {
      return static_cast<double>(served - std::atoll(reply.c_str() + at + 2)) / 1e6;
    }
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: qz-start-bench PROGRAM ROUNDS\n");
    return 2;
  }
  const std::string program = argv[1];
  const int rounds = std::atoi(argv[2]);
  const std::string request = start_bench::start_request(program);
  std::vector<double> floors, service, lines;
  int failures = 0;
  for (int i = 0; i < rounds; ++i) {
    pid_t child = -1;
    Clock::time_point began = Clock::now();
    if (floor_once(program, &child)) {
      floors.push_back(ms(Clock::now() - began));
      ::waitpid(child, nullptr, 0);
    } else {
      ++failures;
    }
    const std::int64_t asked = monotonic_ns();
    began = Clock::now();
    if (exchange(request).rfind("HTTP/1.1 200", 0) == 0) {
      service.push_back(ms(Clock::now() - began));
      if (const double line = first_line_ms(asked); line >= 0) lines.push_back(line);
    } else {
      ++failures;
    }
    // The service's child exits at once; it is gone before the next start.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  const double floor_ms = start_bench::median(floors), service_ms = start_bench::median(service);
  std::printf("%.2f %.2f %.2f %.2f %d\n", service_ms, floor_ms,
              floor_ms > 0 ? service_ms / floor_ms : 0,
              lines.empty() ? -1.0 : start_bench::median(lines), failures);
  return 0;
}
