// The main job against its floor: how long the service takes from a
// client's POST /start of PROGRAM to its reply (the child launched),
// against the least any launcher could do with the same file, hashing it
// with OpenSSL in 64 KiB reads and then starting it with posix_spawn. The
// two alternate, so that both see the same machine. Run by
// bench/compare.sh, with a service that permits PROGRAM; prints figures
// and asserts nothing.
//
//   qz-start-bench PROGRAM ROUNDS
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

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
  return ::posix_spawn(child, program.c_str(), nullptr, nullptr, argv, environ) == 0;
}

std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// One start through the service; true when it answered 200.
bool service_once(const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(47890);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return false;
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
  return reply.rfind("HTTP/1.1 200", 0) == 0;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: qz-start-bench PROGRAM ROUNDS\n");
    return 2;
  }
  const std::string program = argv[1];
  const int rounds = std::atoi(argv[2]);
  const std::string body = "{\"path\":" + json_string(program) + ",\"arg\":\"\"}";
  const std::string request =
      "POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Connection: close\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  std::vector<double> floors, service;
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
    began = Clock::now();
    if (service_once(request)) {
      service.push_back(ms(Clock::now() - began));
    } else {
      ++failures;
    }
    // The service's child exits at once; it is gone before the next start.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  const double floor_ms = median(floors), service_ms = median(service);
  std::printf("%.2f %.2f %.2f %d\n", service_ms, floor_ms, floor_ms > 0 ? service_ms / floor_ms : 0,
              failures);
  return 0;
}
