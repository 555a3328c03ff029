// Dispatch, refusal choice and the Content-Type check, driven without a
// network: fake handlers record which route ran.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <map>

#include "api/content_type.h"
#include "api/route_table.h"

namespace api {
namespace {

std::string header_text(const std::vector<http::HeaderField>& headers) {
  std::string text;
  for (const http::HeaderField& field : headers) text += field.name + ": " + field.value + "\n";
  return text;
}

class FixedBody : public http::BodySource {
 public:
  explicit FixedBody(Body body) : body_(std::move(body)) {}
  asio::awaitable<Body> read_all(std::size_t) override {
    ++reads;
    co_return std::move(body_);
  }
  int reads = 0;

 private:
  Body body_;
};

class RouteTableTest : public ::testing::Test {
 protected:
  RouteTableTest() {
    RouteHandlers handlers;
    handlers.ping = [](const who::ClientIdentity&) { return TextReply{"ping", {}}; };
    handlers.start = [](StartParams params, who::ClientIdentity) -> asio::awaitable<TextReply> {
      co_return TextReply{"start " + params.path + "|" + params.arg, {}};
    };
    handlers.stop = [](who::ClientIdentity) -> asio::awaitable<TextReply> {
      co_return TextReply{"stop", {}};
    };
    handlers.logs = [](const who::ClientIdentity&) { return TextReply{"logs", "text/plain"}; };
    table_ = std::make_unique<RouteTable>(std::move(handlers));
  }

  http::Response dispatch(std::string method, std::string target,
                          std::vector<http::HeaderField> headers = {},
                          http::BodySource::Body body = {}) {
    http::RequestHead head;
    head.method = std::move(method);
    head.target = std::move(target);
    head.headers = std::move(headers);
    FixedBody source(std::move(body));
    asio::io_context context;
    const who::ClientIdentity client = who::anonymous_client(1);
    RouteChoice choice = table_->choose(head, client);
    if (choice.now) {
      body_reads_ = 0;
      return outcome_response(std::move(*choice.now));
    }
    auto future = asio::co_spawn(context, table_->serve(std::move(choice), head, source, client),
                                 asio::use_future);
    context.run();
    body_reads_ = source.reads;
    return outcome_response(future.get());
  }

  // What the walk answers at once, as a response; nullopt when it leaves
  // the request to serve().
  std::optional<http::Response> at_once(std::string method, std::string target) {
    http::RequestHead head;
    head.method = std::move(method);
    head.target = std::move(target);
    RouteChoice choice = table_->choose(head, who::anonymous_client(1));
    if (!choice.now) return std::nullopt;
    return outcome_response(std::move(*choice.now));
  }

  std::unique_ptr<RouteTable> table_;
  int body_reads_ = 0;
};

TEST_F(RouteTableTest, ServesEachRouteByMethodAndFirstSegment) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"GET", "/ping", 200, "ping"},
      {"GET", "/ping/", 200, "ping"},
      {"GET", "/ping/a/b", 200, "ping"},
      {"GET", "/ping?x=1", 200, "ping"},
      {"GET", "http://127.0.0.1:47890/ping", 200, "ping"},
      {"POST", "/stop", 200, "stop"},
      {"GET", "/logs", 200, "logs"},
      {"GET", "/PING", 405, "HTTP method not allowed"},
      {"GET", "/p%69ng", 405, "HTTP method not allowed"},
      {"GET", "//ping", 405, "HTTP method not allowed"},
      {"GET", "/pingx", 405, "HTTP method not allowed"},
      {"GET", "/", 405, "HTTP method not allowed"},
      {"HEAD", "/ping", 405, "HTTP method not allowed"},
      {"DELETE", "/ping", 405, "HTTP method not allowed"},
      {"POST", "/ping", 405, "HTTP method not allowed"},
      {"GET", "/start", 405, "HTTP method not allowed"},
      {"PUT", "/nothing", 405, "HTTP method not allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    http::Response response = dispatch(c.method, c.target);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
    // Everything but stop is answered at once, alike.
    std::optional<http::Response> now = at_once(c.method, c.target);
    if (std::string_view(c.body) == "stop") {
      EXPECT_FALSE(now);
      continue;
    }
    ASSERT_TRUE(now);
    EXPECT_EQ(now->status, c.status);
    EXPECT_EQ(now->body, c.body);
    EXPECT_EQ(header_text(now->headers), header_text(response.headers));
  }
  // A start waits for its body.
  EXPECT_FALSE(at_once("POST", "/start"));
}

TEST_F(RouteTableTest, StartChecksContentTypeBeforeReadingTheBody) {
  const auto valid = [] {
    http::BodySource::Body body;
    body.bytes = R"({"arg":"","path":"C:\\x.exe"})";
    return body;
  };
  http::Response served = dispatch("POST", "/start/extra", {}, valid());
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, "start C:\\x.exe|");

  http::Response refused = dispatch("POST", "/start", {{"Content-Type", "text/plain"}}, valid());
  EXPECT_EQ(refused.status, 415);
  EXPECT_EQ(refused.body, "The request's content-type is not supported");
  EXPECT_EQ(body_reads_, 0);

  // Only the first Content-Type counts.
  http::Response first =
      dispatch("POST", "/start",
               {{"content-type", "application/json"}, {"content-type", "text/plain"}}, valid());
  EXPECT_EQ(first.status, 200);
}

TEST_F(RouteTableTest, StartBodyFailuresWinOverMethodMismatches) {
  struct Case {
    http::BodySource::Outcome outcome;
    const char* bytes;
    const char* failure;
    int status;
    const char* text;
  } cases[] = {
      {http::BodySource::Outcome::kComplete, "{}", "", 400,
       "Request body deserialize error: missing field `path` at line 1 column 2"},
      {http::BodySource::Outcome::kFailed, "", "error reading a body from connection: cut", 400,
       "Request body read error: error reading a body from connection: cut"},
      {http::BodySource::Outcome::kTooLarge, "", "", 413,
       "Request body too large: the limit is 1048576 bytes"},
      {http::BodySource::Outcome::kAccountBusy, "", "", 429,
       "Too many request bodies of this account are being received; try again later."},
      {http::BodySource::Outcome::kServiceBusy, "", "", 503,
       "Too many request bodies are being received; try again later."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    http::BodySource::Body body;
    body.outcome = c.outcome;
    body.bytes = c.bytes;
    body.failure = c.failure;
    http::Response response = dispatch("POST", "/start", {}, std::move(body));
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.text);
    std::map<std::string, std::string> fields;
    for (const http::HeaderField& field : response.headers) fields[field.name] = field.value;
    EXPECT_EQ(fields["content-type"], "text/plain; charset=utf-8");
    // Refused for load: the client may try again in a second.
    const bool busy = c.status == 429 || c.status == 503;
    EXPECT_EQ(fields.contains("retry-after"), busy);
    if (busy) {
      EXPECT_EQ(fields["retry-after"], "1");
    }
    EXPECT_EQ(response.close_connection, c.status == 413 || busy);
  }
}

TEST(TargetTest, AnAbsoluteFormTargetNamesItsAuthorityBeforeItsPath) {
  struct Case {
    const char* target;
    std::optional<std::string_view> authority;
    std::string_view path;
  } cases[] = {
      {"/ping", std::nullopt, "/ping"},
      {"/ping?x=http://evil.example/", std::nullopt, "/ping"},
      {"http://127.0.0.1:47890/ping", "127.0.0.1:47890", "/ping"},
      {"http://evil.example?x=1", "evil.example", "/"},
      {"http://evil.example", "evil.example", "/"},
      {"http://127.0.0.1@evil.example/ping", "127.0.0.1@evil.example", "/ping"},
      {"x-any://[::1]/ping/a", "[::1]", "/ping/a"},
      {"http:///ping", "", "/ping"},
      {"*", std::nullopt, "*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(target_authority(c.target), c.authority);
    EXPECT_EQ(target_path(c.target), c.path);
  }
}

TEST(RouteRefusalTest, ChoosesByStatusWithLaterRouteWinningTies) {
  auto pair = [](RefusalKind later, RefusalKind earlier, std::string later_detail = "later") {
    return RouteRefusal::combine(RouteRefusal::single(later, later_detail),
                                 RouteRefusal::single(earlier, "earlier"));
  };
  // A path mismatch gives way to anything.
  EXPECT_EQ(pair(RefusalKind::kPathMismatch, RefusalKind::kMethodMismatch).chosen().kind,
            RefusalKind::kMethodMismatch);
  // 405 loses to any other status, whichever side it is on.
  EXPECT_EQ(pair(RefusalKind::kMethodMismatch, RefusalKind::kUnsupportedContentType).chosen().kind,
            RefusalKind::kUnsupportedContentType);
  EXPECT_EQ(pair(RefusalKind::kUnsupportedContentType, RefusalKind::kMethodMismatch).chosen().kind,
            RefusalKind::kUnsupportedContentType);
  // The higher status wins otherwise.
  EXPECT_EQ(
      pair(RefusalKind::kBodyDecodeFailure, RefusalKind::kUnsupportedContentType).chosen().kind,
      RefusalKind::kUnsupportedContentType);
  // Equal statuses: the later route's.
  EXPECT_EQ(pair(RefusalKind::kBodyReadFailure, RefusalKind::kBodyDecodeFailure).chosen().detail,
            "later");

  // Path mismatches alone give a bare 404.
  http::Response not_found =
      refusal_response(RouteRefusal::combine(RouteRefusal::single(RefusalKind::kPathMismatch),
                                             RouteRefusal::single(RefusalKind::kPathMismatch)));
  EXPECT_EQ(not_found.status, 404);
  EXPECT_TRUE(not_found.headers.empty());
  EXPECT_TRUE(not_found.body.empty());
}

TEST(ContentTypeTest, AcceptsJsonMediaTypesOnly) {
  struct Case {
    const char* value;
    bool json;
  } cases[] = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"APPLICATION/Json", true},
      {"application/json+x", true},
      {"application/json;charset=\"utf-8\"", true},
      {"application/json\t; a=b", true},
      {"text/plain", false},
      {"application/jsonx", false},
      {"*/*", false},
      {"application/vnd.x+json", false},
      {"application", false},
      {"application/", false},
      {"application/json; charset", false},
      {"application/json; charset=\"open", false},
      {"application/json\x01", false},
      {"application/json; x=\xc3\xa9", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(is_json_content_type(c.value), c.json);
  }
}

}  // namespace
}  // namespace api
