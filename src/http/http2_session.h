// Http2Session: the server side of one HTTP/2 connection, without I/O.
//
// Bytes the client sent go in (receive), bytes to send come out
// (produce_output, take_output); in between the session keeps the nghttp2
// session, the header guard (http2_header_guard.h), the streams in progress
// and every bound of the connection (Http2Limits). No socket, clock, timer
// or coroutine: whoever drives it (http2_driver.h, the tests, the
// fuzz target) owns those and runs the routes.
//
// The contract, in short:
//   - receive() takes the connection's bytes from its first (the client
//     preface) on; false means the connection is over once the output is sent;
//   - Events are called from inside the session's calls: head_ready asks
//     for a route for a stream, whose head() is valid until finish(); its
//     body is asked for with collect_body(), waited for while body_waiting()
//     (body_changed says when to look again), and taken with take_body();
//   - finish() hands in the route's response; route_abandoned says nobody
//     waits for it any more (it should end early, and still call finish());
//   - while output_full() no more input should be given: the peer does not
//     read what it asked for;
//   - a response body must be sent by its deadline: cut_late_responses(now)
//     resets the late ones and says when to call it again.
// Used from one thread at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/body_budget.h"
#include "http/http2_header_guard.h"
#include "http/http_message.h"

struct nghttp2_session;

namespace http {

// What one connection may hold, and what the server announces. The
// defaults are the service's. A stream's head is held to the service's
// head limit (kMaxHeadBytes, kMaxHeaderFields), as the header guard holds it.
struct Http2Limits {
  std::int32_t initial_window_size = 1048576;
  std::int32_t connection_window_size = 1048576;
  std::uint32_t max_frame_size = 16384;
  // Announced, as the largest list the server will look at; what it holds
  // of a list is kMaxHeadBytes.
  std::uint32_t max_header_list_size = 16777216;
  // Streams in progress at once: from their first HEADERS frame until both
  // sides have ended them and no route works for them any more. Announced
  // as SETTINGS_MAX_CONCURRENT_STREAMS, so clients queue their requests
  // rather than have them refused.
  std::uint32_t max_streams_in_progress = 100;
  // Streams the server may reset for a client's protocol errors before it
  // gives up on the connection.
  std::uint32_t max_local_error_resets = 1024;
  // Gaps in the client's stream ids (ids it skipped, which can never be
  // opened) remembered to tell a HEADERS frame on one of them, a protocol
  // error, from one on a stream long closed, which is ignored.
  std::size_t remembered_id_gaps = 128;
  // Header list bytes the streams in progress may hold together: a few
  // streams with the largest heads.
  std::size_t max_held_header_bytes = 4 * kMaxHeadBytes;
  // The largest request body a route reads (RequestHandler::max_body_bytes).
  std::size_t max_body_bytes = 0;
  // Request body bytes the streams may hold together: room for this many
  // bodies of max_body_bytes.
  std::size_t held_bodies = 4;
  // Output produced and not taken, beyond which no more input should come.
  std::size_t max_unsent_bytes = 256 * 1024;
};

class Http2Session {
 public:
  using Clock = std::chrono::steady_clock;

  // What the session tells its driver, as it happens.
  class Events {
   public:
    virtual ~Events() = default;
    // A request head is complete: a route is to answer it (finish()).
    virtual void head_ready(std::int32_t stream) = 0;
    // What body_waiting() says for the stream may have changed.
    virtual void body_changed(std::int32_t stream) = 0;
    // The stream was reset or closed while its route works: nobody waits
    // for the answer any more.
    virtual void route_abandoned(std::int32_t stream) = 0;
    // A stream is no longer in progress (has_streams() may have changed).
    virtual void stream_gone() = 0;
  };

  // `bodies` is the budget request bodies take from, as `owner`'s; both
  // must outlive the session.
  Http2Session(Http2Limits limits, BodyBudget& bodies, std::string owner, Events& events);
  ~Http2Session();
  Http2Session(const Http2Session&) = delete;
  Http2Session& operator=(const Http2Session&) = delete;

  // Makes the nghttp2 session and queues the server's SETTINGS; false when
  // it could not be made.
  bool start();

  struct Received {
    bool ok = true;          // false: the session ends (its GOAWAY is in the output)
    bool passed_on = false;  // the session got bytes (the guard may hold a block back)
  };
  Received receive(std::string_view bytes);

  // Moves what the session has to send into the output, while the output
  // is below max_unsent_bytes.
  void produce_output();
  bool output_failed() const { return output_failed_; }
  bool has_output() const { return !unsent_.empty(); }
  bool output_full() const { return unsent_.size() >= limits_.max_unsent_bytes; }
  // Replaces `out` with the output, which is then empty.
  void take_output(std::string& out);
  // The session neither reads nor writes any more.
  bool finished() const;

  // Streams in progress (see Http2Limits::max_streams_in_progress).
  bool has_streams() const { return !streams_.empty(); }
  std::size_t streams_in_progress() const { return streams_.size(); }
  std::size_t held_header_bytes() const { return held_header_bytes_; }
  std::size_t held_body_bytes() const { return held_body_bytes_; }

  // Of a stream between head_ready and finish():
  const RequestHead& head(std::int32_t stream) const;
  // The route reads the body, up to `limit` bytes.
  void collect_body(std::int32_t stream, std::size_t limit);
  // The body is neither complete nor refused yet.
  bool body_waiting(std::int32_t stream) const;
  // The body, or why there is none; once body_waiting() is false.
  CollectedBody take_body(std::int32_t stream);

  struct Finished {
    bool submitted = false;  // a response waits to be sent
    bool timed = false;      // and its body must be sent by `deadline`
  };
  // The route's response. Not sent when the stream was closed meanwhile.
  Finished finish(std::int32_t stream, Response response, Clock::time_point deadline);

  struct Cut {
    Clock::time_point next = Clock::time_point::max();  // the earliest deadline left
    bool cut = false;                                   // a stream was reset
  };
  // Resets (CANCEL) the streams whose response bodies are late at `now`,
  // and lets go of those bodies.
  Cut cut_late_responses(Clock::time_point now);

  // The connection goes: every stream counts as closed, no response is
  // submitted any more.
  void close_all();

 private:
  struct Stream;     // a stream in progress (http2_streams.h)
  struct Callbacks;  // nghttp2's callbacks (http2_callbacks.h)
  friend struct Callbacks;

  Stream* find_stream(std::int32_t stream_id) const;
  int refuse_stream(std::int32_t stream_id);
  void release_head(Stream& stream);
  void release_body(std::int32_t stream_id, Stream& stream);
  void give_back_window();
  void relieve_stalled_window();
  void submit_response(std::int32_t stream_id, Stream& stream, Response response,
                       Clock::time_point deadline);

  const Http2Limits limits_;
  const std::size_t acknowledged_body_bytes_;  // see give_back_window
  BodyBudget& bodies_;
  const std::string owner_;
  Events& events_;
  nghttp2_session* session_ = nullptr;
  // Streams in progress: open in nghttp2, or closed while their route works.
  std::map<std::int32_t, std::shared_ptr<Stream>> streams_;
  // The highest stream id the client has sent HEADERS on, and the latest
  // ranges of ids below it that it skipped (first, last).
  std::int32_t highest_request_id_ = 0;
  std::deque<std::pair<std::int32_t, std::int32_t>> skipped_ids_;
  std::size_t preface_left_;  // bytes of the client preface still to come
  Http2HeaderGuard header_guard_;
  std::string for_session_;  // what the guard passed on of the latest bytes
  // Streams of the bytes being read whose header blocks the guard cut short.
  std::vector<Http2HeaderGuard::Decision> guard_decisions_;
  std::int32_t receiving_head_ = 0;  // the stream of the latest request header block
  std::size_t held_header_bytes_ = 0;
  std::size_t held_body_bytes_ = 0;
  std::size_t unconsumed_body_bytes_ = 0;
  std::string unsent_;              // produced by the session, not yet taken
  std::uint32_t local_resets_ = 0;  // RST_STREAM frames this server sent for protocol errors
  bool output_failed_ = false;      // the session could not produce output
  bool terminating_ = false;
};

}  // namespace http
