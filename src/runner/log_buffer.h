// LogBuffer: the last 100 lines the children wrote to their standard error
// (and the launch errors), oldest first, and the snapshots of it that
// "logs" replies send.
//
// Behind its own mutex, held only for one append or for taking a snapshot
// (a hundred references, never the lines' bytes); it takes no other lock,
// so a child's reader may append while it holds its own (child_slot.h has
// the order).
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/shared_body.h"

namespace runner {

// The "logs" body at one moment: all entries, oldest first, each ending in
// its line feed, joined with one further line feed between neighbours;
// empty when nothing was held. Short entries are copied together into one
// block, so that a reply is a few large writes instead of two per line;
// long ones (kSharedLineBytes and over) are shared with the LogBuffer (and
// with every other snapshot that holds them), never copied. Never changes.
class LogSnapshot final : public base::SharedBody {
 public:
  static constexpr std::size_t kSharedLineBytes = 4096;

  explicit LogSnapshot(const std::vector<std::shared_ptr<const std::string>>& entries);
  // The pieces point into the object itself.
  LogSnapshot(const LogSnapshot&) = delete;
  LogSnapshot& operator=(const LogSnapshot&) = delete;

  std::size_t size() const override { return size_; }
  const std::vector<std::string_view>& pieces() const override { return pieces_; }
  // The body in one string (a copy: for tests and small uses).
  std::string joined() const;

 private:
  std::string copied_;  // the short entries and the line feeds, in runs
  std::vector<std::shared_ptr<const std::string>> shared_;  // the long entries
  std::vector<std::string_view> pieces_;  // runs of copied_ and long entries, in order
  std::size_t size_ = 0;
};

class LogBuffer {
 public:
  static constexpr std::size_t kCapacity = 100;

  // Stores `line` plus one line feed as the newest entry, evicting the
  // oldest when 100 are held. Never fails.
  void append(std::string line);

  // The entries as they are now. Every reply in flight shares one snapshot
  // until the next append, after which the next caller gets a new one (a
  // hundred references: the lines themselves are shared, not copied).
  std::shared_ptr<const LogSnapshot> snapshot() const;

  // snapshot()'s body in one string.
  std::string joined() const { return snapshot()->joined(); }

 private:
  mutable base::Mutex mutex_;
  // A fixed ring: appends never reallocate, eviction frees one entry (or
  // leaves it to the snapshots that still hold it).
  std::array<std::shared_ptr<const std::string>, kCapacity> entries_ QZ_GUARDED_BY(mutex_);
  std::size_t first_ QZ_GUARDED_BY(mutex_) = 0;  // index of the oldest entry
  std::size_t count_ QZ_GUARDED_BY(mutex_) = 0;
  // The snapshot of the entries as they are, made on demand; reset by
  // every append.
  mutable std::shared_ptr<const LogSnapshot> current_ QZ_GUARDED_BY(mutex_);
};

}  // namespace runner
