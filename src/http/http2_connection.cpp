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
//
// A few bytes on the wire must not cost the service much memory, so what a
// connection holds is bounded inside, without announcing other settings:
//   - a stream's header list is held to the HTTP/1 head limit (kMaxHeadBytes,
//     kMaxHeaderFields) and answered with 431 beyond it, as is a single field
//     too long for nghttp2's decoder; the guard (Http2HeaderGuard) cuts such
//     blocks before the session decodes them, and refuses the streams of a
//     connection that has decoded too much for the bytes it sent; the header
//     lists of all streams in progress share kMaxHeldHeaderBytes;
//   - at most kMaxStreamsInProgress streams are in progress at once, a
//     limit the server announces (SETTINGS_MAX_CONCURRENT_STREAMS); a
//     stream the client reset counts until its route has finished;
//   - nghttp2 remembers closed streams, so that frames on them are answered
//     as errors rather than dropped, but only as many as the concurrent
//     stream limit allows (see start_session);
//   - request bodies share room for kHeldBodiesPerConnection bodies of the
//     largest size the handler reads, kept by flow control: windows
//     are given back (nghttp2_session_consume) only as the budget allows;
//   - the reader stops while kMaxUnsentBytes of output wait for a peer that
//     does not read them;
//   - a response must be sent within the write limit (60 s) of being
//     submitted, or its stream is reset (CANCEL): what a client sends
//     meanwhile (PING, WINDOW_UPDATE, SETTINGS) does not extend it, so a
//     response held back by a window of 0 lets go of its body in time.
// Streams refused for load get RST_STREAM(REFUSED_STREAM), which tells the
// client that nothing was done and the request may be sent again.
//
// Like the HTTP/1 connection, a template on its socket type: TCP sockets or
// MemorySocket (memory_socket.h); serve_http2 at the end picks one.

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <vector>
#include "hub/use_tuple.h"

#include "http/connection.h"
#include "http/http2_header_guard.h"
#include "http/response_framing.h"
#include "http/signal.h"

namespace hub {

namespace {

using asio::ip::tcp;

constexpr std::int32_t kInitialWindowSize = 1048576;
constexpr std::int32_t kConnectionWindowSize = 1048576;
constexpr std::uint32_t kMaxFrameSize = 16384;
// Announced, as the largest list the server will look at; what it holds of
// a list is kMaxHeadBytes.
constexpr std::uint32_t kMaxHeaderListSize = 16777216;
// Streams the server may reset for a client's protocol errors before it
// gives up on the connection.
constexpr std::uint32_t kMaxLocalErrorResets = 1024;
// Streams in progress at once: from their first HEADERS frame until both
// sides have ended them and no route works for them any more. Announced as
// SETTINGS_MAX_CONCURRENT_STREAMS, so clients queue their requests rather
// than have them refused.
constexpr std::size_t kMaxStreamsInProgress = 100;
// Gaps in the client's stream ids (ids it skipped, which can never be
// opened) remembered to tell a HEADERS frame on one of them, a protocol
// error, from one on a stream long closed, which is ignored.
constexpr std::size_t kRememberedIdGaps = 128;
// What a header field costs in a header list, besides its name and value.
constexpr std::size_t kHeaderFieldOverhead = 32;
// Header list bytes the streams in progress may hold together: a few
// streams with the largest heads.
constexpr std::size_t kMaxHeldHeaderBytes = 4 * kMaxHeadBytes;
// Request body bytes the streams of a connection may hold together: room
// for a few bodies of the largest size the handler reads at once.
constexpr std::size_t kHeldBodiesPerConnection = 4;
// Of those, the bytes the server acknowledges at once; the client may send
// one connection window more before it must wait for the server.
constexpr std::size_t acknowledged_body_bytes(std::size_t max_body_bytes) {
  const std::size_t held = kHeldBodiesPerConnection * max_body_bytes;
  const auto window = static_cast<std::size_t>(kConnectionWindowSize);
  return held > window ? held - window : 0;
}
// Output the session has produced and the socket has not taken, beyond
// which the reader waits for the writer.
constexpr std::size_t kMaxUnsentBytes = 256 * 1024;
constexpr std::size_t kReadBytes = 16384;
constexpr std::size_t kClientPrefaceBytes = 24;

struct Stream {
  explicit Stream(const asio::any_io_executor& executor) : body_changed(executor) {}

  RequestHead head;
  std::size_t head_bytes = 0;     // of `head`, counted in the connection's header bytes
  std::size_t header_fields = 0;  // fields other than pseudo-header fields
  bool head_too_large = false;    // answered with 431, never dispatched
  bool head_request = false;      // the method is HEAD: the response has no body
  bool dispatched = false;
  bool answered = false;        // the response is decided: no more body is kept
  bool end_of_request = false;  // the client has sent END_STREAM
  bool closed = false;          // nghttp2 has closed the stream, or the server refused it
  bool session_closed = false;  // nghttp2 has closed it (kept only while its route works)
  bool collecting = false;      // a route is reading the body
  bool too_large = false;
  // Refused: the body would take its account or the service past what
  // bodies being received may hold (body_budget.h).
  BodyBudget::Verdict body_room = BodyBudget::Verdict::kTaken;
  std::size_t limit = 0;
  std::string body;
  BodyBudget::Hold held;       // what `body` counts against
  bool budgeted = false;       // `held` was made
  std::size_t body_held = 0;   // body bytes counted in the connection's body bytes
  std::size_t unconsumed = 0;  // of those, bytes whose window is not given back yet
  Signal body_changed;

  // The response body: owned, or shared with other responses (the log).
  std::string response_body;
  std::shared_ptr<const SharedBody> response_shared;
  std::size_t response_size = 0;
  std::size_t response_sent = 0;
  std::size_t response_piece = 0;         // of response_shared, the one being sent
  std::size_t response_piece_offset = 0;  // and how much of it is sent
  // When the response body must have been sent; max while no body is
  // waiting to be sent.
  std::chrono::steady_clock::time_point response_deadline =
      std::chrono::steady_clock::time_point::max();
  bool response_cut = false;  // reset for taking too long; its body is let go

  // Cancels the stream's route when the client resets the stream or the
  // connection goes: a start stops waiting, or hashing, at once.
  asio::cancellation_signal cancel_route;
};

template <typename Socket>
class Http2Connection : public std::enable_shared_from_this<Http2Connection<Socket>> {
 public:
  Http2Connection(Socket socket, std::shared_ptr<const RequestHandler> handler,
                  std::shared_ptr<ConnectionWatch> watch, ClientIdentity client)
      : socket_(std::move(socket)),
        handler_(std::move(handler)),
        max_body_bytes_(handler_->max_body_bytes()),
        acknowledged_body_bytes_(acknowledged_body_bytes(max_body_bytes_)),
        client_(std::move(client)),
        watch_(std::move(watch)),
        writer_wake_(socket_.get_executor()),
        reader_wake_(socket_.get_executor()),
        response_timer_(socket_.get_executor()) {
    response_timer_.expires_at(asio::steady_timer::time_point::max());
  }
  ~Http2Connection() {
    // A close asked for after this must not reach the gone connection.
    if (watch_) watch_->connection_gone();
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
  static int on_begin_frame(nghttp2_session*, const nghttp2_frame_hd* header, void* user_data);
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
  int refuse_stream(std::int32_t stream_id);
  void release_head(Stream& stream);
  void release_body(std::int32_t stream_id, Stream& stream);
  void give_back_window();
  void relieve_stalled_window();
  void produce_output();
  asio::awaitable<void> read_loop(std::string received);
  asio::awaitable<void> write_loop();
  static asio::awaitable<void> write_then_close(std::shared_ptr<Http2Connection> self);
  static asio::awaitable<void> cut_late_responses(std::shared_ptr<Http2Connection> self);
  static asio::awaitable<void> serve_stream(std::shared_ptr<Http2Connection> self,
                                            std::int32_t stream_id, std::shared_ptr<Stream> stream);
  void submit_response(std::int32_t stream_id, Stream& stream, Response response);
  void shut_down();
  void watch_progress(bool bytes_arrived);

  Socket socket_;
  std::shared_ptr<const RequestHandler> handler_;
  const std::size_t max_body_bytes_;           // the largest body the handler reads
  const std::size_t acknowledged_body_bytes_;  // see give_back_window
  ClientIdentity client_;                      // who asks, on every stream
  // Closes the connection when it idles or stalls (connection_table.h).
  std::shared_ptr<ConnectionWatch> watch_;
  // Streams whose handler works (not waiting for the body): while there
  // are any the connection is at work and never cut short.
  std::size_t handlers_at_work_ = 0;
  nghttp2_session* session_ = nullptr;
  // Streams in progress: open in nghttp2, or closed while their route works.
  std::map<std::int32_t, std::shared_ptr<Stream>> streams_;
  // The highest stream id the client has sent HEADERS on, and the latest
  // ranges of ids below it that it skipped (first, last).
  std::int32_t highest_request_id_ = 0;
  std::deque<std::pair<std::int32_t, std::int32_t>> skipped_ids_;
  Http2HeaderGuard header_guard_{kMaxFrameSize};
  // Streams of the bytes being read whose header blocks the guard cut short.
  std::vector<Http2HeaderGuard::Decision> guard_decisions_;
  std::int32_t receiving_head_ = 0;  // the stream of the latest request header block
  std::size_t held_header_bytes_ = 0;
  std::size_t held_body_bytes_ = 0;
  std::size_t unconsumed_body_bytes_ = 0;
  std::string unsent_;  // produced by the session, not yet handed to the socket
  Signal writer_wake_;
  Signal reader_wake_;  // the writer has taken unsent_
  // Wakes cut_late_responses at the earliest response deadline, or never
  // while no response body waits (response_timer_armed_ false).
  asio::steady_timer response_timer_;
  bool response_timer_armed_ = false;
  std::uint32_t local_resets_ = 0;  // RST_STREAM frames this server sent for protocol errors
  bool output_failed_ = false;      // the session could not produce output
  bool terminating_ = false;
  bool reading_done_ = false;  // the client closed, or sent what ends the session
  bool done_ = false;
};

// A client opens streams in increasing order; the ids it skips are closed
// for good. nghttp2 cannot tell a HEADERS frame on such an id from late
// trailers on a stream it has forgotten, and ignores both; the ids skipped
// are remembered here (the latest gaps only), so that a HEADERS frame on
// one of them ends the connection with PROTOCOL_ERROR, as the protocol
// demands.
template <typename Socket>
int Http2Connection<Socket>::on_begin_frame(nghttp2_session* session,
                                            const nghttp2_frame_hd* header, void* user_data) {
  if (header->type != NGHTTP2_HEADERS || header->stream_id % 2 == 0) return 0;
  Http2Connection& c = self(user_data);
  const std::int32_t id = header->stream_id;
  if (id > c.highest_request_id_) {
    const std::int32_t next = c.highest_request_id_ == 0 ? 1 : c.highest_request_id_ + 2;
    if (id > next) {
      c.skipped_ids_.emplace_back(next, id - 2);
      if (c.skipped_ids_.size() > kRememberedIdGaps) c.skipped_ids_.pop_front();
    }
    c.highest_request_id_ = id;
    return 0;
  }
  for (const auto& [first, last] : c.skipped_ids_) {
    if (id >= first && id <= last) {
      nghttp2_session_terminate_session(session, NGHTTP2_PROTOCOL_ERROR);
      break;
    }
  }
  return 0;
}

template <typename Socket>
int Http2Connection<Socket>::on_begin_headers(nghttp2_session*, const nghttp2_frame* frame,
                                              void* user_data) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  Http2Connection& c = self(user_data);
  // Header blocks come one at a time. A stream whose block ended without
  // being dispatched was reset (a malformed request, or refused here): it is
  // over, though nghttp2 reports its close only once its RST_STREAM is sent.
  if (auto previous = c.streams_.find(c.receiving_head_);
      previous != c.streams_.end() && !previous->second->dispatched) {
    previous->second->closed = true;
    c.release_head(*previous->second);
    c.streams_.erase(previous);
  }
  const std::int32_t stream_id = frame->hd.stream_id;
  c.receiving_head_ = stream_id;
  if (c.streams_.size() >= kMaxStreamsInProgress) return c.refuse_stream(stream_id);
  auto decision = std::find_if(
      c.guard_decisions_.begin(), c.guard_decisions_.end(),
      [stream_id](const Http2HeaderGuard::Decision& d) { return d.stream == stream_id; });
  const bool decided = decision != c.guard_decisions_.end();
  if (decided && decision->verdict == Http2HeaderGuard::Verdict::kRefused) {
    return c.refuse_stream(stream_id);
  }
  auto stream = std::make_shared<Stream>(c.socket_.get_executor());
  stream->head_too_large = decided;
  c.streams_[stream_id] = std::move(stream);
  return 0;
}

template <typename Socket>
int Http2Connection<Socket>::on_header(nghttp2_session*, const nghttp2_frame* frame,
                                       const std::uint8_t* name, std::size_t name_length,
                                       const std::uint8_t* value, std::size_t value_length,
                                       std::uint8_t, void* user_data) {
  Http2Connection& c = self(user_data);
  std::shared_ptr<Stream> stream = c.find_stream(frame->hd.stream_id);
  // Trailers carry nothing a route reads; a head already refused keeps nothing.
  if (!stream || stream->dispatched || stream->head_too_large) return 0;
  std::string_view key(reinterpret_cast<const char*>(name), name_length);
  const bool pseudo = !key.empty() && key.front() == ':';
  // Counted before anything is stored: HPACK lets a few bytes on the wire
  // name a large field again and again.
  const std::size_t size = name_length + value_length + kHeaderFieldOverhead;
  if (stream->head_bytes + size > kMaxHeadBytes ||
      (!pseudo && stream->header_fields == kMaxHeaderFields)) {
    stream->head_too_large = true;
    c.release_head(*stream);
    return 0;
  }
  if (c.held_header_bytes_ + size > kMaxHeldHeaderBytes)
    return c.refuse_stream(frame->hd.stream_id);
  stream->head_bytes += size;
  c.held_header_bytes_ += size;
  if (!pseudo) ++stream->header_fields;

  std::string text(reinterpret_cast<const char*>(value), value_length);
  if (key == ":method") {
    stream->head.method = std::move(text);
  } else if (key == ":path") {
    stream->head.target = std::move(text);
  } else if (key == ":authority") {
    stream->head.authority = std::move(text);
  } else if (!pseudo) {
    stream->head.headers.push_back({std::string(key), std::move(text)});
  }
  return 0;
}

template <typename Socket>
int Http2Connection<Socket>::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame,
                                           void* user_data) {
  Http2Connection& c = self(user_data);
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  const std::int32_t stream_id = frame->hd.stream_id;
  std::shared_ptr<Stream> stream = c.find_stream(stream_id);
  if (!stream) return 0;
  if (frame->hd.type == NGHTTP2_HEADERS && !stream->dispatched) {
    stream->dispatched = true;
    stream->head_request = stream->head.method == "HEAD";
    if (stream->head_too_large) {
      // Refused as HTTP/1 refuses a head too large; a body is not kept.
      stream->answered = true;
      Response response;
      response.status = 431;
      c.submit_response(stream_id, *stream, std::move(response));
    } else {
      asio::co_spawn(c.socket_.get_executor(),
                     serve_stream(c.shared_from_this(), stream_id, stream),
                     asio::bind_cancellation_slot(stream->cancel_route.slot(), asio::detached));
    }
  }
  if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
    stream->end_of_request = true;
    stream->body_changed.notify();
  }
  return 0;
}

template <typename Socket>
int Http2Connection<Socket>::on_data_chunk_recv(nghttp2_session*, std::uint8_t,
                                                std::int32_t stream_id, const std::uint8_t* data,
                                                std::size_t length, void* user_data) {
  Http2Connection& c = self(user_data);
  std::shared_ptr<Stream> stream = c.find_stream(stream_id);
  if (!stream || stream->closed || stream->answered || stream->too_large ||
      stream->body_room != BodyBudget::Verdict::kTaken) {
    // Nobody reads these bytes: the window they took is given back at once.
    nghttp2_session_consume(c.session_, stream_id, length);
    return 0;
  }
  // Bodies are kept only up to the limit; until the handler asks for the
  // body the limit is not known, so the largest one it takes applies.
  std::size_t limit = stream->collecting ? stream->limit : c.max_body_bytes_;
  if (stream->body.size() + length > limit) {
    stream->too_large = true;
    nghttp2_session_consume(c.session_, stream_id, length);
    c.release_body(stream_id, *stream);
    stream->body_changed.notify();
    return 0;
  }
  if (!stream->budgeted) {
    stream->held = c.watch_->bodies().hold(connection_owner(c.client_));
    stream->budgeted = true;
  }
  stream->body_room = stream->held.take(length);
  if (stream->body_room != BodyBudget::Verdict::kTaken) {
    nghttp2_session_consume(c.session_, stream_id, length);
    c.release_body(stream_id, *stream);
    stream->body_changed.notify();
    return 0;
  }
  stream->body.append(reinterpret_cast<const char*>(data), length);
  stream->body_held += length;
  stream->unconsumed += length;
  c.held_body_bytes_ += length;
  c.unconsumed_body_bytes_ += length;
  c.give_back_window();
  return 0;
}

template <typename Socket>
int Http2Connection<Socket>::on_stream_close(nghttp2_session*, std::int32_t stream_id,
                                             std::uint32_t, void* user_data) {
  Http2Connection& c = self(user_data);
  auto found = c.streams_.find(stream_id);
  if (found == c.streams_.end()) return 0;
  Stream& stream = *found->second;
  stream.closed = true;
  stream.session_closed = true;
  stream.body_changed.notify();
  // A route still at work is cancelled: nobody waits for its answer any
  // more. Until it has ended it keeps what it was given, and its stream
  // still counts as in progress: a client that resets its streams must not
  // get more routes at work than it may have streams. The route's task
  // releases the stream when it is done.
  if (stream.dispatched && !stream.answered) {
    stream.cancel_route.emit(asio::cancellation_type::terminal);
    return 0;
  }
  c.release_head(stream);
  c.release_body(stream_id, stream);
  c.streams_.erase(found);
  c.watch_progress(false);
  return 0;
}

template <typename Socket>
int Http2Connection<Socket>::before_frame_send(nghttp2_session*, const nghttp2_frame* frame,
                                               void* user_data) {
  // Apart from refusing streams for load and cancelling responses that
  // took too long, the server never resets a stream: every other
  // RST_STREAM it sends answers a protocol error of the client. Past the
  // limit the connection goes instead (produce_output sends GOAWAY).
  if (frame->hd.type != NGHTTP2_RST_STREAM) return 0;
  if (frame->rst_stream.error_code == NGHTTP2_REFUSED_STREAM ||
      frame->rst_stream.error_code == NGHTTP2_CANCEL) {
    return 0;
  }
  Http2Connection& c = self(user_data);
  if (c.local_resets_ >= kMaxLocalErrorResets) return NGHTTP2_ERR_CANCEL;
  ++c.local_resets_;
  return 0;
}

template <typename Socket>
ssize_t Http2Connection<Socket>::read_response(nghttp2_session*, std::int32_t, std::uint8_t* buffer,
                                               std::size_t length, std::uint32_t* data_flags,
                                               nghttp2_data_source* source, void*) {
  Stream& stream = *static_cast<Stream*>(source->ptr);
  // A response cut for taking too long waits for its RST_STREAM.
  if (stream.response_cut) return NGHTTP2_ERR_DEFERRED;
  const std::size_t count = std::min(stream.response_size - stream.response_sent, length);
  if (!stream.response_shared) {
    std::copy_n(stream.response_body.data() + stream.response_sent, count, buffer);
  } else {
    const std::vector<std::string_view>& pieces = stream.response_shared->pieces();
    for (std::size_t copied = 0; copied < count;) {
      const std::string_view piece = pieces[stream.response_piece];
      const std::size_t take =
          std::min(piece.size() - stream.response_piece_offset, count - copied);
      std::copy_n(piece.data() + stream.response_piece_offset, take, buffer + copied);
      copied += take;
      stream.response_piece_offset += take;
      if (stream.response_piece_offset == piece.size()) {
        ++stream.response_piece;
        stream.response_piece_offset = 0;
      }
    }
  }
  stream.response_sent += count;
  if (stream.response_sent == stream.response_size) {
    *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    // Sent in full: nothing is held for it any more.
    stream.response_deadline = std::chrono::steady_clock::time_point::max();
    stream.response_body.clear();
    stream.response_body.shrink_to_fit();
    stream.response_shared.reset();
  }
  return static_cast<ssize_t>(count);
}

template <typename Socket>
std::shared_ptr<Stream> Http2Connection<Socket>::find_stream(std::int32_t stream_id) {
  auto found = streams_.find(stream_id);
  return found == streams_.end() ? nullptr : found->second;
}

// Refuses a stream for load, from a header callback: nghttp2 still decodes
// the rest of its header block (the HPACK state must go on) but reports
// nothing more of it.
template <typename Socket>
int Http2Connection<Socket>::refuse_stream(std::int32_t stream_id) {
  if (std::shared_ptr<Stream> stream = find_stream(stream_id)) {
    stream->closed = true;
    release_head(*stream);
  }
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_REFUSED_STREAM);
  return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
}

// Drops the request head once nothing will read it; whether the response
// to a HEAD request has a body is remembered apart.
template <typename Socket>
void Http2Connection<Socket>::release_head(Stream& stream) {
  held_header_bytes_ -= stream.head_bytes;
  stream.head_bytes = 0;
  stream.head = RequestHead{};
}

// Drops what a stream holds of its body, and gives back the window those
// bytes still took.
template <typename Socket>
void Http2Connection<Socket>::release_body(std::int32_t stream_id, Stream& stream) {
  held_body_bytes_ -= stream.body_held;
  stream.body_held = 0;
  if (stream.unconsumed > 0) {
    unconsumed_body_bytes_ -= stream.unconsumed;
    // Once nghttp2 has let go of the stream only the connection's window
    // is left to give back.
    if (stream.closed) {
      nghttp2_session_consume_connection(session_, stream.unconsumed);
    } else {
      nghttp2_session_consume(session_, stream_id, stream.unconsumed);
    }
    stream.unconsumed = 0;
  }
  stream.body.clear();
  stream.body.shrink_to_fit();
  stream.held.release();
  give_back_window();
}

// Acknowledges kept body bytes, oldest stream first, while the bytes kept
// and acknowledged stay within acknowledged_body_bytes_. The client can then
// never get more than kHeldBodiesPerConnection of the largest bodies held:
// beyond what was acknowledged
// it may send only one connection window.
template <typename Socket>
void Http2Connection<Socket>::give_back_window() {
  for (auto& [stream_id, stream] : streams_) {
    const std::size_t acknowledged = held_body_bytes_ - unconsumed_body_bytes_;
    if (unconsumed_body_bytes_ == 0 || acknowledged >= acknowledged_body_bytes_) return;
    const std::size_t bytes = std::min(stream->unconsumed, acknowledged_body_bytes_ - acknowledged);
    if (bytes == 0) continue;
    stream->unconsumed -= bytes;
    unconsumed_body_bytes_ -= bytes;
    nghttp2_session_consume(session_, stream_id, bytes);
  }
}

// When the client has no window left (or less than a frame) while bodies
// still arriving hold the budget, no stream might ever complete: the client
// waits for window and the server for the rest of the bodies. The stream
// holding the most unacknowledged bytes is refused until the client can
// send again; its route has done nothing yet, so the client may retry it.
template <typename Socket>
void Http2Connection<Socket>::relieve_stalled_window() {
  while (unconsumed_body_bytes_ > 0 && nghttp2_session_get_local_window_size(session_) <
                                           static_cast<std::int32_t>(kMaxFrameSize)) {
    std::int32_t chosen = 0;
    std::size_t most = 0;
    for (const auto& [stream_id, stream] : streams_) {
      if (!stream->closed && !stream->end_of_request && stream->unconsumed > most) {
        chosen = stream_id;
        most = stream->unconsumed;
      }
    }
    if (chosen == 0) return;  // every such body is complete: their routes release them
    Stream& stream = *streams_[chosen];
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, chosen, NGHTTP2_REFUSED_STREAM);
    stream.closed = true;
    release_body(chosen, stream);
    stream.body_changed.notify();
  }
}

template <typename Socket>
bool Http2Connection<Socket>::start_session() {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_frame_callback(callbacks, on_begin_frame);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk_recv);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
  nghttp2_session_callbacks_set_before_frame_send_callback(callbacks, before_frame_send);
  // nghttp2 keeps closed streams (for its priority tree), which lets it
  // answer DATA or HEADERS on a closed stream with STREAM_CLOSED instead of
  // dropping them. Whenever a stream opens it trims them to the announced
  // concurrent-stream limit less the streams open, and no more streams than
  // are open can close before the next one opens: a connection never holds
  // more than 2 * kMaxStreamsInProgress closed streams (a few hundred bytes
  // each), whatever its client does.
  nghttp2_option* options = nullptr;
  if (nghttp2_option_new(&options) != 0) {
    nghttp2_session_callbacks_del(callbacks);
    return false;
  }
  // Windows are given back as bodies are used or dropped (give_back_window),
  // not as soon as bytes arrive.
  nghttp2_option_set_no_auto_window_update(options, 1);
  int created = nghttp2_session_server_new2(&session_, callbacks, this, options);
  nghttp2_option_del(options);
  nghttp2_session_callbacks_del(callbacks);
  if (created != 0) return false;

  // A client that opens streams beyond the limit before it has acknowledged
  // these settings has them refused (REFUSED_STREAM); after that nghttp2
  // ends its connection (PROTOCOL_ERROR).
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxStreamsInProgress},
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

template <typename Socket>
asio::awaitable<BodySource::Body> Http2Connection<Socket>::Body::read_all(std::size_t limit) {
  BodySource::Body result;
  Stream& stream = *stream_;
  stream.collecting = true;
  stream.limit = limit;
  if (stream.body.size() > limit) stream.too_large = true;
  // Waiting for a body is no work: a client that stalls its upload is cut
  // off like one that stalls a head.
  Http2Connection& connection = *connection_;
  --connection.handlers_at_work_;
  connection.watch_progress(false);
  while (!stream.end_of_request && !stream.too_large && !stream.closed &&
         stream.body_room == BodyBudget::Verdict::kTaken) {
    co_await stream.body_changed.wait();
  }
  ++connection.handlers_at_work_;
  connection.watch_progress(false);
  if (stream.too_large) {
    result.outcome = BodySource::Outcome::kTooLarge;
  } else if (stream.body_room != BodyBudget::Verdict::kTaken) {
    result.outcome = stream.body_room == BodyBudget::Verdict::kAccountFull
                         ? BodySource::Outcome::kAccountBusy
                         : BodySource::Outcome::kServiceBusy;
  } else if (!stream.end_of_request) {
    result.outcome = BodySource::Outcome::kFailed;
    result.failure = "error reading a body from connection: stream closed before the body ended";
  } else {
    result.bytes = std::move(stream.body);
    result.held = std::move(stream.held);
  }
  co_return result;
}

template <typename Socket>
void Http2Connection<Socket>::submit_response(std::int32_t stream_id, Stream& stream,
                                              Response response) {
  std::string status = std::to_string(response.status);
  std::vector<nghttp2_nv> fields;
  auto add = [&fields](std::string_view name, std::string_view value) {
    fields.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                      value.size(), NGHTTP2_NV_FLAG_NONE});
  };
  static const std::string kStatus = ":status";
  add(kStatus, status);
  for (const HeaderField& field : response.headers) add(field.name, field.value);
  const FramingFields framing = framing_fields(response);
  add(FramingFields::kContentLength, framing.content_length);
  add(FramingFields::kDate, framing.date);

  const bool send_body = !stream.head_request && response.body_size() > 0;
  stream.response_size = send_body ? response.body_size() : 0;
  if (send_body) {
    stream.response_body = std::move(response.body);
    stream.response_shared = std::move(response.shared_body);
    stream.response_deadline = std::chrono::steady_clock::now() + watch_->write_limit();
    if (!response_timer_armed_) {
      // Changing the expiry wakes cut_late_responses, which looks again.
      response_timer_armed_ = true;
      response_timer_.expires_at(stream.response_deadline);
    }
  }
  nghttp2_data_provider provider{};
  provider.source.ptr = &stream;
  provider.read_callback = read_response;
  // nghttp2 copies the header fields; the body is read from the stream,
  // which stays alive until the stream closes.
  nghttp2_submit_response(session_, stream_id, fields.data(), fields.size(),
                          send_body ? &provider : nullptr);
}

template <typename Socket>
asio::awaitable<void> Http2Connection<Socket>::serve_stream(std::shared_ptr<Http2Connection> self,
                                                            std::int32_t stream_id,
                                                            std::shared_ptr<Stream> stream) {
  // Cancelled only when nobody waits for the answer any more (on_stream_close,
  // shut_down): the route ends its work where it can.
  co_await asio::this_coro::throw_if_cancelled(false);
  Body body(self, stream);
  ++self->handlers_at_work_;
  self->watch_progress(false);
  Response response = co_await self->handler_->respond(stream->head, body, self->client_);
  --self->handlers_at_work_;
  self->watch_progress(false);
  stream->answered = true;
  self->release_head(*stream);
  self->release_body(stream_id, *stream);
  if (stream->session_closed) {
    // The stream was reset while the route worked: only now is it over.
    self->streams_.erase(stream_id);
    self->watch_progress(false);
    co_return;
  }
  if (self->done_ || stream->closed) co_return;
  self->submit_response(stream_id, *stream, std::move(response));
  // The response body is read from `stream` by nghttp2 until the stream
  // closes; the streams_ map keeps it alive that long.
  self->writer_wake_.notify();
}

template <typename Socket>
asio::awaitable<void> Http2Connection<Socket>::read_loop(std::string received) {
  std::string for_session = received.substr(0, kClientPrefaceBytes);
  header_guard_.feed(std::string_view(received).substr(kClientPrefaceBytes), for_session,
                     guard_decisions_);
  std::string buffer(kReadBytes, '\0');
  for (;;) {
    ssize_t consumed = nghttp2_session_mem_recv(
        session_, reinterpret_cast<const std::uint8_t*>(for_session.data()), for_session.size());
    guard_decisions_.clear();
    if (consumed >= 0) relieve_stalled_window();
    watch_progress(!for_session.empty());
    produce_output();
    writer_wake_.notify();
    if (consumed < 0 || done_) co_return;
    // A peer that does not read what it asked for is not read from either,
    // until the writer has taken what waits.
    while (unsent_.size() >= kMaxUnsentBytes && !done_) co_await reader_wake_.wait();
    if (done_) co_return;
    auto [error, read] = co_await socket_.async_read_some(asio::buffer(buffer), use_tuple);
    if (error || read == 0 || done_) co_return;
    for_session.clear();
    header_guard_.feed(std::string_view(buffer.data(), read), for_session, guard_decisions_);
  }
}

// Takes what the session has to send into unsent_, as long as unsent_ is
// below its bound.
template <typename Socket>
void Http2Connection<Socket>::produce_output() {
  while (!output_failed_ && unsent_.size() < kMaxUnsentBytes) {
    const std::uint8_t* data = nullptr;
    ssize_t length = nghttp2_session_mem_send(session_, &data);
    if (length < 0) {
      output_failed_ = true;
      return;
    }
    if (length == 0 && local_resets_ >= kMaxLocalErrorResets && !terminating_) {
      // A client this broken is not worth the work: GOAWAY, then close.
      terminating_ = true;
      nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
      continue;
    }
    if (length == 0) return;
    unsent_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
  }
}

template <typename Socket>
asio::awaitable<void> Http2Connection<Socket>::write_loop() {
  std::string sending;
  for (;;) {
    produce_output();
    if (output_failed_) co_return;
    if (!unsent_.empty()) {
      sending.clear();
      sending.swap(unsent_);
      reader_wake_.notify();
      auto [error, written] = co_await asio::async_write(socket_, asio::buffer(sending), use_tuple);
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

template <typename Socket>
asio::awaitable<void> Http2Connection<Socket>::write_then_close(
    std::shared_ptr<Http2Connection> self) {
  co_await self->write_loop();
  self->shut_down();
}

// Resets the streams whose response bodies were not sent within the write
// limit, and lets go of those bodies; sleeps until the next deadline, or
// until a response is submitted while none waits.
template <typename Socket>
asio::awaitable<void> Http2Connection<Socket>::cut_late_responses(
    std::shared_ptr<Http2Connection> self) {
  while (!self->done_) {
    co_await self->response_timer_.async_wait(use_tuple);
    if (self->done_) co_return;
    const auto now = std::chrono::steady_clock::now();
    auto next = asio::steady_timer::time_point::max();
    bool cut = false;
    for (auto& [stream_id, stream] : self->streams_) {
      if (stream->response_cut ||
          stream->response_deadline == asio::steady_timer::time_point::max()) {
        continue;
      }
      if (stream->response_deadline > now) {
        next = std::min(next, stream->response_deadline);
        continue;
      }
      stream->response_cut = true;
      stream->response_deadline = asio::steady_timer::time_point::max();
      stream->response_body.clear();
      stream->response_body.shrink_to_fit();
      stream->response_shared.reset();
      nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_CANCEL);
      cut = true;
    }
    self->response_timer_armed_ = next != asio::steady_timer::time_point::max();
    self->response_timer_.expires_at(next);
    if (cut) self->writer_wake_.notify();
  }
}

// The connection is at work while a handler works for one of its streams;
// otherwise it is reading while streams are open (each arrival of bytes
// winds the stall clock back), and idle when none is. Traffic that opens no
// stream (pings, settings) does not keep an idle connection.
template <typename Socket>
void Http2Connection<Socket>::watch_progress(bool bytes_arrived) {
  if (done_) return;
  const ConnectionWatch::State state = watch_->state();
  if (handlers_at_work_ > 0) {
    if (state != ConnectionWatch::State::kBusy) watch_->busy();
  } else if (!streams_.empty()) {
    if (state != ConnectionWatch::State::kBody || bytes_arrived) watch_->body();
  } else if (state != ConnectionWatch::State::kIdle) {
    watch_->idle();
  }
}

template <typename Socket>
void Http2Connection<Socket>::shut_down() {
  if (done_) return;
  done_ = true;
  asio::error_code ignored;
  socket_.shutdown(asio::socket_base::shutdown_both, ignored);
  socket_.close(ignored);
  writer_wake_.notify();
  reader_wake_.notify();
  response_timer_.cancel();
  for (auto& [id, stream] : streams_) {
    stream->closed = true;
    stream->body_changed.notify();
    if (stream->dispatched && !stream->answered) {
      stream->cancel_route.emit(asio::cancellation_type::terminal);
    }
  }
}

template <typename Socket>
asio::awaitable<void> Http2Connection<Socket>::run(std::string received) {
  if (!start_session()) co_return;
  auto self = this->shared_from_this();
  watch_->hand_over([this] { shut_down(); });
  watch_->idle();
  // The writer runs beside the reader; whichever ends first ends both.
  asio::co_spawn(socket_.get_executor(), write_then_close(self), asio::detached);
  asio::co_spawn(socket_.get_executor(), cut_late_responses(self), asio::detached);
  co_await read_loop(std::move(received));
  // The writer flushes what the last read produced (a GOAWAY, say), then
  // closes the connection.
  reading_done_ = true;
  writer_wake_.notify();
}

template <typename Socket>
asio::awaitable<void> serve(Socket socket, std::shared_ptr<const RequestHandler> handler,
                            std::string received, std::shared_ptr<ConnectionWatch> watch,
                            ClientIdentity client) {
  auto connection = std::make_shared<Http2Connection<Socket>>(std::move(socket), std::move(handler),
                                                              std::move(watch), std::move(client));
  co_await connection->run(std::move(received));
}

}  // namespace

asio::awaitable<void> serve_http2(tcp::socket socket, std::shared_ptr<const RequestHandler> handler,
                                  std::string received, std::shared_ptr<ConnectionWatch> watch,
                                  ClientIdentity client) {
  return serve(std::move(socket), std::move(handler), std::move(received), std::move(watch),
               std::move(client));
}

asio::awaitable<void> serve_http2(MemorySocket socket,
                                  std::shared_ptr<const RequestHandler> handler,
                                  std::string received, std::shared_ptr<ConnectionWatch> watch,
                                  ClientIdentity client) {
  return serve(std::move(socket), std::move(handler), std::move(received), std::move(watch),
               std::move(client));
}

}  // namespace hub
