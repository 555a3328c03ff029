// HTTP/1.0 and HTTP/1.1 over llhttp.
//
// The parser is fed from the 8192-byte read buffer and pauses at the points
// where the caller must act: when a head is complete (the request is
// dispatched then, before any body byte is looked at), at each piece of a
// body the caller reads, and when such a body is complete (so pipelined
// requests are answered one at a time, in order). A body nobody asked for
// is parsed only after the response, and dropped.
#include "http/http1_core.h"

#include <algorithm>
#include <cstring>

#include "http/response_framing.h"

namespace http {

namespace {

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

}  // namespace

// The parser's callbacks are the same for every connection: one table,
// made once and never changed, instead of one in each connection.
const llhttp_settings_t& Http1Core::parser_settings() {
  static const llhttp_settings_t settings = [] {
    llhttp_settings_t made;
    llhttp_settings_init(&made);
    made.on_message_begin = &Http1Core::on_message_begin;
    made.on_url = &Http1Core::on_url;
    made.on_version_complete = &Http1Core::on_version_complete;
    made.on_header_field = &Http1Core::on_header_field;
    made.on_header_field_complete = &Http1Core::on_header_field_complete;
    made.on_header_value = &Http1Core::on_header_value;
    made.on_header_value_complete = &Http1Core::on_header_value_complete;
    made.on_headers_complete = &Http1Core::on_headers_complete;
    made.on_body = &Http1Core::on_body;
    made.on_message_complete = &Http1Core::on_message_complete;
    return made;
  }();
  return settings;
}

Http1Core::Http1Core(const Http1Limits& limits) : limits_(limits) {
  llhttp_init(&parser_, HTTP_REQUEST, &parser_settings());
  parser_.data = this;
}

int Http1Core::on_message_begin(llhttp_t* parser) {
  Http1Core& c = self(parser);
  c.phase_ = Phase::kHead;
  c.http10_ = false;
  c.target_seen_ = false;
  c.target_too_long_ = false;
  c.head_ = RequestHead{};
  c.field_.clear();
  c.value_.clear();
  c.field_count_ = 0;
  c.message_complete_ = false;
  c.continue_sent_ = false;
  c.body_requested_ = false;
  c.skipped_body_bytes_ = 0;
  return HPE_OK;
}

int Http1Core::on_url(llhttp_t* parser, const char* at, std::size_t length) {
  Http1Core& c = self(parser);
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
  if (c.target_too_long_ || c.head_.target.size() + length > c.limits_.max_target_bytes) {
    c.target_too_long_ = true;
    c.head_.target.clear();
    return HPE_OK;
  }
  c.head_.target.append(at, length);
  return HPE_OK;
}

int Http1Core::on_version_complete(llhttp_t* parser) {
  Http1Core& c = self(parser);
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

int Http1Core::on_header_field(llhttp_t* parser, const char* at, std::size_t length) {
  self(parser).field_.append(at, length);
  return HPE_OK;
}

int Http1Core::on_header_field_complete(llhttp_t* parser) {
  Http1Core& c = self(parser);
  if (++c.field_count_ > c.limits_.max_header_fields) {
    c.failure_status_ = 431;
    return HPE_USER;
  }
  return HPE_OK;
}

int Http1Core::on_header_value(llhttp_t* parser, const char* at, std::size_t length) {
  self(parser).value_.append(at, length);
  return HPE_OK;
}

int Http1Core::on_header_value_complete(llhttp_t* parser) {
  Http1Core& c = self(parser);
  c.head_.headers.push_back({std::move(c.field_), std::move(c.value_)});
  c.field_.clear();
  c.value_.clear();
  return HPE_OK;
}

int Http1Core::on_headers_complete(llhttp_t* parser) {
  Http1Core& c = self(parser);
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
  c.pause_event_ = Event::kHead;
  return HPE_PAUSED;
}

int Http1Core::on_body(llhttp_t* parser, const char* at, std::size_t length) {
  Http1Core& c = self(parser);
  if (!c.body_requested_) {
    // Skipped: dropped, within a bound.
    c.skipped_body_bytes_ += length;
    return c.skipped_body_bytes_ > c.limits_.max_skipped_body_bytes ? HPE_USER : HPE_OK;
  }
  if (length == 0) return HPE_OK;
  c.piece_ = std::string_view(at, length);
  c.piece_pending_ = true;
  c.paused_ = true;
  c.pause_event_ = Event::kBody;
  return HPE_PAUSED;
}

int Http1Core::on_message_complete(llhttp_t* parser) {
  Http1Core& c = self(parser);
  c.phase_ = Phase::kIdle;
  if (c.message_complete_) return HPE_OK;
  c.message_complete_ = true;
  c.paused_ = true;
  c.pause_event_ = Event::kEnd;
  return HPE_PAUSED;
}

std::span<char> Http1Core::input_space() {
  if (!buffer_) buffer_ = std::make_unique_for_overwrite<char[]>(kInputBytes);
  if (begin_ == end_) begin_ = end_ = 0;
  return {buffer_.get() + end_, kInputBytes - end_};
}

void Http1Core::received(std::size_t count) {
  if (!buffer_) return;
  end_ += std::min(count, kInputBytes - end_);
}

std::string Http1Core::hand_over_input() {
  std::string input(unparsed());
  begin_ = end_ = 0;
  piece_pending_ = false;
  release_input_buffer();
  return input;
}

void Http1Core::release_input_buffer() {
  if (begin_ != end_ || piece_pending_) return;
  buffer_.reset();
  begin_ = end_ = 0;
  piece_ = {};
}

std::size_t Http1Core::feed(std::string_view bytes) {
  std::span<char> space = input_space();
  const std::size_t count = std::min(space.size(), bytes.size());
  std::memcpy(space.data(), bytes.data(), count);
  received(count);
  return count;
}

// The buffer can tell once it holds the whole preface or differs from it.
// The preface's first line, "PRI * HTTP/2.0", is no HTTP/1 request line:
// once that line is in, the rest of the preface must be too.
auto Http1Core::opening() -> Opening {
  constexpr std::size_t kPrefaceLineBytes = 16;  // "PRI * HTTP/2.0\r\n"
  std::string_view received = unparsed();
  std::size_t compared = std::min(received.size(), kHttp2Preface.size());
  if (received.substr(0, compared) != kHttp2Preface.substr(0, compared)) return Opening::kHttp1;
  if (compared == kHttp2Preface.size()) return Opening::kHttp2;
  if (compared >= kPrefaceLineBytes) {
    refused_ = true;
    failure_status_ = 400;
    return Opening::kBroken;
  }
  return Opening::kNeedInput;
}

// llhttp knows a fixed list of methods, while any token is a method in
// HTTP. A request with another method is well formed (no route serves it,
// so it gets 405), not malformed: its method is remembered and the parser is
// shown "GET" in its place. Called after a parse error; true when the
// request is ready to be parsed again.
bool Http1Core::substitute_extension_method() {
  if (llhttp_get_errno(&parser_) != HPE_INVALID_METHOD || !extension_method_.empty()) return false;
  std::size_t at = begin_;
  while (at < end_ && (buffer_[at] == '\r' || buffer_[at] == '\n')) ++at;
  std::size_t space = at;
  while (space < end_ && is_token_char(buffer_[space])) ++space;
  if (space == at || space >= end_ || buffer_[space] != ' ') return false;
  extension_method_.assign(buffer_.get() + at, space - at);
  constexpr std::string_view kStandIn = "GET";
  if (space - at < kStandIn.size()) {
    std::size_t grow = kStandIn.size() - (space - at);
    if (end_ + grow > kInputBytes) {
      extension_method_.clear();
      return false;
    }
    std::memmove(buffer_.get() + space + grow, buffer_.get() + space, end_ - space);
    end_ += grow;
    space += grow;
  }
  begin_ = space - kStandIn.size();
  std::memcpy(buffer_.get() + begin_, kStandIn.data(), kStandIn.size());
  llhttp_reset(&parser_);
  return true;
}

auto Http1Core::refuse() -> Event {
  refused_ = true;
  return Event::kRefused;
}

auto Http1Core::next() -> Event {
  if (refused_) return Event::kRefused;
  // After a piece the parser may have more to do with no more bytes (the
  // body ended with the input): it is run once on none.
  while (begin_ < end_ || piece_pending_) {
    piece_pending_ = false;
    const char* start = buffer_.get() + begin_;
    std::size_t available = end_ - begin_;
    // A head is never given to the parser beyond the head limit, so that
    // an oversized head is refused as oversized however TCP cut it: with
    // the whole of it in one read, the parser would otherwise reach its
    // end and apply the rules for a complete head (the Host field) first.
    // Before the current head's start is known, it may begin here.
    if (phase_ != Phase::kBody || message_complete_) {
      const std::uint64_t origin =
          phase_ == Phase::kHead && target_seen_ ? head_start_ : parsed_total_;
      const std::uint64_t used = parsed_total_ - origin;
      if (used >= limits_.max_head_bytes) {
        failure_status_ = target_too_long_ ? 414 : 431;
        return refuse();
      }
      available = static_cast<std::size_t>(
          std::min<std::uint64_t>(available, limits_.max_head_bytes - used));
    }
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
      return refuse();
    }
    begin_ += consumed;
    parsed_total_ += consumed;
    bool head_done = paused_ && pause_event_ == Event::kHead;
    if ((phase_ == Phase::kHead || head_done) &&
        parsed_total_ - head_start_ > limits_.max_head_bytes) {
      failure_status_ = target_too_long_ ? 414 : 431;
      return refuse();
    }
    if (paused_) {
      paused_ = false;
      if (head_done) keep_alive_ = llhttp_should_keep_alive(&parser_) != 0;
      return pause_event_;
    }
  }
  return Event::kNeedInput;
}

std::string_view Http1Core::refusal_reason() const {
  const char* reason = llhttp_get_error_reason(&parser_);
  return reason != nullptr ? reason : "";
}

std::string Http1Core::refusal() const {
  if (failure_status_ == 0) return {};
  Response response;
  response.status = failure_status_;
  return serialize_head(response, http10_, false);
}

auto Http1Core::start_body(std::size_t limit) -> BodyStart {
  if (body_requested_) return BodyStart::kAlreadyAsked;
  body_requested_ = true;
  if (message_complete_) return BodyStart::kComplete;
  // A declared length over the limit is refused before a single byte is read.
  if ((parser_.flags & F_CONTENT_LENGTH) != 0 && parser_.content_length > limit) {
    return BodyStart::kTooLarge;
  }
  const std::string* expect = head_.find_header("expect");
  if (expect != nullptr && iequals_ascii(*expect, "100-continue") && parser_.http_major == 1 &&
      parser_.http_minor == 1) {
    continue_sent_ = true;
    return BodyStart::kContinueFirst;
  }
  return BodyStart::kFollows;
}

Http1Reply Http1Core::reply(const Response& response) const {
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
      !body_pending || (length_known ? parser_.content_length <= limits_.max_skipped_body_bytes
                                     : !awaiting_continue);
  Http1Reply out;
  out.keep_open = keep_alive_ && !response.close_connection && !body_broken && skippable;
  out.head = serialize_head(response, http10_, http10_ && out.keep_open);
  out.with_body = head_.method != "HEAD";
  return out;
}

}  // namespace http
