#include "runner/line_splitter.h"

#include <utility>

namespace runner {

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
  if (truncated_) base::trim_partial_character(pending_);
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
    base::trim_partial_character(pending_);
  } else if (!pending_.empty() && pending_.back() == '\r') {
    pending_.pop_back();
  }
  sink_(std::move(pending_));
  pending_.clear();
  truncated_ = false;
  checker_.reset();
}

}  // namespace runner
