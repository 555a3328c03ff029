#include "service/hub/stderr_reader.h"

#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/fail_fast.h"
#include "service/hub/utf8.h"

namespace hub {

bool LineSplitter::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    std::size_t line_feed = bytes.find('\n');
    if (line_feed == std::string_view::npos) {
      pending_.append(bytes);
      return true;
    }
    pending_.append(bytes.substr(0, line_feed));
    bytes.remove_prefix(line_feed + 1);
    if (!is_valid_utf8(pending_)) return false;
    if (!pending_.empty() && pending_.back() == '\r') pending_.pop_back();
    sink_(std::move(pending_));
    pending_.clear();
  }
  return true;
}

void LineSplitter::finish() {
  // A last line without a line feed is kept exactly, carriage return and all.
  if (pending_.empty() || !is_valid_utf8(pending_)) return;
  sink_(std::move(pending_));
  pending_.clear();
}

namespace {

void read_lines(LogBuffer& buffer, platform::StderrPipe pipe) {
  std::vector<char> chunk(8192);
  LineSplitter splitter([&buffer](std::string line) { append_log_line(buffer, std::move(line)); });
  for (;;) {
    platform::Result<std::size_t> read = pipe.read(chunk.data(), chunk.size());
    if (!read) return;  // a read error ends the capture silently
    if (read.value() == 0) {
      splitter.finish();
      return;
    }
    if (!splitter.feed(std::string_view(chunk.data(), read.value()))) return;
  }
}

}  // namespace

void start_stderr_reader(LogBuffer& buffer, platform::StderrPipe pipe) {
  try {
    std::thread(read_lines, std::ref(buffer), std::move(pipe)).detach();
  } catch (const std::system_error&) {
    platform::fail_fast("fatal: cannot start the standard-error reader thread");
  }
}

}  // namespace hub
