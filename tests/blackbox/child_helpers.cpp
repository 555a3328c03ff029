#include "child_helpers.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "service_fixture.h"

namespace bb {

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(25);

// Position of the separator that ends the directory part of `path`, for
// either path form.
std::size_t last_separator(std::string_view path) {
  // Both separators count because the demo path may be a Windows one while this code runs on
  // Linux; npos means a bare file name.
  return path.find_last_of("/\\");
}

// For "/demo" this gives an empty string, which still works because callers append "/" and a name;
// a bare "demo" gives ".".
std::string local_directory() {
  std::string demo = demo_child_local_path();
  std::size_t slash = demo.rfind('/');
  return slash == std::string::npos ? "." : demo.substr(0, slash);
}

}  // namespace

// The dot is looked for in the last path component only, so "/a.b/demo" has no extension and
// "C:\x\demo.exe" gives ".exe". A name that merely starts with a dot has none either.
std::string demo_extension() {
  std::string demo = demo_child_path();
  std::size_t separator = last_separator(demo);
  std::string name = separator == std::string::npos ? demo : demo.substr(separator + 1);
  std::size_t dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? std::string() : name.substr(dot);
}

std::string demo_impostor_local_path() {
  return local_directory() + "/test-impostor" + demo_extension();
}

// The constructor does not throw on failure: the reason is kept in error_, which the test has to
// look at before using the directory.
ScratchDirectory::ScratchDirectory() : name_(unique_text("qz-blackbox-dir")) {
  if (::mkdir(local("").c_str(), 0755) != 0)
    error_ = "mkdir " + local("") + ": " + std::strerror(errno);
}

// Removes the directory with whatever the test put in it; a destructor cannot return a failure, so
// it is only printed.
ScratchDirectory::~ScratchDirectory() {
  const std::string command = "rm -rf '" + local("") + "'";
  if (std::system(command.c_str()) != 0)
    std::fprintf(stderr, "could not remove %s\n", local("").c_str());
}

std::string ScratchDirectory::local(std::string_view relative) const {
  return local_directory() + "/" + name_ + (relative.empty() ? "" : "/") + std::string(relative);
}

// The style follows the demo program's path: if that holds a backslash, "a/b" is appended as
// "\a\b", otherwise as "/a/b". Callers can therefore write `relative` with forward slashes for
// either target.
std::string ScratchDirectory::target(std::string_view relative) const {
  std::string path = beside_demo_target(name_);
  if (relative.empty()) return path;
  const bool windows = path.find('\\') != std::string::npos;
  path += windows ? '\\' : '/';
  for (char c : relative) path += (windows && c == '/') ? '\\' : c;
  return path;
}

// Captures standard output only. The output is read to its end before pclose, so a command that
// writes more than a pipe holds can still finish. A shell ended by a signal gives -1.
CommandResult run(const std::string& command) {
  CommandResult result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  std::size_t read;
  while ((read = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
    result.output.append(buffer, read);
  int status = ::pclose(pipe);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Tries up to four times, a second apart, but only while the output shows that the launch itself
// failed; a command that ran and failed is not repeated. Carriage returns are removed so that
// callers can compare plain line feeds. After the fourth try the failed result is returned as it
// is.
CommandResult run_wine(const std::string& command) {
  CommandResult result;
  for (int attempt = 0; attempt < 4; ++attempt) {
    result = run("wine " + command + " </dev/null");
    result.output.erase(std::remove(result.output.begin(), result.output.end(), '\r'),
                        result.output.end());
    if (result.output.find("ShellExecuteEx failed") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  return result;
}

// Closes every descriptor from 3 up except the two given. Keeping 5 and 8 closes 3-4, 6-7 and 9
// upward. The forked children need this because they never call exec, so O_CLOEXEC does nothing
// for them, and an inherited write end would keep a pipe from ever reaching end of data.
void keep_only_descriptors(int keep_a, int keep_b) {
  if (keep_a > keep_b) std::swap(keep_a, keep_b);
  unsigned next = 3;  // the first descriptor that may go
  for (const int keep : {keep_a, keep_b}) {
    // Skips a value below 3, and the second of two equal values, since `next` has already passed
    // it.
    if (keep < static_cast<int>(next)) continue;
    if (static_cast<unsigned>(keep) > next) ::close_range(next, static_cast<unsigned>(keep) - 1, 0);
    next = static_cast<unsigned>(keep) + 1;
  }
  ::close_range(next, ~0U, 0);
}

std::string without_client_pid(std::string_view event_text) {
  std::string text(event_text);
  static const std::regex kAmongDetails(R"(, pid [0-9]+\)$)");
  static const std::regex kAlone(R"( \(pid [0-9]+\)$)");
  if (text.find("; asked by ") == std::string::npos) return text;
  text = std::regex_replace(text, kAmongDetails, ")");
  return std::regex_replace(text, kAlone, "");
}

ForeignReply round_trip_as(unsigned uid, unsigned gid, std::string_view request_bytes,
                           int linger_ms) {
  ForeignReply reply;
  int status_pipe[2];
  if (::pipe2(status_pipe, O_CLOEXEC) != 0) {
    reply.error = std::string("pipe: ") + std::strerror(errno);
    return reply;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kServicePort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A service that never answers (wedged by an attack) is a reply missing,
  // not a test that hangs.
  static constexpr timeval kReplyLimit{60, 0};
  // From here to _exit, the child makes system calls only (the test
  // program may have other threads). It sends back what it read, up to the
  // end of the status line, or one byte naming the step that failed.
  const pid_t pid = ::fork();
  if (pid == 0) {
    keep_only_descriptors(status_pipe[1]);
    char failed = 0;
    int fd = -1;
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
      failed = 'u';
    } else if ((fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) < 0 ||
               ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &kReplyLimit, sizeof kReplyLimit) != 0 ||
               ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      failed = 'c';
    } else if (::send(fd, request_bytes.data(), request_bytes.size(), MSG_NOSIGNAL) !=
               static_cast<ssize_t>(request_bytes.size())) {
      failed = 's';
    }
    if (failed != 0) {
      (void)!::write(status_pipe[1], &failed, 1);
      ::_exit(1);
    }
    // The whole reply, to the end of the connection (the request asks
    // for it to close), as far as it fits.
    char buffer[8192];
    std::size_t have = 0;
    ssize_t got;
    while (have < sizeof buffer && (got = ::recv(fd, buffer + have, sizeof buffer - have, 0)) > 0) {
      have += static_cast<std::size_t>(got);
    }
    (void)!::write(status_pipe[1], buffer, have);
    if (linger_ms > 0) {
      timespec linger{linger_ms / 1000, (linger_ms % 1000) * 1000000L};
      while (::nanosleep(&linger, &linger) != 0 && errno == EINTR) {
      }
    }
    ::_exit(0);
  }
  ::close(status_pipe[1]);
  if (pid < 0) {
    ::close(status_pipe[0]);
    reply.error = std::string("fork: ") + std::strerror(errno);
    return reply;
  }
  reply.pid = pid;
  std::string received;
  char buffer[512];
  ssize_t got;
  while ((got = ::read(status_pipe[0], buffer, sizeof buffer)) > 0) {
    received.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(status_pipe[0]);
  ::waitpid(pid, nullptr, 0);
  if (received.size() == 1) {
    reply.error = received == "u"   ? "could not take the account"
                  : received == "c" ? "could not connect"
                                    : "could not send";
  } else if (std::size_t end = received.find("\r\n"); end != std::string::npos) {
    reply.status_line = received.substr(0, end);
    if (std::size_t head_end = received.find("\r\n\r\n"); head_end != std::string::npos) {
      reply.body = received.substr(head_end + 4);
    }
  } else {
    reply.error = "no status line: " + received;
  }
  return reply;
}

namespace {

// In a forked child (system calls only): takes the account.
bool take_account(unsigned uid, unsigned gid) {
  return ::setgroups(0, nullptr) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0;
}

// In a forked child: a connection to the service with 10 s limits on each
// send and receive (safety only); -1 on failure.
int connect_to_service() {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kServicePort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A pipe may deliver a value in pieces, so this loops until `size` bytes are there. On an early
// end or an error it returns false, and `data` may then be partly overwritten.
bool read_all(int fd, void* data, std::size_t size) {
  auto* bytes = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t got = ::read(fd, bytes, size);
    if (got <= 0) return false;
    bytes += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace

ForeignConnections::ForeignConnections(unsigned uid, unsigned gid, int count,
                                       std::string_view opening, int settle_ms, unsigned owners) {
  int report[2];
  int release[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  if (::pipe2(release, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    ::close(report[0]);
    ::close(report[1]);
    return;
  }
  // The child keeps its descriptors here: it may not allocate.
  std::vector<int> fds(static_cast<std::size_t>(std::max(count, 0)), -1);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // System calls only from here to _exit (the test may have threads).
    keep_only_descriptors(report[1], release[0]);
    int counts[2] = {-1, 0};  // opened (-1: could not take the account), still open
    if (owners > 1 || take_account(uid, gid)) {
      counts[0] = 0;
      for (int i = 0; i < count; ++i) {
        if (owners > 1) ::setfsuid(uid + static_cast<unsigned>(i) % owners);
        const int fd = connect_to_service();
        if (owners > 1) ::setfsuid(0);
        if (fd < 0) break;
        fds[counts[0]++] = fd;
        if (!opening.empty()) ::send(fd, opening.data(), opening.size(), MSG_NOSIGNAL);
      }
      const timespec settle{settle_ms / 1000, (settle_ms % 1000) * 1000000L};
      ::nanosleep(&settle, nullptr);
      // A closed one reads as end of input or an error at once, after
      // whatever it was answered before it was closed.
      for (int i = 0; i < counts[0]; ++i) {
        static char answered[4096];
        ssize_t got = 0;
        do {
          got = ::recv(fds[i], answered, sizeof answered, MSG_DONTWAIT);
        } while (got > 0);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) ++counts[1];
      }
    }
    (void)!::write(report[1], counts, sizeof counts);
    char byte;
    while (::read(release[0], &byte, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(report[1]);
  ::close(release[0]);
  if (pid < 0) {
    error_ = std::string("fork: ") + std::strerror(errno);
    ::close(report[0]);
    ::close(release[1]);
    return;
  }
  pid_ = pid;
  release_ = release[1];
  int counts[2] = {-1, 0};
  if (!read_all(report[0], counts, sizeof counts)) {
    error_ = "the child ended without a report";
  } else if (counts[0] < 0) {
    error_ = "could not take the account";
  } else if (counts[0] < count) {
    error_ = "could connect only " + std::to_string(counts[0]) + " times";
  }
  opened_ = std::max(counts[0], 0);
  still_open_ = counts[1];
  ::close(report[0]);
}

// The release end must be closed before the wait: the child exits only when it sees that end of
// data, so the other order would hang.
ForeignConnections::~ForeignConnections() {
  if (release_ >= 0) ::close(release_);
  if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
}

// A forked child sends the same request over one connection up to `count` times, reading each
// reply whole before the next request. The constructor returns without waiting for it. The pipe
// carries an "s" after the first reply and the total as an int at the end, so started() has to be
// called before finish().
ForeignFlood::ForeignFlood(unsigned uid, unsigned gid, std::string_view request_bytes, int count,
                           int limit_seconds) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return;
  const pid_t pid = ::fork();
  if (pid == 0) {
    // System calls and plain memory functions only, up to _exit.
    keep_only_descriptors(report[1]);
    int answered = 0;
    // With no account or no connection fd is -1, the loop is skipped and a count of 0 is reported.
    const int fd = take_account(uid, gid) ? connect_to_service() : -1;
    timespec began{};
    ::clock_gettime(CLOCK_MONOTONIC, &began);
    static char buffer[16384];
    std::size_t have = 0;
    while (fd >= 0 && answered < count) {
      timespec now{};
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      // Checked between requests and in whole seconds only, so a reply under way can still overrun
      // the limit, up to the socket's own timeouts.
      if (now.tv_sec - began.tv_sec >= limit_seconds) break;
      if (::send(fd, request_bytes.data(), request_bytes.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(request_bytes.size())) {
        break;
      }
      // One reply: its head, then as many body bytes as it announces.
      bool whole = false;
      while (!whole) {
        const void* end = ::memmem(buffer, have, "\r\n\r\n", 4);
        if (end != nullptr) {
          const std::size_t head = static_cast<const char*>(end) - buffer + 4;
          // The search is confined to the head, so a body holding the same text cannot mislead it.
          // A reply without the field counts as having no body, and strtoul stops at the carriage
          // return after the digits.
          const void* field = ::memmem(buffer, head, "content-length: ", 16);
          const std::size_t length =
              field != nullptr ? std::strtoul(static_cast<const char*>(field) + 16, nullptr, 10)
                               : 0;
          if (have >= head + length) {
            // Bytes past this reply belong to the next one and move to the front: with 150 bytes
            // held, a head of 100 and a body of 20, the last 30 are kept.
            std::memmove(buffer, buffer + head + length, have - head - length);
            have -= head + length;
            whole = true;
            continue;
          }
        }
        // A reply larger than the buffer can never become whole, so the run ends here instead of
        // calling recv with no room left.
        if (have == sizeof buffer) break;
        const ssize_t got = ::recv(fd, buffer + have, sizeof buffer - have, 0);
        if (got <= 0) break;
        have += static_cast<std::size_t>(got);
      }
      if (!whole) break;
      // Written once, while the requests go on, so that the test can act during the flood.
      if (++answered == 1) (void)!::write(report[1], "s", 1);
    }
    (void)!::write(report[1], &answered, sizeof answered);
    ::_exit(0);
  }
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return;
  }
  pid_ = pid;
  report_ = report[0];
}

// Blocks until the first reply or the child's end. If no reply ever came, the first byte belongs
// to a zero count, so the answer is false; finish() then finds too few bytes for an int and gives
// -1.
bool ForeignFlood::started() {
  char byte = 0;
  return report_ >= 0 && read_all(report_, &byte, 1) && byte == 's';
}

// Blocks until the child has sent its total and exited. Both members are reset, so a second call,
// such as the destructor's, touches nothing and returns -1.
int ForeignFlood::finish() {
  int answered = -1;
  // A short read may have overwritten part of the value, hence the second -1.
  if (report_ >= 0 && !read_all(report_, &answered, sizeof answered)) answered = -1;
  if (report_ >= 0) ::close(report_);
  report_ = -1;
  if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
  return answered;
}

ForeignFlood::~ForeignFlood() {
  finish();
}

// The name is copied out of the C library's static entry, which the next lookup may overwrite; an
// unknown uid gives an empty string.
std::string user_name(unsigned uid) {
  const passwd* entry = ::getpwuid(uid);
  return entry != nullptr ? entry->pw_name : "";
}

std::string json_string(std::string_view text) {
  std::string json = "\"";
  for (char c : text) {
    // Where char is signed, a byte such as 0xC3 would be negative and be taken for a control
    // character without this cast.
    auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      json += '\\';
      json += c;
    } else if (byte < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
      json += escaped;
    } else {
      json += c;
    }
  }
  json += '"';
  return json;
}

HttpResponse start(std::string_view path, std::string_view arg) {
  return post("/start", "{\"path\":" + json_string(path) + ",\"arg\":" + json_string(arg) + "}",
              "application/json");
}

HttpResponse start_demo(std::string_view arg) {
  return start(demo_child_path(), arg);
}

HttpResponse stop() {
  return post("/stop", "");
}

HttpResponse logs() {
  return get("/logs");
}

std::string shown_to_me(std::string_view digest) {
  return target_is_windows() ? std::string() : std::string(digest);
}

std::string refusal(std::string_view digest) {
  return refusal_showing(shown_to_me(digest));
}

std::string refusal_showing(std::string_view digest) {
  return "The SHA256 hash of the program requesting execution is: " + std::string(digest) +
         ". The helper program only allows execution of applications with the SHA256 hash: " +
         allowed_digest() + ".";
}

// Each entry ends in a line feed and a blank line separates two: "a\n\nb\n" gives "a" and "b". An
// empty body is a valid empty log, whereas nullopt means the format is broken, as in "a\nb\n" or a
// body without a final line feed.
std::optional<std::vector<std::string>> split_entries(std::string_view body) {
  std::vector<std::string> entries;
  if (body.empty()) return entries;
  if (body.back() != '\n') return std::nullopt;
  body.remove_suffix(1);
  for (;;) {
    std::size_t separator = body.find("\n\n");
    // With no separator left, npos makes substr take the whole rest, which is the last entry.
    std::string_view text = body.substr(0, separator);
    if (text.find('\n') != std::string_view::npos) return std::nullopt;
    entries.emplace_back(text);
    if (separator == std::string_view::npos) return entries;
    body.remove_prefix(separator + 2);
  }
}

// The inverse of split_entries: "a" and "b" become "a\n\nb\n", and no entries give an empty body.
std::string join_entries(const std::vector<std::string>& entries) {
  std::string body;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) body += '\n';
    body += entries[i] + "\n";
  }
  return body;
}

// Searches from the back, so the last marker counts: for m, a, m, b the result is b alone. A
// marker in last place gives an empty list, a missing one nullopt.
std::optional<std::vector<std::string>> entries_after(const std::vector<std::string>& entries,
                                                      std::string_view marker) {
  auto found = std::find(entries.rbegin(), entries.rend(), marker);
  if (found == entries.rend()) return std::nullopt;
  // base() of a reverse iterator points one past the element found, so the marker itself is left
  // out.
  return std::vector<std::string>(found.base(), entries.end());
}

// The process id keeps test programs running at the same time apart, the counter the calls within
// one.
std::string unique_text(std::string_view prefix) {
  static int counter = 0;
  return std::string(prefix) + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

// Polls until `done` accepts the entries or kOutputLimit has passed, and returns the last body
// seen in both cases, so the caller must still check it. `done` is called only with a well-formed
// log; a failed request or a broken body just leads to another try.
std::string wait_for_logs(const std::function<bool(const std::vector<std::string>&)>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kOutputLimit;
  std::string last;
  for (;;) {
    HttpResponse reply = logs();
    last = reply.ok() ? reply.body : "<no response: " + reply.error + ">";
    if (reply.ok()) {
      std::optional<std::vector<std::string>> entries = split_entries(reply.body);
      if (entries && done(*entries)) return last;
    }
    if (std::chrono::steady_clock::now() > deadline) return last;
    std::this_thread::sleep_for(kPollInterval);
  }
}

std::string wait_for_entry(std::string_view entry) {
  return wait_for_logs([&](const std::vector<std::string>& entries) {
    return std::find(entries.begin(), entries.end(), entry) != entries.end();
  });
}

// For line_bytes 10 each step writes 9 filler bytes and then "x\n", which makes one entry of 10
// bytes. line_bytes must be at least 1, or the subtraction wraps around.
bool fill_log_with_long_lines(std::size_t line_bytes) {
  // Each line: line_bytes - 1 bytes without a line feed, then "x\n".
  std::string script;
  for (int i = 0; i < 100; ++i) script += "errfill:" + std::to_string(line_bytes - 1) + ",err:x,";
  script.pop_back();
  if (start_demo(script).status != 200) return false;
  std::optional<std::vector<std::string>> entries;
  wait_for_logs([&](const std::vector<std::string>& now) {
    // The log keeps 100 lines, so 100 entries of exactly this size mean that every older entry has
    // been pushed out.
    const bool full = now.size() == 100 && std::all_of(now.begin(), now.end(), [&](auto& entry) {
                        return entry.size() == line_bytes;
                      });
    if (full) entries = now;
    return full;
  });
  return entries.has_value();
}

std::string demo_directory_target() {
  std::string demo = demo_child_path();
  std::size_t separator = last_separator(demo);
  return separator == std::string::npos ? "." : demo.substr(0, separator);
}

std::string beside_demo_target(std::string_view name) {
  std::string demo = demo_child_path();
  std::size_t separator = last_separator(demo);
  if (separator == std::string::npos) return std::string(name);
  return demo.substr(0, separator + 1) + std::string(name);
}

// Only chooses the two names; nothing is created on disk until one of the factory functions does
// it.
ScratchFile::ScratchFile(std::string_view extension) {
  std::string name = unique_text("qz-blackbox-scratch") + std::string(extension);
  local_ = local_directory() + "/" + name;
  target_ = beside_demo_target(name);
}

ScratchFile::ScratchFile(ScratchFile&& other) noexcept
    : local_(std::move(other.local_)),
      target_(std::move(other.target_)),
      error_(std::move(other.error_)) {
  // A moved-from string may keep its text, and then both destructors would unlink the same file.
  other.local_.clear();
}

ScratchFile::~ScratchFile() {
  if (!local_.empty()) ::unlink(local_.c_str());
}

ScratchFile ScratchFile::with_bytes(std::string_view bytes, std::string_view extension) {
  ScratchFile file(extension);
  std::ofstream out(file.local_, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closed before the check because buffered bytes may fail to reach the disk only at this point.
  out.close();
  if (!out) file.error_ = "cannot write " + file.local_;
  return file;
}

// An empty read is taken as failure, and the returned object then has an error and no file. The
// mode is set with chmod because the umask would alter a mode given at creation. Any extra_bytes
// go after the program's end, so the copy's contents, and with them its hash, differ from the
// demo's.
ScratchFile ScratchFile::copy_of_demo(unsigned mode, std::string_view extra_bytes) {
  std::string bytes = read_file(demo_child_local_path());
  if (bytes.empty()) {
    ScratchFile file(demo_extension());
    file.error_ = "cannot read the demo program at '" + demo_child_local_path() + "'";
    return file;
  }
  ScratchFile file = with_bytes(bytes + std::string(extra_bytes), demo_extension());
  if (file.error_.empty() && ::chmod(file.local_.c_str(), mode) != 0) {
    file.error_ = "chmod " + file.local_ + ": " + std::strerror(errno);
  }
  return file;
}

ScratchFile ScratchFile::fifo() {
  ScratchFile file("");
  if (::mkfifo(file.local_.c_str(), 0600) != 0) {
    file.error_ = "mkfifo " + file.local_ + ": " + std::strerror(errno);
  }
  return file;
}

std::string process_command_line(int pid) {
  return read_file("/proc/" + std::to_string(pid) + "/cmdline");
}

// A zombie still has its /proc entry, so existence is not enough and the state letter decides. The
// search for the parenthesis runs from the end because a program name may itself contain one: in
// "42 (a) b) S 1" the state is S.
bool process_alive(int pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // "<pid> (<comm>) <state> ...": the state follows the last ')'.
  std::size_t paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size()) return false;
  char state = stat[paren + 2];
  return state != 'Z' && state != 'X' && state != 'x';
}

int parent_of(int pid) {
  std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("PPid:", 0) == 0) return std::atoi(line.c_str() + 5);
  }
  return -1;
}

namespace {

// The network namespace of `pid` ("net:[<inode>]"), "" when it cannot be
// read (another account's process, for a test that is not root).
std::string network_namespace(const std::string& pid) {
  char target[64];
  const std::string link = "/proc/" + pid + "/ns/net";
  const ssize_t size = ::readlink(link.c_str(), target, sizeof target);
  return size > 0 ? std::string(target, static_cast<std::size_t>(size)) : std::string();
}

// Whether `pid` belongs to this test's group: run as root, every group of
// tests has a network namespace of its own with its own service
// (tests/port-group.sh), and the services, children and clients of the
// groups beside it are none of its business.
bool in_my_group(int pid) {
  static const std::string mine = network_namespace("self");
  const std::string theirs = network_namespace(std::to_string(pid));
  return mine.empty() || theirs.empty() || theirs == mine;
}

// The live processes of this test's group, other than this one, whose
// command line (NUL-separated arguments) satisfies `matches`, in pid order.
std::vector<int> live_processes_where(const std::function<bool(std::string_view)>& matches) {
  std::vector<int> pids;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return pids;
  while (dirent* entry = ::readdir(proc)) {
    int pid = std::atoi(entry->d_name);
    if (pid <= 0 || pid == ::getpid()) continue;
    if (matches(process_command_line(pid)) && process_alive(pid) && in_my_group(pid)) {
      pids.push_back(pid);
    }
  }
  ::closedir(proc);
  std::sort(pids.begin(), pids.end());
  return pids;
}

}  // namespace

std::vector<int> processes_mentioning(std::string_view text) {
  return live_processes_where(
      [text](std::string_view line) { return line.find(text) != std::string_view::npos; });
}

// Finds its victims by text, so it also reaches processes whose ids the test never learned. The
// text must be unique to the test, since any other process mentioning it is killed as well.
KillAtExit::~KillAtExit() {
  for (int pid : processes_mentioning(text_)) ::kill(pid, SIGKILL);
}

std::vector<int> processes_with_argument(std::string_view arg) {
  // The appended NUL makes the match exact: "prog\0arg\0" fits "arg", while a longer argument or a
  // third one does not.
  const std::string wanted = std::string(arg) + '\0';
  return live_processes_where([&wanted](std::string_view line) {
    // [argv0, arg]: two NUL-terminated strings, the second being `arg`.
    std::size_t first_end = line.find('\0');
    return first_end != std::string_view::npos && line.substr(first_end + 1) == wanted;
  });
}

std::vector<int> open_descriptors(int pid) {
  std::vector<int> fds;
  std::string path = "/proc/" + std::to_string(pid) + "/fd";
  DIR* directory = ::opendir(path.c_str());
  if (directory == nullptr) return fds;
  while (dirent* entry = ::readdir(directory)) {
    if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9') fds.push_back(std::atoi(entry->d_name));
  }
  ::closedir(directory);
  std::sort(fds.begin(), fds.end());
  return fds;
}

std::string descriptor_target(int pid, int fd) {
  std::string path = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  char target[4096];
  // readlink adds no terminator, so the returned size sets the length of the string.
  ssize_t size = ::readlink(path.c_str(), target, sizeof target);
  return size < 0 ? "<" + std::string(std::strerror(errno)) + ">"
                  : std::string(target, static_cast<std::size_t>(size));
}

// Requires the command line to be the binary's path with no arguments. No match, or more than one,
// gives -1 rather than a guess.
int service_pid() {
  const std::string wanted = env_text("QZ_SERVICE_BINARY") + '\0';
  std::vector<int> pids =
      live_processes_where([&wanted](std::string_view line) { return line == wanted; });
  return pids.size() == 1 ? pids.front() : -1;
}

int service_process() {
  if (!target_is_windows()) return service_pid();
  // Wine shows the program by its Windows path, on the Z: drive that maps
  // the Linux root.
  std::string exe = "Z:" + env_text("QZ_SERVICE_EXE");
  std::replace(exe.begin(), exe.end(), '/', '\\');
  std::vector<int> pids = processes_mentioning(exe);
  return pids.size() == 1 ? pids.front() : -1;
}

long thread_count(int pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/task";
  DIR* directory = ::opendir(path.c_str());
  if (directory == nullptr) return -1;
  long count = 0;
  while (dirent* entry = ::readdir(directory)) {
    if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9') ++count;
  }
  ::closedir(directory);
  return count;
}

// With the field "VmRSS", a line such as "VmRSS:   1234 kB" gives 1234: atol skips the blanks and
// stops at the unit. A missing field or process gives -1.
long status_kib(int pid, std::string_view field) {
  std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
  const std::string prefix = std::string(field) + ":";
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
  }
  return -1;
}

// Samples every 100 ms until the value has stayed the same for a second, each change restarting
// that second. After ten seconds it gives up and returns the latest sample, steady or not.
long steady_value(const std::function<long()>& read) {
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + std::chrono::seconds(10);
  long value = read();
  for (auto since = Clock::now();
       Clock::now() - since < std::chrono::seconds(1) && Clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const long now = read();
    if (now != value) since = Clock::now();
    value = now;
  }
  return value;
}

bool runs_under_sanitizer(int pid) {
  const std::string maps = read_file("/proc/" + std::to_string(pid) + "/maps");
  return maps.find("/libasan.so") != std::string::npos ||
         maps.find("/libtsan.so") != std::string::npos;
}

bool reset_peak_resident(int pid) {
  // Writing 5 to clear_refs resets the peak resident size (Linux 4.0).
  std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
  clear << "5";
  // Forces the write now, so that a refusal by the kernel shows in the stream state that is
  // returned.
  clear.flush();
  return clear.good();
}

}  // namespace bb
