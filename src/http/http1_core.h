// Http1Core: the HTTP/1.0 and HTTP/1.1 protocol of one connection, with no
// I/O at all: bytes in, events out; a response in, the bytes to send out.
// It knows no socket, timer or coroutine (of the clock, only the Date field
// that response_framing.h gives every response); the caller (the
// connection, http1_driver.h, or a test) owns every read and write
// and decides when to wait.
//
// Input: the core keeps the connection's read buffer. The caller reads into
// input_space() and says how much came (received()), or hands over bytes
// with feed(); when input_space() is empty the buffer is full of unparsed
// bytes, and next() must take some before more can come. The buffer exists
// only while there is input to keep: input_space() makes it, and
// release_input_buffer() lets it go once every byte is parsed, so that an
// idle connection holds none. Before the first request, opening()
// tells whether the bytes are HTTP/1 or the HTTP/2 preface.
//
// next() parses what is buffered up to the next event:
//   kNeedInput  every buffered byte is parsed: read more;
//   kHead       a request head is complete (head()); none of its body is
//               parsed yet, and nothing after it: pipelined requests are
//               taken one at a time. The caller answers with reply();
//   kBody       a piece of the body the caller asked for with start_body()
//               (body_piece(), valid until the input changes);
//   kEnd        that body is complete, or a body nobody asked for has been
//               skipped (next() drops it, up to max_skipped_body_bytes);
//   kRefused    the input is malformed or over a limit: send refusal() (it
//               is empty when the connection just closes) and close. Every
//               later call answers kRefused again.
// After a reply the caller calls next() until message_complete() before it
// waits for the next head; the core answers each request in its version.
#pragma once

#include <llhttp.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "http/http_message.h"

namespace http {

// What the core takes from a client; the defaults are the service's.
struct Http1Limits {
  // Longer targets get 414, in the request's own version.
  std::size_t max_target_bytes = 65534;
  // Larger heads, or more fields, get 431.
  std::size_t max_head_bytes = kMaxHeadBytes;
  std::size_t max_header_fields = kMaxHeaderFields;
  // A body nobody read is read and dropped up to this size (the largest
  // body the handler would read); past that the connection closes.
  std::size_t max_skipped_body_bytes = 0;
};

// The bytes for one response and what becomes of the connection.
struct Http1Reply {
  std::string head;        // status line and fields, through the empty line
  bool with_body = true;   // false for a HEAD request: the head alone
  bool keep_open = false;  // the next request may follow; otherwise close
};

class Http1Core {
 public:
  static constexpr std::size_t kInputBytes = 8192;

  enum class Opening { kNeedInput, kHttp1, kHttp2, kBroken };
  enum class Event { kNeedInput, kHead, kBody, kEnd, kRefused };
  // What start_body() found.
  enum class BodyStart {
    kAlreadyAsked,   // a body is read once per request
    kComplete,       // there is none: the body is empty
    kTooLarge,       // its declared length is over the limit
    kFollows,        // its pieces follow from next()
    kContinueFirst,  // the same, after the caller sends kContinue
  };
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

  explicit Http1Core(const Http1Limits& limits);
  Http1Core(const Http1Core&) = delete;
  Http1Core& operator=(const Http1Core&) = delete;

  // --- input
  // Where the next bytes go; empty while the buffer is full of unparsed ones.
  std::span<char> input_space();
  void received(std::size_t count);
  // Copies what fits of `bytes` into input_space(); returns how much that was.
  std::size_t feed(std::string_view bytes);
  // The bytes received and not yet parsed.
  std::string_view unparsed() const {
    return buffer_ ? std::string_view(buffer_.get() + begin_, end_ - begin_) : std::string_view();
  }
  bool holds_input_buffer() const { return buffer_ != nullptr; }
  // Frees the read buffer when it holds no unparsed byte (body_piece() is
  // then empty); input_space() makes a new one.
  void release_input_buffer();
  // The unparsed bytes, for the protocol the connection turns to; the
  // buffer goes with them.
  std::string hand_over_input();

  // Before the first next(): whether the connection opened with the whole
  // HTTP/2 preface (the caller hands unparsed() over to HTTP/2), with
  // something else (HTTP/1), or with the preface's first line and then not
  // the rest (kBroken: send refusal() and close). kNeedInput: read more.
  Opening opening();

  // --- events
  Event next();
  const RequestHead& head() const { return head_; }
  std::string_view body_piece() const { return piece_; }
  // Why the input was refused, as the parser words it (for a body being read).
  std::string_view refusal_reason() const;
  // The automatic response to a refused input: the status alone, in the
  // request's version; empty when the connection closes without one.
  std::string refusal() const;

  // --- the request being answered (after kHead)
  // The caller will read the body, of at most `limit` bytes.
  BodyStart start_body(std::size_t limit);
  bool message_complete() const { return message_complete_; }
  // The status line and fields for `response`, in the request's version,
  // and whether the connection goes on: not when the request or the
  // response says so, nor when the rest of the body cannot be skipped.
  Http1Reply reply(const Response& response) const;

 private:
  enum class Phase { kIdle, kHead, kBody };

  static const llhttp_settings_t& parser_settings();
  static Http1Core& self(llhttp_t* parser) { return *static_cast<Http1Core*>(parser->data); }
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

  bool substitute_extension_method();
  Event refuse();

  const Http1Limits limits_;
  llhttp_t parser_;

  std::unique_ptr<char[]> buffer_;  // kInputBytes, while there is input to keep
  std::size_t begin_ = 0;           // unparsed bytes are buffer_[begin_, end_)
  std::size_t end_ = 0;
  std::uint64_t parsed_total_ = 0;      // bytes the parser has consumed so far
  std::uint64_t head_start_ = 0;        // parsed_total_ where the current head began
  const char* chunk_start_ = nullptr;   // the bytes being fed to the parser now
  std::uint64_t chunk_base_total_ = 0;  // parsed_total_ at chunk_start_

  // The request being parsed.
  Phase phase_ = Phase::kIdle;
  Event pause_event_ = Event::kHead;
  bool paused_ = false;
  bool refused_ = false;
  int failure_status_ = 0;  // set by a callback that refused the head
  bool http10_ = false;     // the request line says HTTP/1.0 (so far as it was read)
  bool target_seen_ = false;
  bool target_too_long_ = false;  // answered with 414 once the version is known
  RequestHead head_;
  std::string extension_method_;  // a method the parser does not know
  std::string field_;
  std::string value_;
  std::size_t field_count_ = 0;
  bool keep_alive_ = false;  // as the request's version and fields ask
  bool message_complete_ = false;

  bool continue_sent_ = false;
  bool body_requested_ = false;
  std::string_view piece_;      // the body piece of the last kBody
  bool piece_pending_ = false;  // the parser paused at that piece
  std::size_t skipped_body_bytes_ = 0;
};

}  // namespace http
