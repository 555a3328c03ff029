// LineSplitter: a child's standard error cut into the lines the service
// keeps (stderr_reader.h says how): split at line feeds, the line feed and
// one carriage return before it stripped, a last line without a line feed
// kept as it is, a line cut to its first kMaxLineBytes bytes (back to a
// whole character), and capture ended at a line that is not valid UTF-8.
// Pure; not thread-safe.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/utf8.h"

namespace runner {

inline constexpr std::size_t kMaxLineBytes = 1024 * 1024;

// Splits a byte stream into captured lines: the reader's line logic, kept
// apart from the reading so it can be tested alone. Not thread-safe.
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
  std::string pending_;        // the kept bytes of the line not yet ended
  bool truncated_ = false;     // bytes of that line were dropped
  base::Utf8Checker checker_;  // over every byte of that line, kept or not
};

}  // namespace runner
