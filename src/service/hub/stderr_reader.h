// StderrReader: copies a child's standard-error lines into the LogBuffer.
//
// One detached thread per launched child; nobody waits for it. It reads
// through one 8192-byte buffer, splits at line feeds, strips the line feed
// and one carriage return before it, and keeps a last line without a line
// feed as it is. A line keeps its first kMaxLineBytes bytes (cut back to a
// whole character) and drops the rest up to its line feed, so the memory
// that capture holds has a ceiling: 100 kept lines and one pending.
//
// Capture ends for good at the end of data, at a read error, at a line
// that is not valid UTF-8, or when memory runs out; after the last two the
// reader goes on draining the pipe and dropping what it reads until the
// end of data, so the child never meets a closed pipe (SIGPIPE, failed
// writes) because of what it wrote. The end of capture, and why, is logged
// (ServiceEvents). It takes only the LogBuffer lock, once per line, and the
// events' own. No exception leaves the thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/child_process.h"
#include "service/hub/hub.h"
#include "service/hub/utf8.h"

namespace hub {

inline constexpr std::size_t kMaxLineBytes = 1024 * 1024;

// Starts the reader thread for the child `child_id`. A thread that cannot
// be started ends the process (fail-fast).
void start_stderr_reader(LogBuffer& buffer, ServiceEvents& events, std::uint32_t child_id,
                         platform::StderrPipe pipe);

// Splits a byte stream into captured lines: the reader's line logic, kept
// apart from the thread so it can be tested alone. Not thread-safe.
class LineSplitter {
 public:
  using Sink = std::function<void(std::string)>;

  explicit LineSplitter(Sink sink) : sink_(std::move(sink)) {}

  // Feeds `bytes`, passing each complete line to the sink. Returns false
  // once a line was not valid UTF-8: that line is dropped and capture ends.
  bool feed(std::string_view bytes);

  // End of data: passes on a last line that had no line feed.
  void finish();

 private:
  void keep(std::string_view piece);
  void emit();

  Sink sink_;
  std::string pending_;     // the kept bytes of the line not yet ended
  bool truncated_ = false;  // bytes of that line were dropped
  Utf8Checker checker_;     // over every byte of that line, kept or not
};

}  // namespace hub
