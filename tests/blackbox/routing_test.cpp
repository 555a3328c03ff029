// Which route serves a request, what the "start" route accepts before its
// handler runs, and the guard that turns browser requests away, over
// HTTP/1.1 against the running service (the authorities a request names
// also over HTTP/2).
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "child_helpers.h"
#include "h2_client.h"
#include "http_client.h"
#include "service_fixture.h"

namespace bb {
namespace {

using RoutingTest = ServiceTest;

// The "start" reply for a file that cannot be read: an empty digest.

struct RouteCase {
  std::string request;
  Reply reply;
  bool head_request = false;
};

TEST_F(RoutingTest, EachRequestIsServedByItsRouteOrRefusedWithTheMethodError) {
  const RouteCase cases[] = {
      // "ping": the first segment only decides; the query is never looked at.
      {request("GET", "/ping"), {200, kUtf8Text, kDigest}},
      {request("GET", "/ping/"), {200, kUtf8Text, kDigest}},
      {request("GET", "/ping/a/b"), {200, kUtf8Text, kDigest}},
      {request("GET", "/ping?x=1"), {200, kUtf8Text, kDigest}},
      // Segments match byte for byte, with no decoding.
      {request("GET", "/PING"), {405, kUtf8Text, kNotAllowed}},
      {request("GET", "/p%69ng"), {405, kUtf8Text, kNotAllowed}},
      {request("GET", "//ping"), {405, kUtf8Text, kNotAllowed}},
      {request("GET", "/pingx"), {405, kUtf8Text, kNotAllowed}},
      {request("GET", "/"), {405, kUtf8Text, kNotAllowed}},
      // Methods match exactly: HEAD is not GET.
      {request("HEAD", "/ping"), {.status = 405, .body = kNotAllowed, .body_sent = false}, true},
      {request("DELETE", "/ping"), {405, kUtf8Text, kNotAllowed}},
      {request("PUT", "/stop"), {405, kUtf8Text, kNotAllowed}},
      // Any token is a method; one the server has never heard of is refused
      // like any other, lower case "get" included.
      {request("FOO", "/ping"), {405, kUtf8Text, kNotAllowed}},
      {request("get", "/ping"), {405, kUtf8Text, kNotAllowed}},
      {request("X", "/logs"), {405, kUtf8Text, kNotAllowed}},
      {request("GET", "/nothing"), {405, kUtf8Text, kNotAllowed}},
      {request("POST", "/ping"), {405, kUtf8Text, kNotAllowed}},
      {request("POST", "/logs"), {405, kUtf8Text, kNotAllowed}},
      {request("GET", "/start"), {405, kUtf8Text, kNotAllowed}},
      {request("GET", "/stop"), {405, kUtf8Text, kNotAllowed}},
      {request("POST", "/nothing", {}, kMissingProgram), {405, kUtf8Text, kNotAllowed}},
      // "stop" reads nothing of the request.
      {request("POST", "/stop"), {200, kUtf8Text, ""}},
      {request("POST", "/stop/x?y", {"Content-Type: image/png"}, "\x89PNG not json"),
       {200, kUtf8Text, ""}},
      // "logs" has a content type of its own; a fresh service holds no line.
      {request("GET", "/logs"), {200, "text/plain", ""}},
      {request("GET", "/logs/x"), {200, "text/plain", ""}},
      // "start" without a content type takes the body as JSON.
      {request("POST", "/start", {}, kMissingProgram), {200, kUtf8Text, kRefusedUnreadable}},
      {request("POST", "/start/extra", {}, kMissingProgram), {200, kUtf8Text, kRefusedUnreadable}},
  };
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(canonical(round_trip(c.request, c.head_request)), canonical(c.reply));
  }
}

TEST_F(RoutingTest, StartChecksTheContentTypeBeforeReadingTheBody) {
  // The body {} reaches the decoder only when the content type passes.
  const Reply decoded = {400, kUtf8Text,
                         "Request body deserialize error: missing field `path` at line 1 column 2"};
  const Reply unsupported = {415, kUtf8Text, "The request's content-type is not supported"};
  struct Case {
    std::string_view content_type;
    const Reply& reply;
  };
  const Case cases[] = {
      {"application/json", decoded}, {"application/json; charset=utf-8", decoded},
      {"APPLICATION/Json", decoded}, {"application/json+x", decoded},
      {"text/plain", unsupported},   {"application/jsonx", unsupported},
      {"*/*", unsupported},          {"application/vnd.x+json", unsupported},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content_type);
    EXPECT_EQ(canonical(post("/start", "{}", c.content_type)), canonical(c.reply));
  }
}

TEST_F(RoutingTest, StartBodiesThatDoNotDecodeGetTheReadersMessageAndPosition) {
  struct Case {
    std::string_view body;
    std::string_view message;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{}", "missing field `path` at line 1 column 2"},
      {R"({"path":"a"})", "missing field `arg` at line 1 column 12"},
      {"{\n\"path\": \"a\"\n}", "missing field `arg` at line 3 column 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(canonical(post("/start", c.body, "application/json")),
              canonical(Reply{400, kUtf8Text,
                              "Request body deserialize error: " + std::string(c.message)}));
  }
}

TEST_F(RoutingTest, BrowserRequestsAreRefusedBeforeRouting) {
  // The service's own texts, not the route's reply.
  const std::string from_page =
      "Requests from web pages are not accepted (the request carries an Origin header)";
  const std::string not_local = "Requests must address 127.0.0.1, localhost or [::1]";
  struct Case {
    std::string request;
    std::string refusal;  // empty: served
  };
  const auto ping_with = [](std::string_view host_line, std::string_view extra = {}) {
    std::string text = "GET /ping HTTP/1.1\r\n" + std::string(host_line) + "\r\n";
    if (!extra.empty()) text += std::string(extra) + "\r\n";
    return text + "\r\n";
  };
  const Case cases[] = {
      // Any Origin, even the service's own, marks a page's request.
      {ping_with("Host: 127.0.0.1:47890", "Origin: http://127.0.0.1:47890"), from_page},
      {ping_with("Host: 127.0.0.1:47890", "Origin: null"), from_page},
      {request("POST", "/stop", {"Origin: http://evil.example"}), from_page},
      {request("POST", "/start", {"Origin: http://evil.example"}, kMissingProgram), from_page},
      // A host name other than the loopback names: a rebound page.
      {ping_with("Host: evil.example"), not_local},
      {ping_with("Host: evil.example:47890"), not_local},
      {ping_with("Host: 127.0.0.1.evil.example"), not_local},
      {ping_with("Host: localhost.evil.example:47890"), not_local},
      {ping_with("Host: 127.0.0.2:47890"), not_local},
      // The loopback names, any case, any port.
      {ping_with("Host: 127.0.0.1"), ""},
      {ping_with("Host: 127.0.0.1:47890"), ""},
      {ping_with("Host: localhost"), ""},
      {ping_with("Host: LOCALHOST:1"), ""},
      {ping_with("Host: [::1]"), ""},
      {ping_with("Host: [::1]:47890"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    HttpResponse response = round_trip(c.request);
    const Reply expected =
        c.refusal.empty() ? Reply{200, kUtf8Text, kDigest} : Reply{403, kUtf8Text, c.refusal};
    EXPECT_EQ(canonical(response), canonical(expected));
  }
  // HTTP/1.0 needs no Host, and a request without one names no host at all.
  EXPECT_EQ(canonical(round_trip("GET /ping HTTP/1.0\r\n\r\n")),
            canonical(Reply{.body = kDigest, .version = "HTTP/1.0"}));
}

// Requests no browser sends, which name one host to one check and another
// to the next: HTTP/1.1 needs exactly one Host (400 otherwise, the
// automatic reply of a malformed head), and every authority a request
// carries, an absolute-form target's, each Host field, :authority, must be
// a loopback one (403 otherwise).
TEST_F(RoutingTest, EveryAuthorityARequestNamesMustBeLocal) {
  enum class Outcome { kServed, kForbidden, kBadRequest, kMalformedStream };
  struct Case {
    std::string_view name;
    bool http2;
    std::string request;  // HTTP/1 bytes, or the HTTP/2 header block
    Outcome outcome;
  };
  // GET /ping over HTTP/2 with the given authority fields.
  const auto h2_ping = [](const std::string& fields) {
    return h2::indexed(2) + h2::indexed(6) + h2::literal(4, "/ping") + fields;
  };
  const auto authority = [](std::string_view value) { return h2::literal(1, value); };
  const auto host = [](std::string_view value) { return h2::literal("host", value); };
  const Case cases[] = {
      {"HTTP/1.1 without Host", false, "GET /ping HTTP/1.1\r\n\r\n", Outcome::kBadRequest},
      {"HTTP/1.1 with two Host fields", false,
       "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: 127.0.0.1\r\n\r\n", Outcome::kBadRequest},
      {"HTTP/1.1 with a local and a foreign Host", false,
       "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nhost: evil.example\r\n\r\n", Outcome::kBadRequest},
      {"HTTP/1.0 with two Host fields", false,
       "GET /ping HTTP/1.0\r\nHost: localhost\r\nHost: localhost\r\n\r\n", Outcome::kBadRequest},
      {"HTTP/1.0 without Host", false, "GET /ping HTTP/1.0\r\n\r\n", Outcome::kServed},
      {"absolute form, foreign authority", false,
       "GET http://evil.example/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", Outcome::kForbidden},
      {"absolute form, foreign authority with port and query", false,
       "GET http://evil.example:47890/ping?x=1 HTTP/1.1\r\nHost: 127.0.0.1:47890\r\n\r\n",
       Outcome::kForbidden},
      {"absolute form, loopback user name of a foreign host", false,
       "GET http://127.0.0.1@evil.example/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
       Outcome::kForbidden},
      {"absolute form, local authority, foreign Host", false,
       "GET http://127.0.0.1/ping HTTP/1.1\r\nHost: evil.example\r\n\r\n", Outcome::kForbidden},
      {"HTTP/1.0 absolute form, foreign authority, no Host", false,
       "GET http://evil.example/ping HTTP/1.0\r\n\r\n", Outcome::kForbidden},
      {"absolute form, local authority", false,
       "GET http://localhost:47890/ping HTTP/1.1\r\nHost: 127.0.0.1:47890\r\n\r\n",
       Outcome::kServed},
      {"HTTP/2 local :authority, foreign host", true,
       h2_ping(authority("127.0.0.1") + host("evil.example")), Outcome::kForbidden},
      {"HTTP/2 foreign :authority, local host", true,
       h2_ping(authority("evil.example") + host("127.0.0.1")), Outcome::kForbidden},
      {"HTTP/2 foreign host alone", true, h2_ping(host("evil.example:47890")), Outcome::kForbidden},
      {"HTTP/2 local :authority and host", true,
       h2_ping(authority("127.0.0.1:47890") + host("localhost")), Outcome::kServed},
      {"HTTP/2 local host alone", true, h2_ping(host("[::1]:47890")), Outcome::kServed},
      // As HTTP/1.1 needs one Host, an HTTP/2 request needs an authority and
      // at most one host field; without, it is malformed: its stream is reset.
      {"HTTP/2 two host fields", true,
       h2_ping(authority("127.0.0.1") + host("127.0.0.1") + host("127.0.0.1")),
       Outcome::kMalformedStream},
      {"HTTP/2 without authority", true, h2_ping(""), Outcome::kMalformedStream},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int status = 0;
    std::string body;
    if (c.http2) {
      h2::Client client;
      ASSERT_TRUE(client.connected());
      ASSERT_TRUE(client.send(h2::headers(1, c.request, true)));
      ASSERT_TRUE(client.read_until_done({1}));
      if (c.outcome == Outcome::kMalformedStream) {
        EXPECT_EQ(client.stream(1).reset, 0x1u) << "RST_STREAM with PROTOCOL_ERROR";
        continue;
      }
      status = client.stream(1).status;
      body = client.stream(1).body;
    } else {
      Connection connection;
      ASSERT_TRUE(connection.connected()) << connection.connect_error();
      ASSERT_TRUE(connection.send(c.request));
      HttpResponse response = connection.read_response();
      const std::string_view version = c.request.find("HTTP/1.0") != std::string::npos
                                           ? std::string_view("HTTP/1.0")
                                           : std::string_view("HTTP/1.1");
      if (c.outcome == Outcome::kBadRequest) {
        EXPECT_EQ(canonical(response), canonical(Reply{400, "", "", version}))
            << "the automatic 400";
        EXPECT_TRUE(connection.wait_for_close());
        continue;
      }
      EXPECT_EQ(response.version, version);
      status = response.status;
      body = response.body;
    }
    if (c.outcome == Outcome::kServed) {
      EXPECT_EQ(status, 200);
      EXPECT_EQ(body, kDigest);
    } else {
      EXPECT_EQ(status, 403);
      EXPECT_NE(body, kDigest);
    }
  }
}

}  // namespace
}  // namespace bb
