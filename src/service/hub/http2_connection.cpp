// HTTP/2 by prior knowledge, over nghttp2.
//
// nghttp2 does the framing, HPACK and flow control; this file only turns its
// callbacks into requests and responses. Three kinds of coroutine share the
// connection, all on the connection's serialising executor so the session
// is never used from two threads at once:
//   - the reader feeds received bytes to the session;
//   - the writer sends whatever the session has queued, then sleeps until
//     woken;
//   - one task per request stream dispatches it and submits its response.
// Every stream is dispatched as soon as its head is complete, so streams
// are served concurrently, and a "start" stream waits for its body there.

#include <nghttp2/nghttp2.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <map>
#include <memory>
#include "service/hub/use_tuple.h"

#include "service/hub/connection.h"
#include "service/hub/http_date.h"

namespace hub {

namespace {

using asio::ip::tcp;

constexpr std::int32_t kInitialWindowSize = 1048576;
constexpr std::int32_t kConnectionWindowSize = 1048576;
constexpr std::uint32_t kMaxFrameSize = 16384;
constexpr std::uint32_t kMaxHeaderListSize = 16777216;
// Streams the server may reset for a client's protocol errors before it
// gives up on the connection.
constexpr std::uint32_t kMaxLocalErrorResets = 1024;

// A wake-up signal for one waiting coroutine on the same executor: a timer
// that never expires on its own and is cancelled to wake the waiter.
class Signal {
 public:
  explicit Signal(const asio::any_io_executor& executor) : timer_(executor) {
    timer_.expires_at(asio::steady_timer::time_point::max());
  }
  asio::awaitable<void> wait() {
    co_await timer_.async_wait(use_tuple);
    timer_.expires_at(asio::steady_timer::time_point::max());
  }
  void notify() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

struct Stream {
  explicit Stream(const asio::any_io_executor& executor) : body_changed(executor) {}

  RequestHead head;
  bool dispatched = false;
  bool end_of_request = false;  // the client has sent END_STREAM
  bool closed = false;          // nghttp2 has closed the stream
  bool collecting = false;      // a route is reading the body
  bool too_large = false;
  std::size_t limit = 0;
  std::string body;
  Signal body_changed;

  std::string response_body;
  std::size_t response_sent = 0;
};

class Http2Connection : public std::enable_shared_from_this<Http2Connection> {
 public:
  Http2Connection(tcp::socket socket, std::shared_ptr<const RouteTable> routes)
      : socket_(std::move(socket)),
        routes_(std::move(routes)),
        writer_wake_(socket_.get_executor()) {}
  ~Http2Connection() {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  asio::awaitable<void> run(std::string received);

 private:
  class Body : public BodySource {
   public:
    Body(std::shared_ptr<Http2Connection> connection, std::shared_ptr<Stream> stream)
        : connection_(std::move(connection)), stream_(std::move(stream)) {}
    asio::awaitable<BodySource::Body> read_all(std::size_t limit) override;

   private:
    std::shared_ptr<Http2Connection> connection_;
    std::shared_ptr<Stream> stream_;
  };

  static Http2Connection& self(void* user_data) {
    return *static_cast<Http2Connection*>(user_data);
  }
  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data);
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t name_length, const std::uint8_t* value, std::size_t value_length,
                       std::uint8_t flags, void* user_data);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data);
  static int on_data_chunk_recv(nghttp2_session*, std::uint8_t flags, std::int32_t stream_id,
                                const std::uint8_t* data, std::size_t length, void* user_data);
  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code,
                             void* user_data);
  static int before_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user_data);
  static ssize_t read_response(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buffer,
                               std::size_t length, std::uint32_t* data_flags,
                               nghttp2_data_source* source, void* user_data);

  bool start_session();
  std::shared_ptr<Stream> find_stream(std::int32_t stream_id);
  asio::awaitable<void> read_loop(std::string received);
  asio::awaitable<void> write_loop();
  static asio::awaitable<void> write_then_close(std::shared_ptr<Http2Connection> self);
  static asio::awaitable<void> serve_stream(std::shared_ptr<Http2Connection> self,
                                            std::int32_t stream_id, std::shared_ptr<Stream> stream);
  void submit_response(std::int32_t stream_id, Stream& stream, Response response);
  void shut_down();

  tcp::socket socket_;
  std::shared_ptr<const RouteTable> routes_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::shared_ptr<Stream>> streams_;
  Signal writer_wake_;
  std::uint32_t local_resets_ = 0;  // RST_STREAM frames this server sent
  bool terminating_ = false;
  bool reading_done_ = false;  // the client closed, or sent what ends the session
  bool done_ = false;
};

int Http2Connection::on_begin_headers(nghttp2_session*, const nghttp2_frame* frame,
                                      void* user_data) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  Http2Connection& c = self(user_data);
  c.streams_[frame->hd.stream_id] = std::make_shared<Stream>(c.socket_.get_executor());
  return 0;
}

int Http2Connection::on_header(nghttp2_session*, const nghttp2_frame* frame,
                               const std::uint8_t* name, std::size_t name_length,
                               const std::uint8_t* value, std::size_t value_length, std::uint8_t,
                               void* user_data) {
  std::shared_ptr<Stream> stream = self(user_data).find_stream(frame->hd.stream_id);
  if (!stream || stream->dispatched) return 0;  // trailers carry nothing a route reads
  std::string_view key(reinterpret_cast<const char*>(name), name_length);
  std::string text(reinterpret_cast<const char*>(value), value_length);
  if (key == ":method") {
    stream->head.method = std::move(text);
  } else if (key == ":path") {
    stream->head.target = std::move(text);
  } else if (key == ":authority") {
    stream->head.authority = std::move(text);
  } else if (!key.empty() && key.front() != ':') {
    stream->head.headers.push_back({std::string(key), std::move(text)});
  }
  return 0;
}

int Http2Connection::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  Http2Connection& c = self(user_data);
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  std::shared_ptr<Stream> stream = c.find_stream(frame->hd.stream_id);
  if (!stream) return 0;
  if (frame->hd.type == NGHTTP2_HEADERS && !stream->dispatched) {
    stream->dispatched = true;
    if (!stream->head.authority) {
      if (const std::string* host = stream->head.find_header("host"))
        stream->head.authority = *host;
    }
    asio::co_spawn(c.socket_.get_executor(),
                   serve_stream(c.shared_from_this(), frame->hd.stream_id, stream), asio::detached);
  }
  if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
    stream->end_of_request = true;
    stream->body_changed.notify();
  }
  return 0;
}

int Http2Connection::on_data_chunk_recv(nghttp2_session*, std::uint8_t, std::int32_t stream_id,
                                        const std::uint8_t* data, std::size_t length,
                                        void* user_data) {
  std::shared_ptr<Stream> stream = self(user_data).find_stream(stream_id);
  if (!stream || stream->too_large) return 0;
  // Bodies are kept only up to the limit; until a route asks for the body
  // the limit is not known, so the largest one any route takes applies.
  std::size_t limit = stream->collecting ? stream->limit : kMaxStartBodyBytes;
  if (stream->body.size() + length > limit) {
    stream->too_large = true;
    stream->body.clear();
    stream->body.shrink_to_fit();
    stream->body_changed.notify();
    return 0;
  }
  stream->body.append(reinterpret_cast<const char*>(data), length);
  return 0;
}

int Http2Connection::on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t,
                                     void* user_data) {
  Http2Connection& c = self(user_data);
  auto found = c.streams_.find(stream_id);
  if (found == c.streams_.end()) return 0;
  found->second->closed = true;
  found->second->body_changed.notify();
  c.streams_.erase(found);
  return 0;
}

int Http2Connection::before_frame_send(nghttp2_session*, const nghttp2_frame* frame,
                                       void* user_data) {
  // The server itself never cancels a stream: every RST_STREAM it sends
  // answers a protocol error of the client. Past the limit the connection
  // goes instead (write_loop sends GOAWAY).
  if (frame->hd.type != NGHTTP2_RST_STREAM) return 0;
  Http2Connection& c = self(user_data);
  if (c.local_resets_ >= kMaxLocalErrorResets) return NGHTTP2_ERR_CANCEL;
  ++c.local_resets_;
  return 0;
}

ssize_t Http2Connection::read_response(nghttp2_session*, std::int32_t, std::uint8_t* buffer,
                                       std::size_t length, std::uint32_t* data_flags,
                                       nghttp2_data_source* source, void*) {
  Stream& stream = *static_cast<Stream*>(source->ptr);
  std::size_t left = stream.response_body.size() - stream.response_sent;
  std::size_t count = std::min(left, length);
  std::copy_n(stream.response_body.data() + stream.response_sent, count, buffer);
  stream.response_sent += count;
  if (stream.response_sent == stream.response_body.size()) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(count);
}

std::shared_ptr<Stream> Http2Connection::find_stream(std::int32_t stream_id) {
  auto found = streams_.find(stream_id);
  return found == streams_.end() ? nullptr : found->second;
}

bool Http2Connection::start_session() {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk_recv);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
  nghttp2_session_callbacks_set_before_frame_send_callback(callbacks, before_frame_send);
  // nghttp2 keeps closed streams for the priority tree, as many as the
  // concurrent-stream limit; with no limit announced that would be every
  // stream the connection ever carried. Priorities mean nothing here.
  nghttp2_option* options = nullptr;
  if (nghttp2_option_new(&options) != 0) {
    nghttp2_session_callbacks_del(callbacks);
    return false;
  }
  nghttp2_option_set_no_closed_streams(options, 1);
  int created = nghttp2_session_server_new2(&session_, callbacks, this, options);
  nghttp2_option_del(options);
  nghttp2_session_callbacks_del(callbacks);
  if (created != 0) return false;

  // No SETTINGS_MAX_CONCURRENT_STREAMS: the server announces no limit.
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kInitialWindowSize},
      {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, kMaxFrameSize},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMaxHeaderListSize},
  };
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) {
    return false;
  }
  return nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                               kConnectionWindowSize) == 0;
}

asio::awaitable<BodySource::Body> Http2Connection::Body::read_all(std::size_t limit) {
  BodySource::Body result;
  Stream& stream = *stream_;
  stream.collecting = true;
  stream.limit = limit;
  if (stream.body.size() > limit) stream.too_large = true;
  while (!stream.end_of_request && !stream.too_large && !stream.closed) {
    co_await stream.body_changed.wait();
  }
  if (stream.too_large) {
    result.outcome = BodySource::Outcome::kTooLarge;
  } else if (!stream.end_of_request) {
    result.outcome = BodySource::Outcome::kFailed;
    result.failure = "error reading a body from connection: stream closed before the body ended";
  } else {
    result.bytes = std::move(stream.body);
  }
  co_return result;
}

void Http2Connection::submit_response(std::int32_t stream_id, Stream& stream, Response response) {
  std::string status = std::to_string(response.status);
  std::string length = std::to_string(response.body.size());
  std::vector<nghttp2_nv> fields;
  auto add = [&fields](const std::string& name, const std::string& value) {
    fields.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                      value.size(), NGHTTP2_NV_FLAG_NONE});
  };
  static const std::string kStatus = ":status";
  static const std::string kContentLength = "content-length";
  static const std::string kDate = "date";
  add(kStatus, status);
  bool has_date = false;
  for (const HeaderField& field : response.headers) {
    has_date = has_date || field.name == "date";
    add(field.name, field.value);
  }
  add(kContentLength, length);
  std::string date = has_date ? std::string() : current_http_date();
  if (!has_date) add(kDate, date);

  bool send_body = stream.head.method != "HEAD" && !response.body.empty();
  stream.response_body = std::move(response.body);
  nghttp2_data_provider provider{};
  provider.source.ptr = &stream;
  provider.read_callback = read_response;
  // nghttp2 copies the header fields; the body is read from the stream,
  // which stays alive until the stream closes.
  nghttp2_submit_response(session_, stream_id, fields.data(), fields.size(),
                          send_body ? &provider : nullptr);
}

asio::awaitable<void> Http2Connection::serve_stream(std::shared_ptr<Http2Connection> self,
                                                    std::int32_t stream_id,
                                                    std::shared_ptr<Stream> stream) {
  Body body(self, stream);
  Response response = co_await respond_to(*self->routes_, stream->head, body);
  if (self->done_ || stream->closed) co_return;
  self->submit_response(stream_id, *stream, std::move(response));
  // The response body is read from `stream` by nghttp2 until the stream
  // closes; the streams_ map keeps it alive that long.
  self->writer_wake_.notify();
}

asio::awaitable<void> Http2Connection::read_loop(std::string received) {
  std::string buffer = std::move(received);
  for (;;) {
    ssize_t consumed = nghttp2_session_mem_recv(
        session_, reinterpret_cast<const std::uint8_t*>(buffer.data()), buffer.size());
    writer_wake_.notify();
    if (consumed < 0 || done_) co_return;
    buffer.resize(16384);
    auto [error, read] = co_await socket_.async_read_some(asio::buffer(buffer), use_tuple);
    if (error || read == 0 || done_) co_return;
    buffer.resize(read);
  }
}

asio::awaitable<void> Http2Connection::write_loop() {
  std::string out;
  for (;;) {
    out.clear();
    for (;;) {
      const std::uint8_t* data = nullptr;
      ssize_t length = nghttp2_session_mem_send(session_, &data);
      if (length < 0) co_return;
      if (length == 0 && local_resets_ >= kMaxLocalErrorResets && !terminating_) {
        // A client this broken is not worth the work: GOAWAY, then close.
        terminating_ = true;
        nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
        continue;
      }
      if (length == 0) break;
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
    }

    if (!out.empty()) {
      auto [error, written] = co_await asio::async_write(socket_, asio::buffer(out), use_tuple);
      (void)written;
      if (error) co_return;
      continue;  // sending may have opened windows for more
    }
    if (done_ || reading_done_ ||
        (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0)) {
      co_return;
    }
    co_await writer_wake_.wait();
  }
}

asio::awaitable<void> Http2Connection::write_then_close(std::shared_ptr<Http2Connection> self) {
  co_await self->write_loop();
  self->shut_down();
}

void Http2Connection::shut_down() {
  if (done_) return;
  done_ = true;
  asio::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  writer_wake_.notify();
  for (auto& [id, stream] : streams_) {
    stream->closed = true;
    stream->body_changed.notify();
  }
}

asio::awaitable<void> Http2Connection::run(std::string received) {
  if (!start_session()) co_return;
  auto self = shared_from_this();
  // The writer runs beside the reader; whichever ends first ends both.
  asio::co_spawn(socket_.get_executor(), write_then_close(self), asio::detached);
  co_await read_loop(std::move(received));
  // The writer flushes what the last read produced (a GOAWAY, say), then
  // closes the connection.
  reading_done_ = true;
  writer_wake_.notify();
}

}  // namespace

asio::awaitable<void> serve_http2(tcp::socket socket, std::shared_ptr<const RouteTable> routes,
                                  std::string received) {
  auto connection = std::make_shared<Http2Connection>(std::move(socket), std::move(routes));
  co_await connection->run(std::move(received));
}

}  // namespace hub
