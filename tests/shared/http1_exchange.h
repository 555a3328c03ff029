// The HTTP/1 protocol core (src/http/http1_core.h) driven as the connection
// drives it, but synchronously and with no socket: the client is a list of
// reads, and the handler answers each request at once. The unit tests and
// the fuzz target check parsing and framing this way, with no event loop.
//
// serve() feeds the reads in order (a read larger than the core's free
// space is taken in parts, like a socket read into a smaller buffer), and
// ends when the reads run out while the core waits for input, when a reply
// closes the connection, on a refusal, or on the HTTP/2 preface. Anything
// the core does against its contract (header comment of http1_core.h) is
// written to Outcome::broken.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/http1_core.h"
#include "http/http_message.h"

namespace http1x {

// The body of the request being answered, as BodySource gives it, but at once.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual http::CollectedBody read_all(std::size_t limit) = 0;
};

using Handler = std::function<http::Response(const http::RequestHead&, BodyReader&)>;

struct Outcome {
  enum class End { kInputEnded, kClosed, kRefused, kHttp2 };
  std::string written;                   // what the server sent, in order
  std::vector<http::RequestHead> heads;  // the requests the handler was given
  End end = End::kInputEnded;
  std::string broken;  // how the core broke its contract; empty when it did not
};

namespace detail {

class Exchange : public BodyReader {
 public:
  Exchange(const http::Http1Limits& limits, std::vector<std::string> reads)
      : core_(limits), reads_(std::move(reads)) {}

  Outcome serve(const Handler& handler) {
    if (!open()) return std::move(outcome_);
    for (;;) {
      std::optional<Event> event = next_event();
      if (!event) break;
      if (*event == Event::kRefused) {
        refused();
        break;
      }
      if (*event != Event::kHead) {
        outcome_.broken = "an event other than a head between requests";
        break;
      }
      outcome_.heads.push_back(core_.head());
      const http::Response response = handler(core_.head(), *this);
      const http::Http1Reply reply = core_.reply(response);
      check_head(reply.head);
      outcome_.written += reply.head;
      if (reply.with_body) {
        if (response.shared_body) {
          for (std::string_view piece : response.shared_body->pieces()) {
            outcome_.written += piece;
          }
        } else {
          outcome_.written += response.body;
        }
      }
      if (!reply.keep_open) {
        outcome_.end = Outcome::End::kClosed;
        break;
      }
      if (!skip_body()) break;
      // As the connection does between requests: the buffer goes when
      // nothing waits in it (pipelined bytes keep it).
      core_.release_input_buffer();
    }
    return std::move(outcome_);
  }

  http::CollectedBody read_all(std::size_t limit) override {
    http::CollectedBody body;
    switch (core_.start_body(limit)) {
      case http::Http1Core::BodyStart::kAlreadyAsked:
        body.outcome = http::CollectedBody::Outcome::kFailed;
        body.failure = "body already read";
        return body;
      case http::Http1Core::BodyStart::kComplete:
        return body;
      case http::Http1Core::BodyStart::kTooLarge:
        body.outcome = http::CollectedBody::Outcome::kTooLarge;
        return body;
      case http::Http1Core::BodyStart::kContinueFirst:
        outcome_.written += http::Http1Core::kContinue;
        break;
      case http::Http1Core::BodyStart::kFollows:
        break;
    }
    for (;;) {
      std::optional<Event> event = next_event();
      if (event == Event::kEnd) return body;
      if (event == Event::kBody) {
        const std::string_view piece = core_.body_piece();
        if (piece.empty()) outcome_.broken = "an empty body piece";
        if (body.bytes.size() + piece.size() <= limit) {
          body.bytes.append(piece);
          continue;
        }
        body.outcome = http::CollectedBody::Outcome::kTooLarge;
      } else {
        if (event == Event::kHead) outcome_.broken = "a head in the middle of a body";
        body.outcome = http::CollectedBody::Outcome::kFailed;
        body.failure = event ? core_.refusal_reason() : "end of input";
      }
      body.bytes.clear();
      return body;
    }
  }

 private:
  using Event = http::Http1Core::Event;

  // Hands the core the next read; false when there is none left.
  bool read() {
    while (next_read_ < reads_.size()) {
      std::string_view left = std::string_view(reads_[next_read_]).substr(read_offset_);
      if (left.empty()) {
        ++next_read_;
        read_offset_ = 0;
        continue;
      }
      const std::size_t taken = core_.feed(left);
      if (taken == 0) {
        outcome_.broken = "a read with no room, though the core asked for input";
        return false;
      }
      read_offset_ += taken;
      return true;
    }
    return false;
  }

  bool open() {
    for (;;) {
      switch (core_.opening()) {
        case http::Http1Core::Opening::kHttp1:
          return true;
        case http::Http1Core::Opening::kHttp2:
          outcome_.end = Outcome::End::kHttp2;
          return false;
        case http::Http1Core::Opening::kBroken:
          refused();
          return false;
        case http::Http1Core::Opening::kNeedInput:
          if (!read()) return false;
          break;
      }
    }
  }

  std::optional<Event> next_event() {
    for (;;) {
      const Event event = core_.next();
      if (event != Event::kNeedInput) return event;
      if (!core_.unparsed().empty()) {
        outcome_.broken = "input left unparsed while the core asks for more";
        return std::nullopt;
      }
      if (!read()) return std::nullopt;
    }
  }

  // A body nobody read is dropped by the core; only its end is an event.
  bool skip_body() {
    while (!core_.message_complete()) {
      std::optional<Event> event = next_event();
      if (event == Event::kEnd) continue;
      if (event == Event::kBody) outcome_.broken = "a piece of a body nobody asked for";
      if (event == Event::kRefused) refused();
      return false;
    }
    return true;
  }

  void refused() {
    outcome_.end = Outcome::End::kRefused;
    const std::string refusal = core_.refusal();
    if (!refusal.empty()) check_head(refusal);
    outcome_.written += refusal;
  }

  void check_head(std::string_view head) {
    const bool versioned = head.starts_with("HTTP/1.1 ") || head.starts_with("HTTP/1.0 ");
    if (!versioned || !head.ends_with("\r\n\r\n")) outcome_.broken = "a malformed response head";
  }

  http::Http1Core core_;
  std::vector<std::string> reads_;
  std::size_t next_read_ = 0;
  std::size_t read_offset_ = 0;
  Outcome outcome_;
};

}  // namespace detail

inline Outcome serve(std::vector<std::string> reads, const http::Http1Limits& limits,
                     const Handler& handler) {
  detail::Exchange exchange(limits, std::move(reads));
  return exchange.serve(handler);
}

}  // namespace http1x
