// HTTP/1.0 and HTTP/1.1 over llhttp.
//
// The parser is fed from one 8192-byte read buffer and pauses at two
// points of every request: when the head is complete (the request is
// dispatched then, before any body byte is looked at) and when the message
// is complete (so pipelined requests are answered one at a time, in order).
// The body is read only if the route asks for it; otherwise it is skipped
// after the response (see run()).
//
// The connection is a template on its socket type: the service's TCP
// sockets, and MemorySocket, which drives the same code without a network
// (memory_socket.h); serve_connection at the end picks one.

#include <llhttp.h>

#include <asio/cancellation_state.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cstring>
#include <exception>
#include <string_view>
#include <vector>
#include "hub/use_tuple.h"

#include "http/connection.h"
#include "http/response_framing.h"
#include "http/signal.h"

namespace hub {

namespace {

using asio::ip::tcp;

constexpr std::size_t kReadBufferBytes = 8192;
constexpr std::size_t kMaxTargetBytes = 65534;
constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// The status line and headers of a response; the body follows unless the
// request was HEAD. `http10` answers an HTTP/1.0 request in its own version.
std::string serialize_head(const Response& response, bool http10, bool announce_keep_alive) {
  std::string out = http10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(response.status);
  out += ' ';
  out += reason_phrase(response.status);
  out += "\r\n";
  const auto append = [&out](std::string_view name, std::string_view value) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  };
  for (const HeaderField& field : response.headers) append(field.name, field.value);
  if (announce_keep_alive) out += "connection: keep-alive\r\n";
  const FramingFields framing = framing_fields(response);
  append(FramingFields::kContentLength, framing.content_length);
  append(FramingFields::kDate, framing.date);
  out += "\r\n";
  return out;
}

// True once the calling coroutine has been asked to stop.
asio::awaitable<bool> cancelled() {
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

template <typename Socket>
class Http1Connection {
 public:
  Http1Connection(Socket socket, std::shared_ptr<const RequestHandler> handler,
                  ConnectionTable& connections, ClientIdentity client)
      : socket_(std::move(socket)),
        handler_(std::move(handler)),
        max_skipped_body_bytes_(handler_->max_body_bytes()),
        client_(std::move(client)),
        bodies_(&connections.bodies()),
        request_read_(socket_.get_executor()) {
    watch_ = connections.add(connection_owner(client_), socket_.get_executor(), [this] {
      asio::error_code ignored;
      socket_.close(ignored);
    });
    llhttp_settings_init(&settings_);
    settings_.on_message_begin = &Http1Connection::on_message_begin;
    settings_.on_url = &Http1Connection::on_url;
    settings_.on_version_complete = &Http1Connection::on_version_complete;
    settings_.on_header_field = &Http1Connection::on_header_field;
    settings_.on_header_field_complete = &Http1Connection::on_header_field_complete;
    settings_.on_header_value = &Http1Connection::on_header_value;
    settings_.on_header_value_complete = &Http1Connection::on_header_value_complete;
    settings_.on_headers_complete = &Http1Connection::on_headers_complete;
    settings_.on_body = &Http1Connection::on_body;
    settings_.on_message_complete = &Http1Connection::on_message_complete;
    llhttp_init(&parser_, HTTP_REQUEST, &settings_);
    parser_.data = this;
  }
  ~Http1Connection() {
    // A close asked for after this must not reach the gone socket.
    if (watch_) watch_->connection_gone();
  }
  Http1Connection(const Http1Connection&) = delete;
  Http1Connection& operator=(const Http1Connection&) = delete;

  asio::awaitable<void> run();

 private:
  enum class Event { kHeadersComplete, kMessageComplete, kFailed, kClosed };
  enum class Phase { kIdle, kHead, kBody };

  class Body : public BodySource {
   public:
    explicit Body(Http1Connection& connection) : connection_(connection) {}
    asio::awaitable<BodySource::Body> read_all(std::size_t limit) override {
      return connection_.read_body(limit);
    }

   private:
    Http1Connection& connection_;
  };

  static Http1Connection& self(llhttp_t* parser) {
    return *static_cast<Http1Connection*>(parser->data);
  }
  static int on_message_begin(llhttp_t* parser);
  static int on_url(llhttp_t* parser, const char* at, std::size_t length);
  static int on_version_complete(llhttp_t* parser);
  static int on_header_field(llhttp_t* parser, const char* at, std::size_t length);
  static int on_header_field_complete(llhttp_t* parser);
  static int on_header_value(llhttp_t* parser, const char* at, std::size_t length);
  static int on_header_value_complete(llhttp_t* parser);
  static int on_headers_complete(llhttp_t* parser);
  static int on_body(llhttp_t* parser, const char* at, std::size_t length);
  static int on_message_complete(llhttp_t* parser);

  enum class Opening { kHttp1, kHttp2, kBroken, kClosed };
  asio::awaitable<Opening> read_opening();
  asio::awaitable<Event> next_event();
  bool substitute_extension_method();
  asio::awaitable<BodySource::Body> read_body(std::size_t limit);
  template <typename Buffers>
  asio::awaitable<bool> write_buffers(const Buffers& buffers);
  asio::awaitable<bool> write(const std::string& bytes);
  asio::awaitable<bool> write_response(const std::string& head, const Response& response);
  asio::awaitable<void> write_automatic_response(int status);
  asio::awaitable<Response> respond(Body& body);
  asio::awaitable<Response> respond_while_present(Body& body);
  asio::awaitable<void> watch_peer();

  Socket socket_;
  std::shared_ptr<const RequestHandler> handler_;
  // A body the handler did not read is read and dropped, up to the size of
  // the largest body it would have read; past that the connection closes.
  const std::size_t max_skipped_body_bytes_;
  ClientIdentity client_;  // who asks, for every request on the connection
  BodyBudget* bodies_;     // the table's: what bodies being received hold
  llhttp_settings_t settings_;
  llhttp_t parser_;

  // Closes the connection when it idles or stalls; null when the service
  // had no room for it.
  std::shared_ptr<ConnectionWatch> watch_;

  char buffer_[kReadBufferBytes];
  std::size_t begin_ = 0;  // unparsed bytes are buffer_[begin_, end_)
  std::size_t end_ = 0;
  std::uint64_t parsed_total_ = 0;      // bytes the parser has consumed so far
  std::uint64_t head_start_ = 0;        // parsed_total_ where the current head began
  const char* chunk_start_ = nullptr;   // the bytes being fed to the parser now
  std::uint64_t chunk_base_total_ = 0;  // parsed_total_ at chunk_start_

  // The request being parsed.
  Phase phase_ = Phase::kIdle;
  Event pause_event_ = Event::kHeadersComplete;
  bool paused_ = false;
  int failure_status_ = 0;  // set by a callback that refused the head
  bool http10_ = false;     // the request line says HTTP/1.0 (so far as it was read)
  bool target_seen_ = false;
  bool target_too_long_ = false;  // answered with 414 once the version is known
  RequestHead head_;
  std::string extension_method_;  // a method the parser does not know
  std::string field_;
  std::string value_;
  std::size_t field_count_ = 0;
  bool message_complete_ = false;

  // Where body bytes go while a route reads the body; null discards them.
  std::string* body_sink_ = nullptr;
  BodyBudget::Hold* body_hold_ = nullptr;  // what body_sink_'s bytes count against
  std::size_t body_limit_ = 0;
  bool body_too_large_ = false;
  BodyBudget::Verdict body_room_ = BodyBudget::Verdict::kTaken;  // refused: no room for more
  bool continue_sent_ = false;
  bool body_requested_ = false;
  std::size_t skipped_body_bytes_ = 0;

  // Wakes watch_peer once a route has read the request to its end.
  Signal request_read_;
  bool peer_gone_ = false;  // watch_peer read the end of the input
};

template <typename Socket>
int Http1Connection<Socket>::on_message_begin(llhttp_t* parser) {
  Http1Connection& c = self(parser);
  c.phase_ = Phase::kHead;
  c.http10_ = false;
  c.target_seen_ = false;
  c.target_too_long_ = false;
  c.head_ = RequestHead{};
  c.field_.clear();
  c.value_.clear();
  c.field_count_ = 0;
  c.message_complete_ = false;
  c.body_sink_ = nullptr;
  c.body_too_large_ = false;
  c.continue_sent_ = false;
  c.body_requested_ = false;
  c.skipped_body_bytes_ = 0;
  return HPE_OK;
}

template <typename Socket>
int Http1Connection<Socket>::on_url(llhttp_t* parser, const char* at, std::size_t length) {
  Http1Connection& c = self(parser);
  if (!c.target_seen_) {
    c.target_seen_ = true;
    // The head began with the method and one space before the target.
    std::uint64_t method_bytes =
        std::string_view(llhttp_method_name(static_cast<llhttp_method_t>(parser->method))).size() +
        1;
    std::uint64_t target_start =
        c.chunk_base_total_ + static_cast<std::uint64_t>(at - c.chunk_start_);
    c.head_start_ = target_start > method_bytes ? target_start - method_bytes : 0;
  }
  // An over-long target is refused once the version that follows is known,
  // so that the refusal can be in that version; the head limit still holds.
  if (c.target_too_long_ || c.head_.target.size() + length > kMaxTargetBytes) {
    c.target_too_long_ = true;
    c.head_.target.clear();
    return HPE_OK;
  }
  c.head_.target.append(at, length);
  return HPE_OK;
}

template <typename Socket>
int Http1Connection<Socket>::on_version_complete(llhttp_t* parser) {
  Http1Connection& c = self(parser);
  // The parser takes any digit.digit; only HTTP/1.0 and HTTP/1.1 are served.
  if (parser->http_major != 1 || parser->http_minor > 1) {
    c.failure_status_ = 400;
    return HPE_USER;
  }
  c.http10_ = parser->http_minor == 0;
  if (c.target_too_long_) {
    c.failure_status_ = 414;
    return HPE_USER;
  }
  return HPE_OK;
}

template <typename Socket>
int Http1Connection<Socket>::on_header_field(llhttp_t* parser, const char* at, std::size_t length) {
  self(parser).field_.append(at, length);
  return HPE_OK;
}

template <typename Socket>
int Http1Connection<Socket>::on_header_field_complete(llhttp_t* parser) {
  Http1Connection& c = self(parser);
  if (++c.field_count_ > kMaxHeaderFields) {
    c.failure_status_ = 431;
    return HPE_USER;
  }
  return HPE_OK;
}

template <typename Socket>
int Http1Connection<Socket>::on_header_value(llhttp_t* parser, const char* at, std::size_t length) {
  self(parser).value_.append(at, length);
  return HPE_OK;
}

template <typename Socket>
int Http1Connection<Socket>::on_header_value_complete(llhttp_t* parser) {
  Http1Connection& c = self(parser);
  c.head_.headers.push_back({std::move(c.field_), std::move(c.value_)});
  c.field_.clear();
  c.value_.clear();
  return HPE_OK;
}

template <typename Socket>
int Http1Connection<Socket>::on_headers_complete(llhttp_t* parser) {
  Http1Connection& c = self(parser);
  c.head_.method = c.extension_method_.empty()
                       ? llhttp_method_name(static_cast<llhttp_method_t>(parser->method))
                       : std::move(c.extension_method_);
  c.extension_method_.clear();
  // Which host a request is for must not be in doubt: one Host field in
  // HTTP/1.1, at most one in HTTP/1.0, or the request is malformed.
  std::size_t hosts = 0;
  for (const HeaderField& field : c.head_.headers) hosts += iequals_ascii(field.name, "host");
  if (hosts > 1 || (hosts == 0 && !c.http10_)) {
    c.failure_status_ = 400;
    return HPE_USER;
  }
  // This server never switches protocols on request: an Upgrade or CONNECT
  // request is an ordinary request whose body, if any, follows as usual.
  parser->upgrade = 0;
  bool has_body = (parser->flags & F_CHUNKED) != 0 ||
                  ((parser->flags & F_CONTENT_LENGTH) != 0 && parser->content_length > 0);
  // Without a body the message is complete now; its end needs no pause of
  // its own.
  c.message_complete_ = !has_body;
  c.phase_ = Phase::kBody;
  c.paused_ = true;
  c.pause_event_ = Event::kHeadersComplete;
  return HPE_PAUSED;
}

template <typename Socket>
int Http1Connection<Socket>::on_body(llhttp_t* parser, const char* at, std::size_t length) {
  Http1Connection& c = self(parser);
  if (c.body_sink_ == nullptr) {
    // Skipped: dropped, within a bound.
    c.skipped_body_bytes_ += length;
    return c.skipped_body_bytes_ > c.max_skipped_body_bytes_ ? HPE_USER : HPE_OK;
  }
  if (c.body_sink_->size() + length > c.body_limit_) {
    c.body_too_large_ = true;
    return HPE_USER;
  }
  c.body_room_ = c.body_hold_->take(length);
  if (c.body_room_ != BodyBudget::Verdict::kTaken) return HPE_USER;
  c.body_sink_->append(at, length);
  return HPE_OK;
}

template <typename Socket>
int Http1Connection<Socket>::on_message_complete(llhttp_t* parser) {
  Http1Connection& c = self(parser);
  c.phase_ = Phase::kIdle;
  if (c.message_complete_) return HPE_OK;
  c.message_complete_ = true;
  c.paused_ = true;
  c.pause_event_ = Event::kMessageComplete;
  return HPE_PAUSED;
}

template <typename Socket>
template <typename Buffers>
asio::awaitable<bool> Http1Connection<Socket>::write_buffers(const Buffers& buffers) {
  const ConnectionWatch::State was = watch_->state();
  watch_->writing();
  auto [error, written] = co_await asio::async_write(socket_, buffers, use_tuple);
  if (was == ConnectionWatch::State::kBusy) watch_->busy();
  (void)written;
  co_return !error;
}

template <typename Socket>
asio::awaitable<bool> Http1Connection<Socket>::write(const std::string& bytes) {
  co_return co_await write_buffers(asio::buffer(bytes));
}

// The head, then the body: a shared body is sent from its own pieces,
// never copied into the connection.
template <typename Socket>
asio::awaitable<bool> Http1Connection<Socket>::write_response(const std::string& head,
                                                              const Response& response) {
  if (!response.shared_body) co_return co_await write(head + response.body);
  std::vector<asio::const_buffer> buffers;
  buffers.reserve(response.shared_body->pieces().size() + 1);
  buffers.push_back(asio::buffer(head));
  for (std::string_view piece : response.shared_body->pieces()) {
    buffers.push_back(asio::buffer(piece.data(), piece.size()));
  }
  co_return co_await write_buffers(buffers);
}

template <typename Socket>
asio::awaitable<void> Http1Connection<Socket>::write_automatic_response(int status) {
  Response response;
  response.status = status;
  co_await write(serialize_head(response, http10_, false));
}

// Reads until the buffer can tell whether the connection opened with the
// whole HTTP/2 preface. Its first line, "PRI * HTTP/2.0", is no HTTP/1
// request line: once that line is in, the rest of the preface must be too.
template <typename Socket>
auto Http1Connection<Socket>::read_opening() -> asio::awaitable<Opening> {
  constexpr std::size_t kPrefaceLineBytes = 16;  // "PRI * HTTP/2.0\r\n"
  for (;;) {
    std::string_view received(buffer_, end_);
    std::size_t compared = std::min(received.size(), kHttp2Preface.size());
    if (received.substr(0, compared) != kHttp2Preface.substr(0, compared))
      co_return Opening::kHttp1;
    if (compared == kHttp2Preface.size()) co_return Opening::kHttp2;
    if (compared >= kPrefaceLineBytes) co_return Opening::kBroken;
    auto [error, read] = co_await socket_.async_read_some(
        asio::buffer(buffer_ + end_, sizeof buffer_ - end_), use_tuple);
    // The end of the input, or an error, is final: reading the socket again
    // would wait for an event that never comes, and the connection would
    // never be released.
    if (error || read == 0) co_return Opening::kClosed;
    if (end_ == 0) watch_->head();
    end_ += read;
  }
}

// llhttp knows a fixed list of methods, while any token is a method in
// HTTP. A request with another method is well formed (no route serves it,
// so it gets 405), not malformed: its method is remembered and the parser is
// shown "GET" in its place. Called after a parse error; true when the
// request is ready to be parsed again.
template <typename Socket>
bool Http1Connection<Socket>::substitute_extension_method() {
  if (llhttp_get_errno(&parser_) != HPE_INVALID_METHOD || !extension_method_.empty()) return false;
  std::size_t at = begin_;
  while (at < end_ && (buffer_[at] == '\r' || buffer_[at] == '\n')) ++at;
  std::size_t space = at;
  while (space < end_ && is_token_char(buffer_[space])) ++space;
  if (space == at || space >= end_ || buffer_[space] != ' ') return false;
  extension_method_.assign(buffer_ + at, space - at);
  constexpr std::string_view kStandIn = "GET";
  if (space - at < kStandIn.size()) {
    std::size_t grow = kStandIn.size() - (space - at);
    if (end_ + grow > sizeof buffer_) {
      extension_method_.clear();
      return false;
    }
    std::memmove(buffer_ + space + grow, buffer_ + space, end_ - space);
    end_ += grow;
    space += grow;
  }
  begin_ = space - kStandIn.size();
  std::memcpy(buffer_ + begin_, kStandIn.data(), kStandIn.size());
  llhttp_reset(&parser_);
  return true;
}

template <typename Socket>
auto Http1Connection<Socket>::next_event() -> asio::awaitable<Event> {
  for (;;) {
    if (begin_ < end_) {
      const char* start = buffer_ + begin_;
      std::size_t available = end_ - begin_;
      chunk_start_ = start;
      chunk_base_total_ = parsed_total_;
      llhttp_errno_t status = llhttp_execute(&parser_, start, available);
      std::size_t consumed = available;
      if (status == HPE_PAUSED) {
        consumed = static_cast<std::size_t>(llhttp_get_error_pos(&parser_) - start);
        llhttp_resume(&parser_);
      } else if (status != HPE_OK) {
        if (substitute_extension_method()) continue;
        if (phase_ == Phase::kHead && failure_status_ == 0) failure_status_ = 400;
        co_return Event::kFailed;
      }
      begin_ += consumed;
      parsed_total_ += consumed;
      bool head_done = paused_ && pause_event_ == Event::kHeadersComplete;
      if ((phase_ == Phase::kHead || head_done) && parsed_total_ - head_start_ > kMaxHeadBytes) {
        failure_status_ = target_too_long_ ? 414 : 431;
        co_return Event::kFailed;
      }
      if (paused_) {
        paused_ = false;
        co_return pause_event_;
      }
      continue;
    }
    begin_ = end_ = 0;
    auto [error, read] = co_await socket_.async_read_some(asio::buffer(buffer_), use_tuple);
    if (error || read == 0) co_return Event::kClosed;
    end_ = read;
    // The first byte of a request starts its head's clock; each part of a
    // body that a reader waits for winds the stall clock back.
    if (watch_->state() == ConnectionWatch::State::kIdle) watch_->head();
    if (watch_->state() == ConnectionWatch::State::kBody) watch_->body();
  }
}

template <typename Socket>
asio::awaitable<BodySource::Body> Http1Connection<Socket>::read_body(std::size_t limit) {
  BodySource::Body body;
  if (body_requested_) {
    body.outcome = BodySource::Outcome::kFailed;
    body.failure = "error reading a body from connection: body already read";
    co_return body;
  }
  body_requested_ = true;
  if (message_complete_) co_return body;
  // A declared length over the limit is refused before a single byte is read.
  if ((parser_.flags & F_CONTENT_LENGTH) != 0 && parser_.content_length > limit) {
    body.outcome = BodySource::Outcome::kTooLarge;
    co_return body;
  }
  const std::string* expect = head_.find_header("expect");
  if (expect != nullptr && iequals_ascii(*expect, "100-continue") && parser_.http_major == 1 &&
      parser_.http_minor == 1) {
    continue_sent_ = true;
    co_await write("HTTP/1.1 100 Continue\r\n\r\n");
  }
  body_room_ = BodyBudget::Verdict::kTaken;
  body.held = bodies_->hold(connection_owner(client_));
  body_sink_ = &body.bytes;
  body_hold_ = &body.held;
  body_limit_ = limit;
  watch_->body();
  Event event = co_await next_event();
  watch_->busy();
  body_sink_ = nullptr;
  body_hold_ = nullptr;
  request_read_.notify();
  if (event == Event::kMessageComplete) co_return body;
  body.bytes.clear();
  body.bytes.shrink_to_fit();
  body.held.release();
  if (body_too_large_) {
    body.outcome = BodySource::Outcome::kTooLarge;
  } else if (body_room_ != BodyBudget::Verdict::kTaken) {
    body.outcome = body_room_ == BodyBudget::Verdict::kAccountFull
                       ? BodySource::Outcome::kAccountBusy
                       : BodySource::Outcome::kServiceBusy;
  } else if (event == Event::kClosed) {
    body.outcome = BodySource::Outcome::kFailed;
    body.failure =
        "error reading a body from connection: end of file before message length reached";
  } else {
    body.outcome = BodySource::Outcome::kFailed;
    body.failure =
        std::string("error reading a body from connection: ") + llhttp_get_error_reason(&parser_);
  }
  co_return body;
}

template <typename Socket>
asio::awaitable<Response> Http1Connection<Socket>::respond(Body& body) {
  // Asked to stop only when the client has gone: the route ends its work
  // where it can, and what it answers is dropped.
  co_await asio::this_coro::throw_if_cancelled(false);
  co_return co_await handler_->respond(head_, body, client_);
}

// Serves the request while watch_peer looks out for the client's leaving;
// when it leaves first, the route is cancelled (a start stops waiting for
// its turn, or hashing, at once) and peer_gone_ is set.
template <typename Socket>
asio::awaitable<Response> Http1Connection<Socket>::respond_while_present(Body& body) {
  auto executor = co_await asio::this_coro::executor;
  auto [order, respond_failure, response, watch_failure] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, respond(body), asio::experimental::deferred),
          asio::co_spawn(executor, watch_peer(), asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)order;
  (void)watch_failure;
  if (respond_failure) std::rethrow_exception(respond_failure);
  co_return std::move(response);
}

// While a route works the connection still reads, so that it notices its
// client leaving: whatever arrives meanwhile (the next pipelined request)
// is kept in the read buffer for the parser, and the end of the input means
// the client is gone. Reading waits until the route has read the request
// to its end (the route reads the body itself), and stops when the buffer
// is full. Ends when cancelled, or when the client is gone.
template <typename Socket>
asio::awaitable<void> Http1Connection<Socket>::watch_peer() {
  co_await asio::this_coro::throw_if_cancelled(false);
  // (No co_await inside a condition: GCC 12 mis-handles some of those.)
  while (!message_complete_) {
    const bool stop = co_await cancelled();
    if (stop) co_return;
    co_await request_read_.wait();
  }
  for (;;) {
    const bool stop = co_await cancelled();
    if (stop) co_return;
    if (begin_ == end_) begin_ = end_ = 0;
    if (end_ == sizeof buffer_) {
      // Full: the parser makes room once the route is done.
      co_await request_read_.wait();
      continue;
    }
    auto [error, read] = co_await socket_.async_read_some(
        asio::buffer(buffer_ + end_, sizeof buffer_ - end_), use_tuple);
    end_ += read;
    if (read > 0) continue;
    const bool route_done = co_await cancelled();
    if (route_done) co_return;
    peer_gone_ = true;  // the end of the input, an error, or the socket closed
    co_return;
  }
}

template <typename Socket>
asio::awaitable<void> Http1Connection<Socket>::run() {
  // No place this client's account may take, and none of its own idle
  // connections to give up for one: turned away.
  if (!watch_) co_return;
  watch_->idle();
  Opening opening = co_await read_opening();
  if (opening == Opening::kClosed) co_return;
  if (opening == Opening::kBroken) {
    co_await write_automatic_response(400);
    co_return;
  }
  if (opening == Opening::kHttp2) {
    std::string received(buffer_, end_);
    co_await serve_http2(std::move(socket_), std::move(handler_), std::move(received),
                         std::move(watch_), std::move(client_));
    co_return;
  }

  for (;;) {
    Event event = co_await next_event();
    if (event == Event::kClosed) co_return;
    if (event == Event::kFailed) {
      if (failure_status_ != 0) co_await write_automatic_response(failure_status_);
      co_return;
    }
    if (event != Event::kHeadersComplete) co_return;  // cannot happen: bodies end after heads

    // A handler at work is never cut short, however long it takes.
    watch_->busy();
    bool keep_alive = llhttp_should_keep_alive(&parser_) != 0;
    bool head_request = head_.method == "HEAD";

    Body body(*this);
    Response response = co_await respond_while_present(body);
    if (peer_gone_) co_return;  // nobody is left to answer

    bool body_pending = !message_complete_;
    bool body_broken = body_requested_ && body_pending;  // failed or too large: framing is lost
    // An unread body is skipped after the response, when it is not too
    // large to bother with. A client still waiting for "100 Continue" gets
    // a final response without it and a connection that stays open, which
    // tells it that the server reads and drops the body: it sends the body
    // or closes. That holds only when the body's length is known; a chunked
    // one the client gave up would leave no telling where its next request
    // begins, so the connection closes.
    bool length_known = (parser_.flags & F_CONTENT_LENGTH) != 0;
    bool awaiting_continue =
        body_pending && !continue_sent_ && head_.find_header("expect") != nullptr;
    bool skippable =
        !body_pending ||
        (length_known ? parser_.content_length <= max_skipped_body_bytes_ : !awaiting_continue);
    bool reuse = keep_alive && !response.close_connection && !body_broken && skippable;

    const std::string out = serialize_head(response, http10_, http10_ && reuse);
    bool written = false;
    if (head_request) {
      written = co_await write(out);
    } else {
      written = co_await write_response(out, response);
    }
    if (!written || !reuse) break;

    // Skip the body no route read, then go on with the next request.
    if (!message_complete_) watch_->body();
    while (!message_complete_) {
      Event skipped = co_await next_event();
      if (skipped != Event::kMessageComplete) co_return;
    }
    // The end of a request starts the next one's clock when its bytes are
    // already here; otherwise the connection idles.
    if (begin_ < end_) {
      watch_->head();
    } else {
      watch_->idle();
    }
  }
  asio::error_code ignored;
  socket_.shutdown(asio::socket_base::shutdown_both, ignored);
}

template <typename Socket>
asio::awaitable<void> serve(Socket socket, std::shared_ptr<const RequestHandler> handler,
                            std::shared_ptr<ConnectionTable> connections, ClientIdentity client) {
  auto connection = std::make_unique<Http1Connection<Socket>>(std::move(socket), std::move(handler),
                                                              *connections, std::move(client));
  co_await connection->run();
}

}  // namespace

asio::awaitable<void> serve_connection(tcp::socket socket,
                                       std::shared_ptr<const RequestHandler> handler,
                                       std::shared_ptr<ConnectionTable> connections,
                                       ClientIdentity client) {
  return serve(std::move(socket), std::move(handler), std::move(connections), std::move(client));
}

asio::awaitable<void> serve_connection(MemorySocket socket,
                                       std::shared_ptr<const RequestHandler> handler,
                                       std::shared_ptr<ConnectionTable> connections,
                                       ClientIdentity client) {
  return serve(std::move(socket), std::move(handler), std::move(connections), std::move(client));
}

}  // namespace hub
