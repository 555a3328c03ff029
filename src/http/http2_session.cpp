// HTTP/2 by prior knowledge, over nghttp2: the protocol, without I/O.
//
// nghttp2 does the framing, HPACK and flow control; this file only turns its
// callbacks into stream events and responses, and keeps what a connection
// holds bounded. A few bytes on the wire must not cost the service much
// memory, so what a connection holds is bounded inside, without announcing
// other settings:
//   - a stream's header list is held to the HTTP/1 head limit (kMaxHeadBytes,
//     kMaxHeaderFields) and answered with 431 beyond it, as is a single field
//     too long for nghttp2's decoder; the guard (Http2HeaderGuard) cuts such
//     blocks before the session decodes them, and refuses the streams of a
//     connection that has decoded too much for the bytes it sent; the header
//     lists of all streams in progress share max_held_header_bytes;
//   - at most max_streams_in_progress streams are in progress at once, a
//     limit the server announces (SETTINGS_MAX_CONCURRENT_STREAMS); a
//     stream the client reset counts until its route has finished;
//   - nghttp2 remembers closed streams, so that frames on them are answered
//     as errors rather than dropped, but only as many as the concurrent
//     stream limit allows (see start);
//   - request bodies share room for held_bodies bodies of the largest size
//     the routes read, kept by flow control: windows are given back
//     (nghttp2_session_consume) only as the budget allows;
//   - the output waiting to be taken is bounded (output_full): the driver
//     stops reading from a peer that does not read what it asked for;
//   - a response body must be sent by its deadline, or its stream is reset
//     (CANCEL): what a client sends meanwhile (PING, WINDOW_UPDATE,
//     SETTINGS) does not extend it, so a response held back by a window of
//     0 lets go of its body in time.
// Streams refused for load get RST_STREAM(REFUSED_STREAM), which tells the
// client that nothing was done and the request may be sent again.

#include "http/http2_session.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <iterator>

#include "http/response_framing.h"

namespace http {

namespace {

constexpr std::size_t kClientPrefaceBytes = 24;

// Of the body bytes held, those the server acknowledges at once; the client
// may send one connection window more before it must wait for the server.
std::size_t acknowledged_body_bytes(const Http2Limits& limits) {
  const std::size_t held = limits.held_bodies * limits.max_body_bytes;
  const auto window = static_cast<std::size_t>(limits.connection_window_size);
  return held > window ? held - window : 0;
}

}  // namespace

struct Http2Session::Stream {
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

  // The response body: owned, or shared with other responses (the log).
  std::string response_body;
  std::shared_ptr<const base::SharedBody> response_shared;
  std::size_t response_size = 0;
  std::size_t response_sent = 0;
  std::size_t response_piece = 0;         // of response_shared, the one being sent
  std::size_t response_piece_offset = 0;  // and how much of it is sent
  // When the response body must have been sent; max while no body is
  // waiting to be sent.
  Clock::time_point response_deadline = Clock::time_point::max();
  bool response_cut = false;  // reset for taking too long; its body is let go
};

// nghttp2's callbacks, with the session as their user data.
struct Http2Session::Callbacks {
  static Http2Session& self(void* user_data) { return *static_cast<Http2Session*>(user_data); }
  static int on_begin_frame(nghttp2_session* session, const nghttp2_frame_hd* header,
                            void* user_data);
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
};

// Every callback runs inside nghttp2's C code, which no exception may
// cross: one that throws (out of memory) fails the session instead, and the
// connection ends.
template <auto callback>
struct Guarded;

template <typename Result, typename... Args, Result (*callback)(Args...)>
struct Guarded<callback> {
  static Result call(Args... args) noexcept {
    try {
      return callback(args...);
    } catch (...) {
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
  }
};

// A client opens streams in increasing order; the ids it skips are closed
// for good. nghttp2 cannot tell a HEADERS frame on such an id from late
// trailers on a stream it has forgotten, and ignores both; the ids skipped
// are remembered here (the latest gaps only), so that a HEADERS frame on
// one of them ends the connection with PROTOCOL_ERROR, as the protocol
// demands.
int Http2Session::Callbacks::on_begin_frame(nghttp2_session* session,
                                            const nghttp2_frame_hd* header, void* user_data) {
  if (header->type != NGHTTP2_HEADERS || header->stream_id % 2 == 0) return 0;
  Http2Session& c = self(user_data);
  const std::int32_t id = header->stream_id;
  if (id > c.highest_request_id_) {
    const std::int32_t next = c.highest_request_id_ == 0 ? 1 : c.highest_request_id_ + 2;
    if (id > next) {
      c.skipped_ids_.emplace_back(next, id - 2);
      if (c.skipped_ids_.size() > c.limits_.remembered_id_gaps) c.skipped_ids_.pop_front();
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

int Http2Session::Callbacks::on_begin_headers(nghttp2_session*, const nghttp2_frame* frame,
                                              void* user_data) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  Http2Session& c = self(user_data);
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
  if (c.streams_.size() >= c.limits_.max_streams_in_progress) return c.refuse_stream(stream_id);
  auto decision = std::find_if(
      c.guard_decisions_.begin(), c.guard_decisions_.end(),
      [stream_id](const Http2HeaderGuard::Decision& d) { return d.stream == stream_id; });
  const bool decided = decision != c.guard_decisions_.end();
  if (decided && decision->verdict == Http2HeaderGuard::Verdict::kRefused) {
    return c.refuse_stream(stream_id);
  }
  auto stream = std::make_shared<Stream>();
  stream->head_too_large = decided;
  c.streams_[stream_id] = std::move(stream);
  return 0;
}

int Http2Session::Callbacks::on_header(nghttp2_session*, const nghttp2_frame* frame,
                                       const std::uint8_t* name, std::size_t name_length,
                                       const std::uint8_t* value, std::size_t value_length,
                                       std::uint8_t, void* user_data) {
  Http2Session& c = self(user_data);
  Stream* stream = c.find_stream(frame->hd.stream_id);
  // Trailers carry nothing a route reads; a head already refused keeps nothing.
  if (stream == nullptr || stream->dispatched || stream->head_too_large) return 0;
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
  if (c.held_header_bytes_ + size > c.limits_.max_held_header_bytes) {
    return c.refuse_stream(frame->hd.stream_id);
  }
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

int Http2Session::Callbacks::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame,
                                           void* user_data) {
  Http2Session& c = self(user_data);
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  const std::int32_t stream_id = frame->hd.stream_id;
  Stream* stream = c.find_stream(stream_id);
  if (stream == nullptr) return 0;
  if (frame->hd.type == NGHTTP2_HEADERS && !stream->dispatched) {
    stream->dispatched = true;
    stream->head_request = stream->head.method == "HEAD";
    if (stream->head_too_large) {
      // Refused as HTTP/1 refuses a head too large; a body is not kept.
      stream->answered = true;
      Response response;
      response.status = 431;
      c.submit_response(stream_id, *stream, std::move(response), Clock::time_point::max());
    } else {
      c.events_.head_ready(stream_id);
    }
  }
  if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
    stream->end_of_request = true;
    c.events_.body_changed(stream_id);
  }
  return 0;
}

int Http2Session::Callbacks::on_data_chunk_recv(nghttp2_session*, std::uint8_t,
                                                std::int32_t stream_id, const std::uint8_t* data,
                                                std::size_t length, void* user_data) {
  Http2Session& c = self(user_data);
  Stream* stream = c.find_stream(stream_id);
  if (stream == nullptr || stream->closed || stream->answered || stream->too_large ||
      stream->body_room != BodyBudget::Verdict::kTaken) {
    // Nobody reads these bytes: the window they took is given back at once.
    nghttp2_session_consume(c.session_, stream_id, length);
    return 0;
  }
  // Bodies are kept only up to the limit; until the route asks for the
  // body the limit is not known, so the largest one it takes applies.
  std::size_t limit = stream->collecting ? stream->limit : c.limits_.max_body_bytes;
  if (stream->body.size() + length > limit) {
    stream->too_large = true;
    nghttp2_session_consume(c.session_, stream_id, length);
    c.release_body(stream_id, *stream);
    c.events_.body_changed(stream_id);
    return 0;
  }
  if (!stream->budgeted) {
    stream->held = c.bodies_.hold(c.owner_);
    stream->budgeted = true;
  }
  stream->body_room = stream->held.take(length);
  if (stream->body_room != BodyBudget::Verdict::kTaken) {
    nghttp2_session_consume(c.session_, stream_id, length);
    c.release_body(stream_id, *stream);
    c.events_.body_changed(stream_id);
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

int Http2Session::Callbacks::on_stream_close(nghttp2_session*, std::int32_t stream_id,
                                             std::uint32_t, void* user_data) {
  Http2Session& c = self(user_data);
  auto found = c.streams_.find(stream_id);
  if (found == c.streams_.end()) return 0;
  Stream& stream = *found->second;
  stream.closed = true;
  stream.session_closed = true;
  c.events_.body_changed(stream_id);
  // A route still at work is abandoned: nobody waits for its answer any
  // more. Until it has ended it keeps what it was given, and its stream
  // still counts as in progress: a client that resets its streams must not
  // get more routes at work than it may have streams. finish() releases
  // the stream.
  if (stream.dispatched && !stream.answered) {
    c.events_.route_abandoned(stream_id);
    return 0;
  }
  c.release_head(stream);
  c.release_body(stream_id, stream);
  c.streams_.erase(found);
  c.events_.stream_gone();
  return 0;
}

int Http2Session::Callbacks::before_frame_send(nghttp2_session*, const nghttp2_frame* frame,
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
  Http2Session& c = self(user_data);
  if (c.local_resets_ >= c.limits_.max_local_error_resets) return NGHTTP2_ERR_CANCEL;
  ++c.local_resets_;
  return 0;
}

ssize_t Http2Session::Callbacks::read_response(nghttp2_session*, std::int32_t, std::uint8_t* buffer,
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
    stream.response_deadline = Clock::time_point::max();
    stream.response_body.clear();
    stream.response_body.shrink_to_fit();
    stream.response_shared.reset();
  }
  return static_cast<ssize_t>(count);
}

Http2Session::Http2Session(Http2Limits limits, BodyBudget& bodies, std::string owner,
                           Events& events)
    : limits_(limits),
      acknowledged_body_bytes_(acknowledged_body_bytes(limits)),
      bodies_(bodies),
      owner_(std::move(owner)),
      events_(events),
      preface_left_(kClientPrefaceBytes),
      header_guard_(limits.max_frame_size) {}

Http2Session::~Http2Session() {
  if (session_ != nullptr) nghttp2_session_del(session_);
}

bool Http2Session::start() {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_frame_callback(callbacks,
                                                        Guarded<&Callbacks::on_begin_frame>::call);
  nghttp2_session_callbacks_set_on_begin_headers_callback(
      callbacks, Guarded<&Callbacks::on_begin_headers>::call);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, Guarded<&Callbacks::on_header>::call);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks,
                                                       Guarded<&Callbacks::on_frame_recv>::call);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
      callbacks, Guarded<&Callbacks::on_data_chunk_recv>::call);
  nghttp2_session_callbacks_set_on_stream_close_callback(
      callbacks, Guarded<&Callbacks::on_stream_close>::call);
  nghttp2_session_callbacks_set_before_frame_send_callback(
      callbacks, Guarded<&Callbacks::before_frame_send>::call);
  // nghttp2 keeps closed streams (for its priority tree), which lets it
  // answer DATA or HEADERS on a closed stream with STREAM_CLOSED instead of
  // dropping them. Whenever a stream opens it trims them to the announced
  // concurrent-stream limit less the streams open, and no more streams than
  // are open can close before the next one opens: a connection never holds
  // more than 2 * max_streams_in_progress closed streams (a few hundred
  // bytes each), whatever its client does.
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
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, limits_.max_streams_in_progress},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE,
       static_cast<std::uint32_t>(limits_.initial_window_size)},
      {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, limits_.max_frame_size},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, limits_.max_header_list_size},
  };
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) {
    return false;
  }
  return nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                               limits_.connection_window_size) == 0;
}

Http2Session::Received Http2Session::receive(std::string_view bytes) {
  // The preface goes to the session as it came; the frames after it
  // through the guard.
  for_session_.clear();
  const std::size_t preface = std::min(preface_left_, bytes.size());
  for_session_.append(bytes.substr(0, preface));
  preface_left_ -= preface;
  header_guard_.feed(bytes.substr(preface), for_session_, guard_decisions_);
  const ssize_t consumed = nghttp2_session_mem_recv(
      session_, reinterpret_cast<const std::uint8_t*>(for_session_.data()), for_session_.size());
  guard_decisions_.clear();
  if (consumed >= 0) relieve_stalled_window();
  return Received{consumed >= 0, !for_session_.empty()};
}

void Http2Session::produce_output() {
  while (!output_failed_ && unsent_.size() < limits_.max_unsent_bytes) {
    const std::uint8_t* data = nullptr;
    ssize_t length = nghttp2_session_mem_send(session_, &data);
    if (length < 0) {
      output_failed_ = true;
      return;
    }
    if (length == 0 && local_resets_ >= limits_.max_local_error_resets && !terminating_) {
      // A client this broken is not worth the work: GOAWAY, then close.
      terminating_ = true;
      nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
      continue;
    }
    if (length == 0) return;
    unsent_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
  }
}

void Http2Session::take_output(std::string& out) {
  out.clear();
  out.swap(unsent_);
}

bool Http2Session::finished() const {
  return nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0;
}

const RequestHead& Http2Session::head(std::int32_t stream) const {
  return find_stream(stream)->head;
}

void Http2Session::collect_body(std::int32_t stream_id, std::size_t limit) {
  Stream& stream = *find_stream(stream_id);
  stream.collecting = true;
  stream.limit = limit;
  if (stream.body.size() > limit) stream.too_large = true;
}

bool Http2Session::body_waiting(std::int32_t stream_id) const {
  const Stream& stream = *find_stream(stream_id);
  return !stream.end_of_request && !stream.too_large && !stream.closed &&
         stream.body_room == BodyBudget::Verdict::kTaken;
}

CollectedBody Http2Session::take_body(std::int32_t stream_id) {
  Stream& stream = *find_stream(stream_id);
  CollectedBody result;
  if (stream.too_large) {
    result.outcome = CollectedBody::Outcome::kTooLarge;
  } else if (stream.body_room != BodyBudget::Verdict::kTaken) {
    result.outcome = stream.body_room == BodyBudget::Verdict::kAccountFull
                         ? CollectedBody::Outcome::kAccountBusy
                         : CollectedBody::Outcome::kServiceBusy;
  } else if (!stream.end_of_request) {
    result.outcome = CollectedBody::Outcome::kFailed;
    result.failure = "error reading a body from connection: stream closed before the body ended";
  } else {
    result.bytes = std::move(stream.body);
    result.held = std::move(stream.held);
  }
  return result;
}

Http2Session::Finished Http2Session::finish(std::int32_t stream_id, Response response,
                                            Clock::time_point deadline) {
  auto found = streams_.find(stream_id);
  Stream& stream = *found->second;
  stream.answered = true;
  release_head(stream);
  release_body(stream_id, stream);
  if (stream.session_closed) {
    // The stream was reset while the route worked: only now is it over.
    streams_.erase(found);
    events_.stream_gone();
    return {};
  }
  if (stream.closed) return {};
  submit_response(stream_id, stream, std::move(response), deadline);
  // The response body is read from `stream` by nghttp2 until the stream
  // closes; the streams_ map keeps it alive that long.
  return Finished{true, stream.response_size > 0};
}

void Http2Session::submit_response(std::int32_t stream_id, Stream& stream, Response response,
                                   Clock::time_point deadline) {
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
    stream.response_deadline = deadline;
  }
  nghttp2_data_provider provider{};
  provider.source.ptr = &stream;
  provider.read_callback = Guarded<&Callbacks::read_response>::call;
  // nghttp2 copies the header fields; the body is read from the stream,
  // which stays alive until the stream closes.
  nghttp2_submit_response(session_, stream_id, fields.data(), fields.size(),
                          send_body ? &provider : nullptr);
}

Http2Session::Cut Http2Session::cut_late_responses(Clock::time_point now) {
  Cut result;
  for (auto& [stream_id, stream] : streams_) {
    if (stream->response_cut || stream->response_deadline == Clock::time_point::max()) continue;
    if (stream->response_deadline > now) {
      result.next = std::min(result.next, stream->response_deadline);
      continue;
    }
    stream->response_cut = true;
    stream->response_deadline = Clock::time_point::max();
    stream->response_body.clear();
    stream->response_body.shrink_to_fit();
    stream->response_shared.reset();
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_CANCEL);
    result.cut = true;
  }
  return result;
}

void Http2Session::close_all() {
  for (auto& [id, stream] : streams_) stream->closed = true;
}

Http2Session::Stream* Http2Session::find_stream(std::int32_t stream_id) const {
  auto found = streams_.find(stream_id);
  return found == streams_.end() ? nullptr : found->second.get();
}

// Refuses a stream for load, from a header callback: nghttp2 still decodes
// the rest of its header block (the HPACK state must go on) but reports
// nothing more of it.
int Http2Session::refuse_stream(std::int32_t stream_id) {
  if (Stream* stream = find_stream(stream_id)) {
    stream->closed = true;
    release_head(*stream);
  }
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_REFUSED_STREAM);
  return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
}

// Drops the request head once nothing will read it; whether the response
// to a HEAD request has a body is remembered apart.
void Http2Session::release_head(Stream& stream) {
  held_header_bytes_ -= stream.head_bytes;
  stream.head_bytes = 0;
  stream.head = RequestHead{};
}

// Drops what a stream holds of its body, and gives back the window those
// bytes still took.
void Http2Session::release_body(std::int32_t stream_id, Stream& stream) {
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
// never get more than held_bodies of the largest bodies held: beyond what
// was acknowledged it may send only one connection window.
void Http2Session::give_back_window() {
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
void Http2Session::relieve_stalled_window() {
  while (unconsumed_body_bytes_ > 0 && nghttp2_session_get_local_window_size(session_) <
                                           static_cast<std::int32_t>(limits_.max_frame_size)) {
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
    events_.body_changed(chosen);
  }
}

}  // namespace http
