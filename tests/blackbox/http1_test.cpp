// The HTTP/1 face of the service, byte for byte: automatic responses to
// heads it cannot take, persistent connections and pipelining, request body
// framing, the 1 MiB limit on "start" bodies, "100 Continue", and the
// listener itself.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "child_helpers.h"
#include "http_client.h"
#include "service_fixture.h"

namespace bb {
namespace {

using Http1Test = ServiceTest;

// The "start" reply for a file that cannot be read: an empty digest.

// A start body of exactly `size` bytes naming a file that does not exist.
std::string start_body_of_size(std::size_t size) {
  const std::string prefix = R"({"path":"/qz-blackbox-no-such-file","arg":")";
  const std::string suffix = R"("})";
  // The fixed parts take 43 and 2 bytes, so a body of 1 MiB holds 1048531 times x. The sizes are
  // unsigned: a size under 45 would wrap round to a huge count.
  return prefix + std::string(size - prefix.size() - suffix.size(), 'x') + suffix;
}

// A GET /ping head of exactly `size` bytes with `fields` header fields,
// Host among them.
std::string ping_head(std::size_t size, std::size_t fields) {
  std::string head = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const std::size_t fillers = fields - 1;
  const std::size_t line_overhead = std::string_view("x-fill-000: \r\n").size();
  // What is left for the filler values after the first two lines, the closing blank line and 14
  // fixed bytes per filler. For 2000 bytes and 100 fields this is 2000 - 37 - 2 - 99 * 14 = 575.
  // The size has to cover the fixed parts, as the subtraction is unsigned.
  std::size_t left = size - head.size() - 2 - fillers * line_overhead;
  for (std::size_t i = 0; i < fillers; ++i) {
    // Dividing by the number of lines still to come hands out the remainder as well: in the head
    // of 417792 bytes with 100 fields, 416367 bytes become 99 values of 4205 or 4206, and no line
    // stands out by its length.
    const std::size_t value = i + 1 == fillers ? left : left / (fillers - i);
    left -= value;
    const std::string index = std::to_string(1000 + i).substr(1);  // three digits
    head += "x-fill-" + index + ": " + std::string(value, 'v') + "\r\n";
  }
  return head + "\r\n";
}

// `body` sent as chunks of at most `chunk` bytes; `last` adds the final
// zero-size chunk.
std::string chunked(std::string_view body, std::size_t chunk, bool last = true) {
  std::string out;
  // The size line is in hexadecimal and counts only the piece, not its CRLF. "some junk" in chunks
  // of 4 gives sizes 4, 4 and 1. An empty body skips the loop; a chunk of 0 would never end it.
  for (std::size_t at = 0; at < body.size(); at += chunk) {
    std::string_view piece = body.substr(at, chunk);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    out += size + std::string(piece) + "\r\n";
  }
  return last ? out + "0\r\n\r\n" : out;
}

// The same head with HTTP/1.0 on its request line.
std::string as_http10(std::string head) {
  // Old and new text are both 11 bytes, so a head built to an exact size keeps it. The CRLF in the
  // pattern ties the match to the end of the request line; a head without the pattern makes
  // replace() throw.
  return head.replace(head.find(" HTTP/1.1\r\n"), 11, " HTTP/1.0\r\n");
}

const std::string kPingRequest = request("GET", "/ping");
const Reply kPingReply = {200, kUtf8Text, kDigest};

TEST_F(Http1Test, HeadsTheServerCannotTakeGetAnEmptyAutomaticResponseAndTheConnectionCloses) {
  struct Case {
    std::string_view name;
    std::string bytes;
    std::string_view status_line;  // in the request's version when it is one served
  };
  const std::string long_target =
      "GET /" + std::string(65534, 'a') + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // The over-limit cases each pass one limit alone: 101 fields fit in a small head of 2000 bytes,
  // while the head that is one byte too large keeps to 100 fields. HeadsAtTheLimitsAreServed holds
  // the other side of each limit, so the two tables have to change together.
  const Case cases[] = {
      {"garbage request line", "hello there\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"method that is no token", "G@T /ping HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"header line without a colon",
       "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nno colon here\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"HTTP/2 preface cut short", "PRI * HTTP/2.0\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"request target of 65535 bytes", long_target, "HTTP/1.1 414 URI Too Long"},
      {"101 header fields", ping_head(2000, 101), "HTTP/1.1 431 Request Header Fields Too Large"},
      {"head of 417793 bytes", ping_head(417793, 100),
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"HTTP/1.0 header line without a colon",
       "GET /ping HTTP/1.0\r\nHost: 127.0.0.1\r\nno colon here\r\n\r\n",
       "HTTP/1.0 400 Bad Request"},
      {"HTTP/1.0 request target of 65535 bytes", as_http10(long_target),
       "HTTP/1.0 414 URI Too Long"},
      {"HTTP/1.0 with 101 header fields", as_http10(ping_head(2000, 101)),
       "HTTP/1.0 431 Request Header Fields Too Large"},
      {"HTTP/1.0 head of 417793 bytes", as_http10(ping_head(417793, 100)),
       "HTTP/1.0 431 Request Header Fields Too Large"},
      {"HTTP/2.0 request line", "GET /ping HTTP/2.0\r\nHost: 127.0.0.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"HTTP/0.9 request line", "GET /ping HTTP/0.9\r\nHost: 127.0.0.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"HTTP/1.2 request line", "GET /ping HTTP/1.2\r\nHost: 127.0.0.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connection connection;
    ASSERT_TRUE(connection.connected()) << connection.connect_error();
    connection.send(c.bytes);  // the server may stop reading early
    HttpResponse response = connection.read_response();
    EXPECT_EQ(response.status_line, c.status_line);
    // The status is copied from the response because the status line was compared just above. What
    // counts here is the version, taken from the first 8 characters of the expected line, the
    // missing content type and the empty body.
    EXPECT_EQ(canonical(response), canonical(Reply{.status = response.status,
                                                   .content_type = "",
                                                   .body = "",
                                                   .version = c.status_line.substr(0, 8)}));
    if (response.ok()) {
      EXPECT_TRUE(connection.wait_for_close());
    }
  }
}

// A head over the limit is refused as oversized even when it also breaks
// the rule for a complete head (no Host field), whether it comes in one
// write, which the service may read whole, or byte by byte.
TEST_F(Http1Test, AnOversizedHeadIs431HoweverItArrives) {
  std::string head = ping_head(417793, 100);
  head.replace(head.find("Host:"), 5, "Hozt:");
  for (const bool byte_by_byte : {false, true}) {
    SCOPED_TRACE(byte_by_byte ? "byte by byte" : "in one write");
    Connection connection;
    ASSERT_TRUE(connection.connected()) << connection.connect_error();
    if (byte_by_byte) {
      for (char byte : head) {
        if (!connection.send(std::string(1, byte))) break;  // refused: it stopped reading
      }
    } else {
      connection.send(head);
    }
    EXPECT_EQ(connection.read_response().status_line,
              "HTTP/1.1 431 Request Header Fields Too Large");
  }
}

TEST_F(Http1Test, HeadsAtTheLimitsAreServed) {
  struct Case {
    std::string_view name;
    std::string bytes;
  };
  // Each case is the largest that still fits. The 6 taken off the first one is the length of
  // "/ping/", and a target that goes on after that is still expected to get the ping reply.
  const Case cases[] = {
      {"request target of 65534 bytes",
       "GET /ping/" + std::string(65534 - 6, 'a') + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
      {"100 header fields", ping_head(2000, 100)},
      {"head of 417792 bytes", ping_head(417792, 100)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(canonical(round_trip(c.bytes)), canonical(kPingReply));
  }
}

TEST_F(Http1Test, ConnectionsPersistByTheRulesOfEachVersion) {
  struct Case {
    std::string_view name;
    std::string bytes;  // sent in one write
    std::vector<Reply> replies;
    bool closes;  // otherwise a further request is answered on the connection
  };
  const Reply logs = {200, "text/plain", ""};
  const Reply stopped = {200, kUtf8Text, ""};
  // Where a ping follows a body, it gets its reply only if the server steps over exactly the
  // body's bytes; otherwise "junk" would be read as the start of the next request. The last case
  // sends just the head, so the server has to close without waiting for the 1048577 bytes.
  const Case cases[] = {
      {"two HTTP/1.1 requests pipelined",
       kPingRequest + request("GET", "/logs"),
       {kPingReply, logs},
       false},
      {"HTTP/1.0", "GET /ping HTTP/1.0\r\n\r\n", {{.body = kDigest, .version = "HTTP/1.0"}}, true},
      {"HTTP/1.0 asking for keep-alive",
       "GET /ping HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       {{.body = kDigest, .version = "HTTP/1.0", .keep_alive_header = true}},
       false},
      {"HTTP/1.1 asking to close",
       request("GET", "/ping", {"Connection: close"}),
       {kPingReply},
       true},
      {"unread body of stop skipped",
       request("POST", "/stop", {}, "junk") + kPingRequest,
       {stopped, kPingReply},
       false},
      {"unread chunked body of stop skipped",
       "POST /stop HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n" +
           chunked("some junk", 4) + kPingRequest,
       {stopped, kPingReply},
       false},
      {"body of a refused start skipped",
       request("POST", "/start", {"Content-Type: text/plain"}, "junk") + kPingRequest,
       {{415, kUtf8Text, "The request's content-type is not supported"}, kPingReply},
       false},
      {"unread body over 1 MiB not skipped",
       "POST /stop HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1048577\r\n\r\n",
       {stopped},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connection connection;
    ASSERT_TRUE(connection.connected()) << connection.connect_error();
    ASSERT_TRUE(connection.send(c.bytes));
    for (const Reply& reply : c.replies) {
      EXPECT_EQ(canonical(connection.read_response()), canonical(reply));
    }
    if (c.closes) {
      EXPECT_TRUE(connection.wait_for_close());
    } else {
      // Waiting cannot tell an open connection from one about to close, so a further request has
      // to be answered.
      ASSERT_TRUE(connection.send(kPingRequest));
      EXPECT_EQ(canonical(connection.read_response()), canonical(kPingReply));
    }
  }
}

TEST_F(Http1Test, StartBodiesAreReadWhateverTheirFraming) {
  const std::string& body = kMissingProgram;
  const std::string chunked_head =
      "POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string_view name;
    std::string bytes;
    bool half_close;  // the client ends its direction after the bytes
    bool read_error;  // otherwise the refusal of the missing file
  };
  // Both truncated bodies need the half-close: with 8 of 40 declared bytes sent, the server could
  // otherwise go on waiting for the rest. The bad chunk size is an error by itself. Pieces of 17
  // bytes carry the size 11 in hexadecimal, and there are three of them while the body is 35 to 51
  // bytes long.
  const Case cases[] = {
      {"chunked in three pieces", chunked_head + chunked(body, 17), false, false},
      {"chunk size that is not hexadecimal", chunked_head + "zz\r\n" + body + "\r\n0\r\n\r\n",
       false, true},
      {"declared length not reached",
       "POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 40\r\n\r\n{\"path\":", true,
       true},
      {"chunked body without its last chunk", chunked_head + chunked(body, 17, false), true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connection connection;
    ASSERT_TRUE(connection.connected()) << connection.connect_error();
    ASSERT_TRUE(connection.send(c.bytes));
    if (c.half_close) connection.shutdown_write();
    HttpResponse response = connection.read_response();
    if (!c.read_error) {
      EXPECT_EQ(canonical(response), canonical(Reply{200, kUtf8Text, kRefusedUnreadable}));
      continue;
    }
    // The description after the fixed text is the HTTP layer's own wording.
    const std::string_view prefix = "Request body read error: ";
    // The response's own body is passed back in, so the text is not compared here; the two checks
    // below cover it.
    EXPECT_EQ(canonical(response), canonical(Reply{400, kUtf8Text, response.body}));
    EXPECT_EQ(response.body.substr(0, prefix.size()), prefix);
    EXPECT_GT(response.body.size(), prefix.size());
  }
}

TEST_F(Http1Test, StartBodiesOverOneMebibyteAreRefusedAndTheConnectionCloses) {
  const std::string start_head = "POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  // In chunks of 65536 bytes the first 16 add up to exactly the limit and the 17th, of one byte,
  // passes it. No last chunk follows, so the refusal cannot hinge on the end of the body.
  const std::string over_limit = start_body_of_size(kStartBodyLimit + 1);
  struct Case {
    std::string_view name;
    std::string bytes;  // never the whole of a body over the limit
  };
  const Case cases[] = {
      {"declared length over the limit, no body sent",
       start_head + "Content-Length: 1048577\r\n\r\n"},
      {"declared length over the limit, waiting for 100 Continue",
       start_head + "Content-Length: 1048577\r\nExpect: 100-continue\r\n\r\n"},
      {"chunked body passing the limit",
       start_head + "Transfer-Encoding: chunked\r\n\r\n" + chunked(over_limit, 65536, false)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connection connection;
    ASSERT_TRUE(connection.connected()) << connection.connect_error();
    ASSERT_TRUE(connection.send(c.bytes));
    HttpResponse response = connection.read_response();
    EXPECT_EQ(canonical(response), canonical(Reply{413, kUtf8Text, response.body}));
    EXPECT_FALSE(response.body.empty());
    EXPECT_LT(response.body.size(), 200u);
    EXPECT_TRUE(connection.wait_for_close());
  }
}

TEST_F(Http1Test, StartBodiesOfExactlyOneMebibyteAreDecoded) {
  const std::string body = start_body_of_size(kStartBodyLimit);
  const std::string start_head = "POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  // The same bytes once by length and once as 16 full chunks. The expected reply is the refusal
  // for a file that cannot be read, not 413, so the body has got past the limit.
  const std::string framings[] = {
      start_head + "Content-Length: 1048576\r\n\r\n" + body,
      start_head + "Transfer-Encoding: chunked\r\n\r\n" + chunked(body, 65536),
  };
  for (const std::string& bytes : framings) {
    // The head alone names the case; the whole request would put a megabyte into a failure
    // message.
    SCOPED_TRACE(bytes.substr(0, bytes.find("\r\n\r\n")));
    EXPECT_EQ(canonical(round_trip(bytes)), canonical(Reply{200, kUtf8Text, kRefusedUnreadable}));
  }
}

TEST_F(Http1Test, ContinueIsSentOnlyWhenTheStartRouteReadsTheBody) {
  const std::string& body = kMissingProgram;
  // The head of a request whose body waits for "100 Continue".
  const auto waiting_head = [&body](std::string_view target, std::string_view framing = {},
                                    std::string_view extra_line = {}) {
    std::string head =
        "POST " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n";
    if (!extra_line.empty()) head += std::string(extra_line) + "\r\n";
    // The framing line comes last because the return adds both the CRLF that ends it and the one
    // that ends the head. The choice yields a string_view, possibly into a temporary string, which
    // lives until the append is done.
    head += framing.empty() ? "Content-Length: " + std::to_string(body.size()) : framing;
    return head + "\r\n\r\n";
  };
  struct Case {
    std::string_view name;
    std::string head;
    bool continues;  // the body is sent only after "100 Continue"
    Reply reply;
    // Otherwise the server closes after the reply: it cannot skip a body
    // the client may have given up.
    bool keeps_connection;
  };
  const Reply stopped = {200, kUtf8Text, ""};
  // A chunked body after stop ends the connection here, though
  // ConnectionsPersistByTheRulesOfEachVersion expects it to stay open for the same route: the
  // difference is the Expect line.
  const Case cases[] = {
      {"start reads the body",
       waiting_head("/start"),
       true,
       {200, kUtf8Text, kRefusedUnreadable},
       true},
      {"stop reads no body", waiting_head("/stop"), false, stopped, true},
      {"start refusing the content type",
       waiting_head("/start", {}, "Content-Type: text/plain"),
       false,
       {415, kUtf8Text, "The request's content-type is not supported"},
       true},
      {"ping refusing the method",
       waiting_head("/ping"),
       false,
       {405, kUtf8Text, kNotAllowed},
       true},
      {"stop with a body over 1 MiB", waiting_head("/stop", "Content-Length: 1048577"), false,
       stopped, false},
      {"stop with a chunked body", waiting_head("/stop", "Transfer-Encoding: chunked"), false,
       stopped, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connection connection;
    ASSERT_TRUE(connection.connected()) << connection.connect_error();
    ASSERT_TRUE(connection.send(c.head));
    if (c.continues) {
      // The interim response is 25 bytes with its blank line. Reading exactly those leaves the
      // final reply in the stream, and sending the body only afterwards shows that the server does
      // not need it to say Continue.
      ASSERT_EQ(connection.read_exact(25), "HTTP/1.1 100 Continue\r\n\r\n");
      ASSERT_TRUE(connection.send(body));
    }
    // A client that waits for "100 Continue" gets the final reply instead.
    EXPECT_EQ(canonical(connection.read_response()), canonical(c.reply));
    if (!c.keeps_connection) {
      EXPECT_TRUE(connection.wait_for_close());
      continue;
    }
    // Told so by the reply, the client sends the body all the same, and the
    // connection goes on after it.
    ASSERT_TRUE(connection.send((c.continues ? "" : body) + kPingRequest));
    EXPECT_EQ(canonical(connection.read_response()), canonical(kPingReply));
  }
}

TEST_F(Http1Test, ListenerTakesOnlyLoopbackIpv4AndShrugsOffResets) {
  // Nothing listens on the port at another loopback address.
  struct Address {
    int family;
    std::string_view text;
  };
  const Address others[] = {{AF_INET6, "::1"}, {AF_INET, "127.0.0.2"}};
  for (const Address& other : others) {
    SCOPED_TRACE(other.text);
    sockaddr_storage storage{};
    socklen_t length;
    if (other.family == AF_INET6) {
      auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
      address->sin6_family = AF_INET6;
      address->sin6_port = htons(kServicePort);
      ASSERT_EQ(inet_pton(AF_INET6, std::string(other.text).c_str(), &address->sin6_addr), 1);
      length = sizeof *address;
    } else {
      auto* address = reinterpret_cast<sockaddr_in*>(&storage);
      address->sin_family = AF_INET;
      address->sin_port = htons(kServicePort);
      ASSERT_EQ(inet_pton(AF_INET, std::string(other.text).c_str(), &address->sin_addr), 1);
      length = sizeof *address;
    }
    int fd = ::socket(other.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    int connected = ::connect(fd, reinterpret_cast<sockaddr*>(&storage), length);
    // Saved at once, because close() may overwrite errno.
    int error = errno;
    ::close(fd);
    EXPECT_EQ(connected, -1);
    EXPECT_EQ(error, ECONNREFUSED) << std::strerror(error);
  }

  // Clients that reset at once, at any point of a request, leave the
  // listener and the next connection untouched.
  const std::string before_reset[] = {"", "GET /pi", kPingRequest};
  for (const std::string& bytes : before_reset) {
    SCOPED_TRACE("reset after: " + bytes);
    {
      Connection resetting;
      ASSERT_TRUE(resetting.connected()) << resetting.connect_error();
      ASSERT_TRUE(resetting.send(bytes));
      resetting.reset();
    }
    EXPECT_EQ(canonical(get("/ping")), canonical(kPingReply));
  }
}

}  // namespace
}  // namespace bb
