// StderrReader: copies a child's standard-error lines into the LogBuffer.
//
// One detached thread per launched child; nobody waits for it. It reads
// through one 8192-byte buffer, splits at line feeds (lines have no length
// limit), strips the line feed and one carriage return before it, keeps a
// last line without a line feed as it is, and stops for good at the end of
// data, a read error or a line that is not valid UTF-8. It takes only the
// LogBuffer lock, once per line.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/child_process.h"
#include "service/hub/hub.h"

namespace hub {

// Starts the reader thread for one child. A thread that cannot be started
// ends the process (fail-fast).
void start_stderr_reader(LogBuffer& buffer, platform::StderrPipe pipe);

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
  Sink sink_;
  std::string pending_;  // bytes of the line not yet ended
};

}  // namespace hub
