// The HTTP/2 protocol session (http2_session.h), driven directly: the
// client preface, then the fuzzer's bytes (after a peer script, below) as
// the frames that follow it, through the header guard, the nghttp2 session,
// the stream limits, the body budget and flow control. No socket and no
// executor: the target plays the driver, with routes that answer at once
// (or at the end), and a clock that moves one second per read, so that
// responses not sent in time are cut.
//
// The input begins with four bytes that say how the peer and the routes
// behave (a shorter input is padded with zeros):
//   byte 0  bit 0     the routes answer only once all input is in;
//           bits 1-3  s: the log's reply is 16 * 4^s bytes (s = 0: none),
//                     beyond a frame from s = 5 and a window from s = 7;
//           bit 4     the peer stops reading after byte 3 * 64 bytes (the
//                     session's output then fills, and no more is fed);
//           bit 5     tight limits: small stream windows, bodies, budget
//                     and output, so that their bounds are within reach;
//   byte 1, byte 2    the sizes of the peer's sends, alternately; 0 sends
//                     all that is left;
//   byte 3            see bit 4 above.
//
// Checked throughout: the streams in progress, the header bytes and the
// body bytes held stay within their bounds; at the end every body byte
// taken from the budget is given back.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_limits.h"
#include "h2_wire.h"
#include "http/http2_session.h"
#include "runner/child_slot.h"

namespace {

constexpr std::size_t kScriptBytes = 4;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz_http2: %s\n", what);
  std::abort();
}

struct Script {
  bool answer_at_end = false;
  std::size_t log_bytes = 0;
  std::size_t reads_at_most = SIZE_MAX;
  bool tight = false;
  std::size_t sends[2] = {0, 0};
};

Script read_script(const std::uint8_t* data, std::size_t size) {
  std::uint8_t bytes[kScriptBytes] = {};
  for (std::size_t i = 0; i < size && i < kScriptBytes; ++i) bytes[i] = data[i];
  Script script;
  script.answer_at_end = (bytes[0] & 0x01) != 0;
  const unsigned log_class = (bytes[0] >> 1) & 0x07;
  if (log_class != 0) script.log_bytes = std::size_t{16} << (2 * log_class);
  if ((bytes[0] & 0x10) != 0) script.reads_at_most = std::size_t{bytes[3]} * 64;
  script.tight = (bytes[0] & 0x20) != 0;
  script.sends[0] = bytes[1];
  script.sends[1] = bytes[2];
  return script;
}

http::Http2Limits limits_for(const Script& script) {
  http::Http2Limits limits;
  limits.max_body_bytes = api::kMaxStartBodyBytes;
  if (script.tight) {
    limits.initial_window_size = 8192;
    limits.connection_window_size = 65535;
    limits.max_body_bytes = 4096;
    limits.max_streams_in_progress = 8;
    limits.max_held_header_bytes = 64 * 1024;
    limits.max_unsent_bytes = 4096;
  }
  return limits;
}

// Plays the connection around the session, with routes like the
// service's in size: a short text, the log (a shared body), a start that
// reads its body.
class Driver : public http::Http2Session::Events {
 public:
  Driver(const Script& script, http::BodyBudget& budget)
      : script_(script), limits_(limits_for(script)), session_(limits_, budget, "fuzzer", *this) {}

  void run(std::string_view sent) {
    if (!session_.start()) fail("no session");
    bool ok = true;
    for (std::size_t i = 0; ok && !sent.empty(); ++i) {
      const std::size_t cut = script_.sends[i % 2];
      const std::size_t take = cut == 0 || cut > sent.size() ? sent.size() : cut;
      ok = session_.receive(sent.substr(0, take)).ok;
      sent.remove_prefix(take);
      check();
      now_ += std::chrono::seconds(1);
      session_.cut_late_responses(now_);
      if (!script_.answer_at_end) answer_ready();
      pump();
      // As the connection does: no more is read while the output is full.
      if (session_.output_full()) break;
    }
    answer_ready();
    pump();
    // The connection goes: routes still at work finish into nothing.
    session_.close_all();
    for (std::int32_t stream : waiting_) {
      if (session_.body_waiting(stream)) fail("a closed stream still waits for its body");
      session_.finish(stream, http::Response{}, http::Http2Session::Clock::time_point::max());
    }
    waiting_.clear();
    check();
  }

  void head_ready(std::int32_t stream) override { waiting_.push_back(stream); }
  void body_changed(std::int32_t) override {}
  void route_abandoned(std::int32_t) override {}
  void stream_gone() override {}

 private:
  static std::shared_ptr<const base::SharedBody> make_log(std::size_t bytes) {
    std::vector<std::shared_ptr<const std::string>> lines;
    for (std::size_t made = 0; made < bytes; made += 200) {
      lines.push_back(std::make_shared<const std::string>("line " + std::string(194, 'x')));
    }
    return std::make_shared<const runner::LogSnapshot>(std::move(lines));
  }

  void check() const {
    if (session_.streams_in_progress() > limits_.max_streams_in_progress) {
      fail("more streams in progress than the limit");
    }
    if (session_.held_header_bytes() > limits_.max_held_header_bytes) {
      fail("more header bytes held than the limit");
    }
    const std::size_t bodies = limits_.held_bodies * limits_.max_body_bytes;
    const auto window = static_cast<std::size_t>(limits_.connection_window_size);
    if (session_.held_body_bytes() > std::max(bodies, window)) {
      fail("more body bytes held than the budget and a window");
    }
  }

  // Answers the routes that can; a start waits for its body.
  void answer_ready() {
    std::vector<std::int32_t> still;
    for (std::int32_t stream : waiting_) {
      const http::RequestHead& head = session_.head(stream);
      http::Response response;
      if (head.target == "/start") {
        session_.collect_body(stream, api::kMaxStartBodyBytes);
        if (session_.body_waiting(stream)) {
          still.push_back(stream);
          continue;
        }
        http::CollectedBody body = session_.take_body(stream);
        response.status = body.outcome == http::CollectedBody::Outcome::kComplete ? 200 : 400;
        response.body = "the program was not started: a harmless handler";
      } else if (head.target == "/logs") {
        response.headers.push_back({"content-type", "text/plain"});
        if (!log_) log_ = make_log(script_.log_bytes);
        response.shared_body = log_;
      } else {
        response.body = std::string(64, 'a');
      }
      // Due a few reads from now.
      session_.finish(stream, std::move(response), now_ + std::chrono::seconds(1 + stream % 4));
    }
    waiting_ = std::move(still);
  }

  // Takes the output as far as the peer reads it.
  void pump() {
    for (;;) {
      session_.produce_output();
      if (session_.output_failed() || !session_.has_output() || read_ >= script_.reads_at_most) {
        return;
      }
      session_.take_output(out_);
      read_ += out_.size();
    }
  }

  const Script script_;
  const http::Http2Limits limits_;
  http::Http2Session session_;
  std::shared_ptr<const base::SharedBody> log_;
  std::vector<std::int32_t> waiting_;
  http::Http2Session::Clock::time_point now_;
  std::string out_;
  std::size_t read_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Script script = read_script(data, size);
  const std::size_t skip = size < kScriptBytes ? size : kScriptBytes;
  std::string sent(h2wire::kClientPreface);
  sent.append(reinterpret_cast<const char*>(data) + skip, size - skip);
  http::BodyBudget budget(script.tight ? 8192 : http::BodyBudget::kPerAccount);
  {
    Driver driver(script, budget);
    driver.run(sent);
  }
  if (budget.held() != 0) fail("body bytes left in the budget after the connection");
  return 0;
}
