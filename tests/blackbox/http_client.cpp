/*
 * Speaks HTTP/1 to the service over a blocking loopback socket and turns replies into text that
 * tests can compare in one step. Connection keeps received bytes in pending_: fill() appends to
 * it, and read_exact() and read_response() take from its front, so bytes beyond one response wait
 * for the next read. When a receive fails, fill() leaves the reason in read_error_, which
 * read_response() copies into the response and wait_for_close() inspects. The canonical()
 * overloads for a received response and an expected Reply end in the same formatter, so equal
 * replies give equal strings. round_trip(), get() and post() use a fresh connection for each
 * request.
 */
#include "http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <regex>

#include "service_fixture.h"

namespace bb {

namespace {

// Safety limit for every single receive or send.
constexpr int kIoTimeoutSeconds = 10;

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

// The comparison is case-sensitive: a header sent as "Content-Length" is not found under
// "content-length", and read_response() then reads the body until receiving ends.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

// The pattern checks the shape first, so each std::stoi below gets only two or four digits and
// cannot throw. Ranges are left to the calendar round trip.
bool is_imf_fixdate(std::string_view value) {
  static const std::regex kForm(
      "(Mon|Tue|Wed|Thu|Fri|Sat|Sun), ([0-9]{2}) "
      "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) ([0-9]{4}) "
      "([0-9]{2}):([0-9]{2}):([0-9]{2}) GMT");
  static constexpr std::string_view kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::match_results<std::string_view::const_iterator> match;
  if (!std::regex_match(value.begin(), value.end(), match, kForm)) return false;
  std::tm fields{};
  fields.tm_mday = std::stoi(match[2].str());
  // The pattern admits only names in kMonths, so the search always finds one and its index is the
  // 0-based month that tm_mon expects.
  fields.tm_mon = static_cast<int>(
      std::find(std::begin(kMonths), std::end(kMonths), match[3].str()) - std::begin(kMonths));
  fields.tm_year = std::stoi(match[4].str()) - 1900;
  fields.tm_hour = std::stoi(match[5].str());
  fields.tm_min = std::stoi(match[6].str());
  fields.tm_sec = std::stoi(match[7].str());
  // A round trip through the calendar rejects impossible dates and gives
  // the day of the week.
  std::tm normalized = fields;
  // timegm() rewrites its argument, hence the copy. It carries excess values over instead of
  // failing: 31 Feb 2023 becomes 3 Mar 2023, so day and month no longer match the input. A time of
  // 23:59:60 likewise turns into 00:00:00 of the next day and is rejected.
  std::time_t seconds = ::timegm(&normalized);
  std::tm back{};
  ::gmtime_r(&seconds, &back);
  return back.tm_mday == fields.tm_mday && back.tm_mon == fields.tm_mon &&
         back.tm_year == fields.tm_year && back.tm_hour == fields.tm_hour &&
         back.tm_min == fields.tm_min && back.tm_sec == fields.tm_sec &&
         kDays[back.tm_wday] == match[1].str();
}

std::string canonical(std::string_view first_line, std::vector<Header> headers,
                      std::string_view body) {
  for (auto& [name, value] : headers) {
    if (name == "date")
      value = is_imf_fixdate(value) ? "<IMF-fixdate>" : "<not IMF-fixdate: " + value + ">";
  }
  // A stable sort keeps headers with the same name in arrival order, so a swap among repeated
  // headers still shows up as a difference.
  std::stable_sort(headers.begin(), headers.end(),
                   [](const Header& a, const Header& b) { return a.first < b.first; });
  std::string text(first_line);
  text += '\n';
  for (const auto& [name, value] : headers) text += name + ": " + value + "\n";
  text += '\n';
  text += body;
  return text;
}

std::string canonical(const HttpResponse& response) {
  // A failed exchange becomes text that no expected reply produces, so a comparison fails and
  // prints the reason.
  if (!response.ok()) return "<no response: " + response.error + ">";
  return canonical(response.version + " " + std::to_string(response.status), response.headers,
                   response.body);
}

std::string canonical(const Reply& reply) {
  // The date is only a placeholder: 1 January 1970 was a Thursday, so it passes is_imf_fixdate()
  // and is shown as <IMF-fixdate>, just like a valid date from the server.
  std::vector<Header> headers = {{"content-length", std::to_string(reply.body.size())},
                                 {"date", "Thu, 01 Jan 1970 00:00:00 GMT"}};
  if (!reply.content_type.empty()) headers.emplace_back("content-type", reply.content_type);
  if (reply.keep_alive_header) headers.emplace_back("connection", "keep-alive");
  return canonical(std::string(reply.version) + " " + std::to_string(reply.status), headers,
                   reply.body_sent ? std::string_view(reply.body) : std::string_view());
}

std::string request(std::string_view method, std::string_view target,
                    const std::vector<std::string>& header_lines, std::string_view body) {
  std::string text = std::string(method) + " " + std::string(target) +
                     " HTTP/1.1\r\nHost: " + std::string(kHost) + "\r\n";
  for (const std::string& line : header_lines) text += line + "\r\n";
  // A POST with an empty body still announces "Content-Length: 0"; a GET without a body carries no
  // length at all.
  if (!body.empty() || method == "POST")
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  text += "\r\n";
  text += body;
  return text;
}

Connection::Connection(int receive_buffer) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    connect_error_ = std::strerror(errno);
    return;
  }
  // With these options a blocked call fails with EAGAIN once the limit passes, which fill()
  // reports as a timeout.
  timeval timeout{kIoTimeoutSeconds, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  // Set before connect(), because TCP settles its window scaling during the handshake.
  if (receive_buffer > 0) {
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kServicePort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    connect_error_ = std::strerror(errno);
    ::close(fd_);
    // A negative descriptor is what connected() tests, and it keeps the destructor from closing
    // the socket a second time.
    fd_ = -1;
  }
}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

bool Connection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // would end the test process. A call may take only part of the bytes, so the loop goes on with
    // the rest.
    ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

std::size_t Connection::send_until_stalled(std::string_view bytes, int stall) {
  std::size_t taken = 0;
  while (taken < bytes.size()) {
    // Each round gets the full `stall` wait again, so the limit applies to a pause without
    // progress and not to the whole transfer. MSG_DONTWAIT keeps the send from blocking when the
    // socket has room for only part of the bytes.
    pollfd writing{fd_, POLLOUT, 0};
    if (::poll(&writing, 1, stall) != 1) break;
    ssize_t sent =
        ::send(fd_, bytes.data() + taken, bytes.size() - taken, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (sent <= 0) break;
    taken += static_cast<std::size_t>(sent);
  }
  return taken;
}

bool Connection::readable(int milliseconds) {
  // Bytes already moved into pending_ have left the socket, so poll() would not report them.
  if (!pending_.empty()) return true;
  pollfd reading{fd_, POLLIN, 0};
  return ::poll(&reading, 1, milliseconds) == 1;
}

void Connection::shutdown_write() {
  ::shutdown(fd_, SHUT_WR);
}

void Connection::reset() {
  // Lingering switched on with a time of 0 makes close() drop unsent data and send RST instead of
  // the usual FIN.
  linger abort_on_close{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
  ::close(fd_);
  fd_ = -1;
}

// Blocks until something arrives and may take in more than the caller needs. Only an interrupted
// call is retried; end of input, a timeout and other errors set read_error_ and return false.
bool Connection::fill() {
  char buffer[65536];
  for (;;) {
    ssize_t received = ::recv(fd_, buffer, sizeof buffer, 0);
    if (received > 0) {
      pending_.append(buffer, static_cast<std::size_t>(received));
      return true;
    }
    if (received == 0) {
      read_error_ = "the server closed the connection";
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      read_error_ = "timed out waiting for the server";
    } else {
      read_error_ = std::string("receive failed: ") + std::strerror(errno);
    }
    return false;
  }
}

std::string Connection::read_exact(std::size_t count) {
  while (pending_.size() < count && fill()) {
  }
  std::string bytes = pending_.substr(0, count);
  pending_.erase(0, bytes.size());
  return bytes;
}

HttpResponse Connection::read_response(bool head_request) {
  HttpResponse response;
  std::size_t head_end;
  while ((head_end = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) {
      response.error = read_error_ + " after " + std::to_string(pending_.size()) +
                       " bytes of a response head: " + pending_;
      return response;
    }
  }
  // The view keeps the CRLF of the last header line, so each line in the loop below ends in one.
  // For "HTTP/1.1 200 OK\r\nA: b\r\n\r\n", head_end is 21, the view holds 23 bytes and 25 are
  // erased afterwards. It points into pending_, so the erase must wait until parsing is done.
  std::string_view head = std::string_view(pending_).substr(0, head_end + 2);
  std::size_t line_end = head.find("\r\n");
  response.status_line = std::string(head.substr(0, line_end));
  head.remove_prefix(line_end + 2);
  std::size_t space = response.status_line.find(' ');
  response.version = response.status_line.substr(0, space);
  if (space != std::string::npos)
    response.status = std::atoi(response.status_line.c_str() + space + 1);
  while (!head.empty()) {
    line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    head.remove_prefix(line_end + 2);
    std::size_t colon = line.find(':');
    response.headers.emplace_back(std::string(line.substr(0, colon)),
                                  colon == std::string_view::npos
                                      ? std::string()
                                      : std::string(trim(line.substr(colon + 1))));
  }
  pending_.erase(0, head_end + 4);

  // Replies to HEAD may announce a length without sending a body, and 1xx replies have none.
  // Waiting for one would block or swallow the next response; after a 1xx, another call reads the
  // final reply.
  if (head_request || (response.status >= 100 && response.status < 200)) return response;
  std::optional<std::string> length = response.header("content-length");
  // Without a length the end of the connection marks the end of the body, so whatever is received
  // until then belongs to it.
  if (!length) {
    while (fill()) {
    }
    response.body = std::move(pending_);
    pending_.clear();
    return response;
  }
  std::size_t size = std::stoul(*length);
  response.body = read_exact(size);
  if (response.body.size() != size) {
    response.error = read_error_ + " after " + std::to_string(response.body.size()) + " of " +
                     *length + " body bytes";
  }
  return response;
}

void Connection::set_io_timeout(int seconds) {
  if (fd_ < 0) return;
  timeval timeout{seconds, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

bool Connection::closed_within(int milliseconds) {
  if (fd_ < 0) return true;
  // A fixed deadline bounds the whole call; a server that keeps sending cannot extend it by
  // restarting the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd ready{fd_, POLLIN, 0};
    // A negative timeout would make poll() wait forever, so an expired deadline becomes 0, which
    // still checks the socket once. That is also how a call with 0 milliseconds works.
    if (::poll(&ready, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0) != 1) return false;
    char chunk[4096];
    ssize_t got = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      return true;
    }
  }
}

bool Connection::wait_for_close() {
  while (pending_.empty() && fill()) {
  }
  // A reset counts as a close just as end of input does; only unread bytes or a timeout give
  // false.
  return pending_.empty() && read_error_.find("timed out") == std::string::npos;
}

HttpResponse round_trip(std::string_view request_bytes, bool head_request) {
  Connection connection;
  if (!connection.connected()) {
    HttpResponse response;
    response.error = "cannot connect: " + connection.connect_error();
    return response;
  }
  // The result of send() is not checked: a server may answer and close before it has taken the
  // whole request, and that answer is still worth reading. If none arrives, read_response()
  // reports the error.
  connection.send(request_bytes);
  return connection.read_response(head_request);
}

HttpResponse get(std::string_view target) {
  return round_trip(request("GET", target));
}

HttpResponse post(std::string_view target, std::string_view body,
                  std::optional<std::string_view> content_type) {
  std::vector<std::string> lines;
  if (content_type) lines.push_back("Content-Type: " + std::string(*content_type));
  return round_trip(request("POST", target, lines, body));
}

}  // namespace bb
