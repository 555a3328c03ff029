#include "runner/log_buffer.h"

#include <utility>

namespace runner {

namespace {

constexpr std::string_view kSeparator = "\n";

}  // namespace

LogSnapshot::LogSnapshot(const std::vector<std::shared_ptr<const std::string>>& entries) {
  // copied_ is sized first: the pieces point into it.
  std::size_t copied = 0;
  for (const std::shared_ptr<const std::string>& entry : entries) {
    copied += kSeparator.size();
    if (entry->size() < kSharedLineBytes) copied += entry->size();
  }
  copied_.reserve(copied);
  std::size_t run = 0;  // where the run of copied bytes being built begins
  const auto end_run = [this, &run] {
    if (copied_.size() > run) pieces_.push_back(std::string_view(copied_).substr(run));
    run = copied_.size();
  };
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) copied_ += kSeparator;
    if (entries[i]->size() < kSharedLineBytes) {
      copied_ += *entries[i];
      continue;
    }
    end_run();
    shared_.push_back(entries[i]);
    pieces_.push_back(*entries[i]);
  }
  end_run();
  for (std::string_view piece : pieces_) size_ += piece.size();
}

std::string LogSnapshot::joined() const {
  std::string body;
  body.reserve(size_);
  for (std::string_view piece : pieces_) body += piece;
  return body;
}

void LogBuffer::append(std::string line) {
  line += '\n';
  auto entry = std::make_shared<const std::string>(std::move(line));
  // What leaves the buffer is released after the lock: the last reference
  // to a long line may free a megabyte.
  std::shared_ptr<const std::string> evicted;
  std::shared_ptr<const LogSnapshot> outdated;
  base::MutexLock lock(mutex_);
  outdated = std::move(current_);
  if (count_ == kCapacity) {
    evicted = std::move(entries_[first_]);
    entries_[first_] = std::move(entry);  // the newest takes the oldest's place
    first_ = (first_ + 1) % kCapacity;
    return;
  }
  entries_[(first_ + count_) % kCapacity] = std::move(entry);
  ++count_;
}

std::shared_ptr<const LogSnapshot> LogBuffer::snapshot() const {
  base::MutexLock lock(mutex_);
  if (!current_) {
    std::vector<std::shared_ptr<const std::string>> entries;
    entries.reserve(count_);
    for (std::size_t i = 0; i < count_; ++i) entries.push_back(entries_[(first_ + i) % kCapacity]);
    current_ = std::make_shared<const LogSnapshot>(entries);
  }
  return current_;
}

}  // namespace runner
