#include "service/hub/stderr_reader.h"

#include <array>
#include <thread>

#include "platform/fail_fast.h"

namespace hub {

bool LineSplitter::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t line_feed = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, line_feed);
    if (!checker_.feed(piece)) return false;
    keep(piece);
    if (line_feed == std::string_view::npos) return true;
    bytes.remove_prefix(line_feed + 1);
    if (!checker_.complete()) return false;
    emit();
  }
  return true;
}

void LineSplitter::finish() {
  // A last line without a line feed is kept exactly, carriage return and
  // all; one whose last character was cut short is not valid UTF-8.
  if ((pending_.empty() && !truncated_) || !checker_.complete()) return;
  if (truncated_) trim_partial_character(pending_);
  sink_(std::move(pending_));
  pending_.clear();
  truncated_ = false;
  checker_.reset();
}

void LineSplitter::keep(std::string_view piece) {
  const std::size_t room = kMaxLineBytes - pending_.size();
  if (piece.size() > room) {
    piece = piece.substr(0, room);
    truncated_ = true;
  }
  pending_.append(piece);
}

void LineSplitter::emit() {
  if (truncated_) {
    trim_partial_character(pending_);
  } else if (!pending_.empty() && pending_.back() == '\r') {
    pending_.pop_back();
  }
  sink_(std::move(pending_));
  pending_.clear();
  truncated_ = false;
  checker_.reset();
}

namespace {

constexpr std::size_t kReadBufferBytes = 8192;

// Reads and drops everything up to the end of data, so that the child's
// writes keep succeeding after capture has ended.
void drain(platform::StderrPipe& pipe, std::array<char, kReadBufferBytes>& chunk) {
  for (;;) {
    platform::Result<std::size_t> read = pipe.read(chunk.data(), chunk.size());
    if (!read || read.value() == 0) return;
  }
}

void read_lines(LogBuffer& buffer, ServiceEvents& events, std::uint32_t child_id,
                platform::StderrPipe pipe) noexcept {
  std::array<char, kReadBufferBytes> chunk;
  std::string why;
  bool draining = false;
  try {
    LineSplitter splitter(
        [&buffer](std::string line) { append_log_line(buffer, std::move(line)); });
    for (;;) {
      platform::Result<std::size_t> read = pipe.read(chunk.data(), chunk.size());
      if (!read) {
        why = "read error: " + platform::system_error_text(read.error());
        break;
      }
      if (read.value() == 0) {
        splitter.finish();
        why = "end of data";
        break;
      }
      if (!splitter.feed(std::string_view(chunk.data(), read.value()))) {
        why = "a line that is not UTF-8";
        draining = true;
        break;
      }
    }
  } catch (...) {
    // Out of memory for a line: this child's capture ends, the service
    // and the child go on.
    why = "out of memory";
    draining = true;
  }
  try {
    const std::string pid = std::to_string(child_id);
    events.info("capture of the standard error of pid " + pid +
                    " ended: " + (why.empty() ? "out of memory" : why),
                {{kFieldChildPid, pid}});
  } catch (...) {
    // Not even the event could be made: the capture still ends quietly.
  }
  if (draining) drain(pipe, chunk);
}

}  // namespace

void start_stderr_reader(LogBuffer& buffer, ServiceEvents& events, std::uint32_t child_id,
                         platform::StderrPipe pipe) {
  try {
    std::thread(read_lines, std::ref(buffer), std::ref(events), child_id, std::move(pipe)).detach();
  } catch (...) {
    platform::fail_fast("fatal: cannot start the standard-error reader thread");
  }
}

}  // namespace hub
