#include "http/http2_streams.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/http2_callbacks.h"
#include "http/response_framing.h"

namespace http {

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
  nghttp2_data_provider provider = Callbacks::response_body(stream);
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
