// The HTTP/1 protocol core with no socket: whole exchanges from a table
// (pipelining, bodies, refusals in the request's version, HEAD, the rules of
// keep-alive in each version, 100 Continue, the HTTP/2 preface), a head
// split at every point, and the events of a body that arrives in pieces.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "http/http1_core.h"
#include "http1_exchange.h"

namespace http {
namespace {

using End = http1x::Outcome::End;

// Answers with what it was asked; reads the body of a POST (at most 16 bytes).
Response echo(const RequestHead& head, http1x::BodyReader& body) {
  // The method and target come back in the body, so a table entry can tell which request was
  // answered and in what order. Only a POST reads its body; a PUT leaves it unread, which is how
  // the cases on skipping a body come about.
  Response response;
  response.headers.push_back({"content-type", "text/plain"});
  response.body = head.method + " " + head.target;
  if (head.method == "POST") {
    // A body of 17 bytes is one past this limit: the bytes come back empty, so the answer is "POST
    // /s []" with status 413. The text is added before the outcome is looked at, so the brackets
    // are there either way.
    CollectedBody read = body.read_all(16);
    response.body += " [" + read.bytes + "]";
    if (read.outcome != CollectedBody::Outcome::kComplete) response.status = 413;
  }
  return response;
}

// The date is the clock's: the same text for every response. (Built anew
// rather than with std::string::replace, which GCC 12 wrongly warns about
// once inlined: -Wrestrict.)
std::string without_date(std::string_view text) {
  // The leading line end ties the match to the start of a field line, so "date: " inside a value
  // is left alone.
  constexpr std::string_view kField = "\r\ndate: ";
  std::string out;
  std::size_t copied = 0;
  for (std::size_t at = text.find(kField); at != std::string_view::npos;
       at = text.find(kField, copied)) {
    const std::size_t value = at + kField.size();
    out.append(text.substr(copied, value - copied)).append("D");
    // Without a line end after the value, find gives npos, and substr from there would throw; the
    // minimum turns it into the end of the text. The line end itself is not skipped, so a date
    // field right after this one would still match.
    copied = std::min(text.find("\r\n", value), text.size());
  }
  // With no date field at all, copied is still 0 and the whole text passes unchanged.
  out.append(text.substr(copied));
  return out;
}

// The whole text of a 200 answer from echo, compared byte for byte, so the order of the fields
// matters as much as their values. The connection field is expected just for an HTTP/1.0 request
// that asked for keep-alive; the length is counted from the body given.
std::string ok(std::string_view version, std::string_view body, bool keep_alive = false) {
  return std::string(version) + " 200 OK\r\ncontent-type: text/plain\r\n" +
         (keep_alive ? "connection: keep-alive\r\n" : "") +
         "content-length: " + std::to_string(body.size()) + "\r\ndate: D\r\n\r\n" +
         std::string(body);
}

// An answer the core gives by itself, without echo: no content-type and an empty body, after
// whatever status line the case expects.
std::string automatic(std::string_view status_line) {
  return std::string(status_line) + "\r\ncontent-length: 0\r\ndate: D\r\n\r\n";
}

// Limits small enough for short requests to cross. The target "/0123456789abcdef" has 17 bytes,
// one too many; Host with a, b and c makes four fields; an unread body of 8 bytes is skipped and
// one of 9 closes the connection. The Expect cases carry exactly three fields, which is still
// allowed.
Http1Limits small_limits() {
  Http1Limits limits;
  limits.max_target_bytes = 16;
  limits.max_head_bytes = 96;
  limits.max_header_fields = 3;
  limits.max_skipped_body_bytes = 8;
  return limits;
}

struct ExchangeCase {
  const char* name;
  // One string for each read, so a case also fixes where the input is split.
  std::vector<std::string> reads;
  std::string written;  // with the date as "D"
  End end;
};

const std::string kHost = "Host: h\r\n";

std::vector<ExchangeCase> cases() {
  // Put after another request, this one shows whether the connection went on: it is answered where
  // the case ends with kInputEnded, and goes unanswered where the case ends with kClosed.
  const std::string get_a = "GET /a HTTP/1.1\r\n" + kHost + "\r\n";
  const std::string get_b = "GET /b HTTP/1.1\r\n" + kHost + "\r\n";
  // Some numbers in the entries: the chunk size "11" is hexadecimal, so 17 bytes follow, one over
  // what echo reads. For HEAD the expected answer loses its last 7 characters, the body "HEAD /a",
  // while its content-length still says 7. The HTTP/2 preface is answered with nothing, since that
  // connection is no longer this core's to serve.
  return {
      {"pipelined pair",
       {get_a + get_b},
       ok("HTTP/1.1", "GET /a") + ok("HTTP/1.1", "GET /b"),
       End::kInputEnded},
      {"chunked body, then the next request",
       {"POST /s HTTP/1.1\r\n" + kHost + "Transfer-Encoding: chunked\r\n\r\n",
        "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n" + get_a},
       ok("HTTP/1.1", "POST /s [hello world]") + ok("HTTP/1.1", "GET /a"),
       End::kInputEnded},
      {"body over the reader's limit closes",
       {"POST /s HTTP/1.1\r\n" + kHost + "Transfer-Encoding: chunked\r\n\r\n" +
        "11\r\n12345678901234567\r\n0\r\n\r\n" + get_a},
       "HTTP/1.1 413 Payload Too Large\r\ncontent-type: text/plain\r\ncontent-length: "
       "10\r\ndate: D\r\n\r\nPOST /s []",
       End::kClosed},
      {"unread body skipped",
       {"PUT /p HTTP/1.1\r\n" + kHost + "Content-Length: 8\r\n\r\n12345678" + get_a},
       ok("HTTP/1.1", "PUT /p") + ok("HTTP/1.1", "GET /a"),
       End::kInputEnded},
      {"unread body too long to skip closes",
       {"PUT /p HTTP/1.1\r\n" + kHost + "Content-Length: 9\r\n\r\n123456789" + get_a},
       ok("HTTP/1.1", "PUT /p"),
       End::kClosed},
      {"target over the limit, in HTTP/1.0",
       {"GET /0123456789abcdef HTTP/1.0\r\n\r\n"},
       automatic("HTTP/1.0 414 URI Too Long"),
       End::kRefused},
      {"target over the limit, in HTTP/1.1",
       {"GET /0123456789abcdef HTTP/1.1\r\n" + kHost + "\r\n"},
       automatic("HTTP/1.1 414 URI Too Long"),
       End::kRefused},
      {"head over the limit",
       {"GET /a HTTP/1.1\r\n" + kHost + "X-Long: " + std::string(80, 'x') + "\r\n\r\n"},
       automatic("HTTP/1.1 431 Request Header Fields Too Large"),
       End::kRefused},
      {"too many fields",
       {"GET /a HTTP/1.1\r\n" + kHost + "a: 1\r\nb: 2\r\nc: 3\r\n\r\n"},
       automatic("HTTP/1.1 431 Request Header Fields Too Large"),
       End::kRefused},
      {"no Host in HTTP/1.1",
       {"GET /a HTTP/1.1\r\n\r\n"},
       automatic("HTTP/1.1 400 Bad Request"),
       End::kRefused},
      {"HTTP/1.2",
       {"GET /a HTTP/1.2\r\n" + kHost + "\r\n"},
       automatic("HTTP/1.1 400 Bad Request"),
       End::kRefused},
      {"malformed field",
       {"GET /a HTTP/1.1\r\nHost h\r\n\r\n"},
       automatic("HTTP/1.1 400 Bad Request"),
       End::kRefused},
      {"HEAD: the head alone, framed for the body",
       {"HEAD /a HTTP/1.1\r\n" + kHost + "\r\n" + get_a},
       ok("HTTP/1.1", "HEAD /a").substr(0, ok("HTTP/1.1", "HEAD /a").size() - 7) +
           ok("HTTP/1.1", "GET /a"),
       End::kInputEnded},
      {"HTTP/1.0 keep-alive, then its end",
       {"GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /b HTTP/1.0\r\n\r\n" + get_a},
       ok("HTTP/1.0", "GET /a", true) + ok("HTTP/1.0", "GET /b"),
       End::kClosed},
      {"HTTP/1.1 close",
       {"GET /a HTTP/1.1\r\n" + kHost + "Connection: close\r\n\r\n" + get_b},
       ok("HTTP/1.1", "GET /a"),
       End::kClosed},
      {"methods the parser does not know",
       {"ZZ /a HTTP/1.1\r\n" + kHost + "\r\nQUUX /b HTTP/1.1\r\n" + kHost + "\r\n"},
       ok("HTTP/1.1", "ZZ /a") + ok("HTTP/1.1", "QUUX /b"),
       End::kInputEnded},
      {"100 Continue before a body that is read",
       {"POST /s HTTP/1.1\r\n" + kHost + "Expect: 100-continue\r\nContent-Length: 2\r\n\r\n", "ab"},
       "HTTP/1.1 100 Continue\r\n\r\n" + ok("HTTP/1.1", "POST /s [ab]"),
       End::kInputEnded},
      {"no 100 Continue for a body left unread",
       {"PUT /p HTTP/1.1\r\n" + kHost + "Expect: 100-continue\r\nContent-Length: 2\r\n\r\n",
        "ab" + get_a},
       ok("HTTP/1.1", "PUT /p") + ok("HTTP/1.1", "GET /a"),
       End::kInputEnded},
      {"HTTP/2 preface", {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"}, "", End::kHttp2},
      {"broken HTTP/2 preface",
       {"PRI * HTTP/2.0\r\n\r\nXX\r\n\r\n"},
       automatic("HTTP/1.1 400 Bad Request"),
       End::kRefused},
  };
}

// The checks are EXPECT, so one failing entry does not hide those after it; the trace names the
// entry.
TEST(Http1CoreTest, ExchangesGoByTheTable) {
  for (const ExchangeCase& c : cases()) {
    SCOPED_TRACE(c.name);
    http1x::Outcome outcome = http1x::serve(c.reads, small_limits(), echo);
    EXPECT_EQ(outcome.broken, "");
    EXPECT_EQ(without_date(outcome.written), c.written);
    EXPECT_EQ(outcome.end, c.end);
  }
}

TEST(Http1CoreTest, AHeadSplitAnywhereParsesTheSame) {
  // The empty line before the first request must be passed over. The second request has a body, so
  // the cuts also fall inside a body and between two requests.
  const std::string sent =
      "\r\nGET /split?q=1 HTTP/1.1\r\nHost: h\r\nX-A: b c\r\n\r\n"
      "POST /s HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nxyz";
  const std::string expected = ok("HTTP/1.1", "GET /split?q=1") + ok("HTTP/1.1", "POST /s [xyz]");
  // Both parts hold at least one byte: the 99 bytes sent are cut after 1, 2 and so on up to 98.
  for (std::size_t cut = 1; cut < sent.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    http1x::Outcome outcome =
        http1x::serve({sent.substr(0, cut), sent.substr(cut)}, small_limits(), echo);
    EXPECT_EQ(outcome.broken, "");
    EXPECT_EQ(without_date(outcome.written), expected);
    // The sizes are asserted because the lines below index into both vectors.
    ASSERT_EQ(outcome.heads.size(), 2u);
    ASSERT_EQ(outcome.heads[0].headers.size(), 2u);
    EXPECT_EQ(outcome.heads[0].headers[1].name, "X-A");
    EXPECT_EQ(outcome.heads[0].headers[1].value, "b c");
  }
  // Byte by byte, each token is split at all its places at once, which a single cut cannot do.
  std::vector<std::string> bytes;
  for (char c : sent) bytes.emplace_back(1, c);
  EXPECT_EQ(without_date(http1x::serve(bytes, small_limits(), echo).written), expected);
}

// A head over the limit is refused as oversized whatever else is wrong with
// it, all of it in one read or byte by byte, first or after another request.
TEST(Http1CoreTest, AnOversizedHeadIs431HoweverItArrives) {
  // This field alone takes 100 bytes, more than the 96 allowed for a head. Even with two Host
  // fields there are just three fields, so the 431 comes from the size and not from the count.
  const std::string padding = "X-Long: " + std::string(90, 'x') + "\r\n";
  const std::string get_a = "GET /a HTTP/1.1\r\n" + kHost + "\r\n";
  // A missing Host in a small head gets 400, as the table above shows; here the size must win.
  // Byte by byte that means the refusal may not depend on how much of the head has come.
  const struct {
    const char* name;
    std::string before;  // served first
    std::string head;
  } heads[] = {
      {"no Host", "", "GET /a HTTP/1.1\r\n" + padding + "\r\n"},
      {"two Host fields", "", "GET /a HTTP/1.1\r\n" + kHost + kHost + padding + "\r\n"},
      {"no Host, after a request", get_a, "GET /b HTTP/1.1\r\n" + padding + "\r\n"},
  };
  const std::string refused = automatic("HTTP/1.1 431 Request Header Fields Too Large");
  for (const auto& c : heads) {
    SCOPED_TRACE(c.name);
    // The request served first keeps its normal answer, and the refusal follows it.
    const std::string expected = (c.before.empty() ? "" : ok("HTTP/1.1", "GET /a")) + refused;
    const std::string sent = c.before + c.head;
    http1x::Outcome whole = http1x::serve({sent}, small_limits(), echo);
    EXPECT_EQ(without_date(whole.written), expected);
    EXPECT_EQ(whole.end, End::kRefused);
    std::vector<std::string> bytes;
    for (char byte : sent) bytes.emplace_back(1, byte);
    http1x::Outcome byte_by_byte = http1x::serve(bytes, small_limits(), echo);
    EXPECT_EQ(without_date(byte_by_byte.written), expected);
    EXPECT_EQ(byte_by_byte.end, End::kRefused);
  }
}

// An idle connection holds no read buffer; one that has the next request's
// bytes keeps them.
TEST(Http1CoreTest, TheReadBufferIsHeldOnlyWhileInputWaitsInIt) {
  using Event = Http1Core::Event;
  Http1Core core(small_limits());
  EXPECT_FALSE(core.holds_input_buffer());
  // One whole request and the start of a second, cut in the middle of the name "Host".
  core.feed("GET /a HTTP/1.1\r\nHost: h\r\n\r\nGET /b HTTP/1.1\r\nHo");
  ASSERT_EQ(core.next(), Event::kHead);
  ASSERT_TRUE(core.message_complete());
  // Asking for the release while input waits must change nothing.
  core.release_input_buffer();
  ASSERT_TRUE(core.holds_input_buffer()) << "the next request's bytes were dropped";
  // These bytes complete "Ho" to "Host: h"; had the release dropped the earlier ones, no valid
  // head would come out.
  core.feed("st: h\r\n\r\n");
  ASSERT_EQ(core.next(), Event::kHead);
  EXPECT_EQ(core.head().target, "/b");
  ASSERT_TRUE(core.message_complete());
  // The second request used up all the input, so this time the buffer does go.
  core.release_input_buffer();
  EXPECT_FALSE(core.holds_input_buffer());
  EXPECT_EQ(core.unparsed(), "");
  // A new buffer for the next request, which parses as the first did.
  core.feed("GET /c HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_EQ(core.next(), Event::kHead);
  EXPECT_EQ(core.head().target, "/c");
}

TEST(Http1CoreTest, ABodyComesInThePiecesThatArrive) {
  Http1Core core(small_limits());
  using Event = Http1Core::Event;
  // The chunk announces 5 bytes and 3 of them come with the head.
  core.feed("POST /s HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel");
  ASSERT_EQ(core.opening(), Http1Core::Opening::kHttp1);
  ASSERT_EQ(core.next(), Event::kHead);
  EXPECT_EQ(core.head().method, "POST");
  EXPECT_FALSE(core.message_complete());
  ASSERT_EQ(core.start_body(64), Http1Core::BodyStart::kFollows);
  // One step per piece: what one read brought of each chunk.
  struct Step {
    // The first step feeds nothing, as its piece came in with the head.
    std::string_view read;  // fed before the step's events
    std::vector<std::string_view> pieces;
    Event last;
  };
  // Pieces are not joined across reads: "hello" comes as "hel" and "lo". Nor are chunks joined
  // within one read: "lo" and " world" stay apart. The second read stops inside the line of the
  // closing chunk, so the end is reported only after the third.
  const Step steps[] = {
      {"", {"hel"}, Event::kNeedInput},
      {"lo\r\n6\r\n world\r\n0\r", {"lo", " world"}, Event::kNeedInput},
      {"\n\r\nGET /a HTTP/1.1\r\n", {}, Event::kEnd},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(step.read));
    // The core must take the whole read, even the part that belongs to the next request.
    EXPECT_EQ(core.feed(step.read), step.read.size());
    for (std::string_view piece : step.pieces) {
      // Asserted, since body_piece is read on the strength of this event.
      ASSERT_EQ(core.next(), Event::kBody);
      EXPECT_EQ(core.body_piece(), piece);
    }
    EXPECT_EQ(core.next(), step.last);
  }
  EXPECT_TRUE(core.message_complete());
  // Asking for the body a second time is answered as such, even when it has been read to its end.
  EXPECT_EQ(core.start_body(64), Http1Core::BodyStart::kAlreadyAsked);
  // The next request waits, unparsed, until the caller asks for it.
  EXPECT_EQ(core.unparsed(), "GET /a HTTP/1.1\r\n");
  // The waiting request has its first line but no blank line yet, so asking for it yields no head.
  EXPECT_EQ(core.next(), Event::kNeedInput);
}

}  // namespace
}  // namespace http
