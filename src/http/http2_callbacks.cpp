#include "http/http2_callbacks.h"

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/http2_header_guard.h"
#include "http/http2_streams.h"
#include "http/http_message.h"

namespace http {

namespace {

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

}  // namespace

void Http2Session::Callbacks::install(nghttp2_session_callbacks* callbacks) {
  nghttp2_session_callbacks_set_on_begin_frame_callback(callbacks, Guarded<&on_begin_frame>::call);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks,
                                                          Guarded<&on_begin_headers>::call);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, Guarded<&on_header>::call);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, Guarded<&on_frame_recv>::call);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks,
                                                            Guarded<&on_data_chunk_recv>::call);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks,
                                                         Guarded<&on_stream_close>::call);
  nghttp2_session_callbacks_set_before_frame_send_callback(callbacks,
                                                           Guarded<&before_frame_send>::call);
}

nghttp2_data_provider Http2Session::Callbacks::response_body(Stream& stream) {
  nghttp2_data_provider provider{};
  provider.source.ptr = &stream;
  provider.read_callback = Guarded<&read_response>::call;
  return provider;
}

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

}  // namespace http
