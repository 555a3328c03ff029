// A raw HTTP/1 client for the black-box tests, over plain POSIX sockets on
// 127.0.0.1:47890. Sends exact bytes and parses replies just far enough to
// compare them exactly: status line, headers as received, and a body framed
// by content-length. Every wait has a receive/send timeout as a safety limit
// only, so a service that misbehaves fails a test instead of hanging it.
//
// Replies are compared through canonical(): the version and status, the
// header lines sorted by name (names exactly as received), and the body. A
// date header that is a valid IMF-fixdate is shown as <IMF-fixdate>, so the
// comparison checks the date form, the lowercase names and the absence of
// extra headers at once.
//
// A Connection is used from one thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bb {

using Header = std::pair<std::string, std::string>;

inline constexpr std::string_view kUtf8Text = "text/plain; charset=utf-8";
inline constexpr std::string_view kHost = "127.0.0.1:47890";
inline const std::string kNotAllowed = "HTTP method not allowed";
// A start body naming a file that does not exist.
inline const std::string kMissingProgram = R"({"path":"/qz-blackbox-no-such-file","arg":""})";

struct HttpResponse {
  std::string error;        // non-empty when no complete response arrived
  std::string status_line;  // e.g. "HTTP/1.1 200 OK"
  std::string version;      // e.g. "HTTP/1.1"
  int status = 0;
  std::vector<Header> headers;  // in arrival order, names as received
  std::string body;

  bool ok() const { return error.empty(); }
  // The value of the first header named exactly `name`, if any.
  std::optional<std::string> header(std::string_view name) const;
};

// True for a date in the IMF-fixdate form whose day name matches the date.
bool is_imf_fixdate(std::string_view value);

// "<first line>\n<sorted header lines>\n\n<body>", see the file comment.
std::string canonical(std::string_view first_line, std::vector<Header> headers,
                      std::string_view body);
std::string canonical(const HttpResponse& response);

// The canonical form of a reply the service builds: the given status and
// body, content-length and a valid date, a content-type when one is given,
// and "connection: keep-alive" when asked for. `body_sent` false is a reply
// to HEAD: the length is announced but no body follows.
struct Reply {
  int status = 200;
  std::string_view content_type = kUtf8Text;  // empty: no content-type header
  std::string body;
  std::string_view version = "HTTP/1.1";
  bool keep_alive_header = false;
  bool body_sent = true;
};
std::string canonical(const Reply& reply);

// Builds "<method> <target> HTTP/1.1" with Host: 127.0.0.1:47890, the given
// header lines ("Name: value") and, when there is a body or the method is
// POST, a content-length.
std::string request(std::string_view method, std::string_view target,
                    const std::vector<std::string>& header_lines = {}, std::string_view body = {});

class Connection {
 public:
  // Connects to 127.0.0.1:47890; check connected(). A `receive_buffer`
  // other than 0 fixes the socket's receive buffer at that size (a small
  // one makes a peer that sends much wait sooner).
  explicit Connection(int receive_buffer = 0);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Waits on this connection at most `seconds` for each read or write (a
  // safety limit; 10 s unless set).
  void set_io_timeout(int seconds);
  const std::string& connect_error() const { return connect_error_; }

  // Sends all bytes; false when the peer stopped taking them.
  bool send(std::string_view bytes);
  // Sends what the peer takes until it has taken nothing for `stall`
  // milliseconds; the number of bytes it took.
  std::size_t send_until_stalled(std::string_view bytes, int stall);
  // True when bytes are ready to be read within `milliseconds`.
  bool readable(int milliseconds);
  // Ends our direction of the connection (the server reads end of input).
  void shutdown_write();
  // Closes with SO_LINGER 0, so the server sees a reset.
  void reset();

  // Exactly `count` bytes, or fewer when the connection ended first.
  std::string read_exact(std::size_t count);
  // One response; for a reply to HEAD no body is read.
  HttpResponse read_response(bool head_request = false);
  // True when the server closes (end of input or reset) before sending
  // anything more.
  bool wait_for_close();
  // True when the server has closed the connection within `milliseconds`
  // (0: has it already?); whatever it sends meanwhile is dropped.
  bool closed_within(int milliseconds);

 private:
  // One receive into pending_; false at end of input, reset or timeout.
  bool fill();

  int fd_ = -1;
  std::string connect_error_;
  std::string pending_;     // received, not yet consumed
  std::string read_error_;  // why the last fill() returned false
};

// One request on a fresh connection, one response.
HttpResponse round_trip(std::string_view request_bytes, bool head_request = false);
HttpResponse get(std::string_view target);
HttpResponse post(std::string_view target, std::string_view body,
                  std::optional<std::string_view> content_type = std::nullopt);

}  // namespace bb
