// HTTP/2 by prior knowledge, over nghttp2: the protocol, without I/O.
//
// nghttp2 does the framing, HPACK and flow control. The session turns its
// callbacks into stream events (http2_callbacks.cpp) and keeps the streams
// in progress and their responses (http2_streams.cpp); this file makes the
// nghttp2 session and moves the connection's bytes in, through the header
// guard, and out. A few bytes on the wire must not cost the service much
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

#include "http/http2_callbacks.h"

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
  Callbacks::install(callbacks);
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

}  // namespace http
