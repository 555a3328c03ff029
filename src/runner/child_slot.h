// The Hub: the state shared by the route handlers and the standard-error
// readers.
//
// Two independent parts, each behind its own mutex:
//   the child slot - the one child process the service manages, or none,
//                    with the reader of its standard error;
//   LogBuffer      - the last 100 captured lines, oldest first.
// Lock order: the child slot, then a reader's own lock, then the LogBuffer;
// never the reverse (a stop releases the reader, which appends the child's
// last lines, while it holds the slot). The slot's lock may be held for long
// (a stop waits for the child to end); the LogBuffer's only for one append
// or for taking a snapshot (a hundred references, never the lines' bytes).
// The slot is reached only through the Hub's methods, which take its lock
// themselves; what each mutex guards is checked by the compiler
// (base/mutex.h).
//
// The run sequence makes the service's one Hub over the service's launcher
// (platform/launcher.h), through which the Hub starts and stops children,
// and hands it to the routes (host/serve_control_api.h); tests make their
// own, over a fake launcher or the real one.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/shared_body.h"
#include "events/service_events.h"
#include "platform/child_process.h"
#include "platform/launcher.h"
#include "runner/stderr_reader.h"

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

// A child and the capture of its standard error, which ends with it.
struct ManagedChild {
  platform::ChildProcess process;
  StderrReader reader;
};

class Hub {
 public:
  // `launcher` starts and stops the Hub's children; it must outlive the Hub.
  explicit Hub(platform::Launcher& launcher) : launcher_(launcher) {}

  platform::Launcher& launcher() { return launcher_; }
  LogBuffer& log_buffer() { return log_buffer_; }
  events::ServiceEvents& events() { return events_; }  // the service's own log; takes no other lock

  // Whether a child is managed now (it may have ended by itself).
  bool has_child() const QZ_EXCLUDES(child_mutex_);

  // Ends the managed child, if any, and leaves the slot empty; logs the
  // stop as `client`'s doing. Then releases the child's reader, so that the
  // lines the child wrote are in the LogBuffer, and the pipe is closed,
  // when it returns. Holds the slot's lock until all that is done.
  void stop_child(const who::ClientIdentity& client) QZ_EXCLUDES(child_mutex_);

  // Makes the new child takes the old one's place: under one hold of the
  // slot's lock, ends the managed child as stop_child does, then calls
  // `launch`, which puts the new child in the (empty) slot or leaves it
  // empty and returns why. Returns what `launch` returned.
  using Launch = std::function<std::string(std::optional<ManagedChild>& slot)>;
  std::string replace_child(const who::ClientIdentity& client, const Launch& launch)
      QZ_EXCLUDES(child_mutex_);

 private:
  void stop_child_locked(const who::ClientIdentity& client) QZ_REQUIRES(child_mutex_);

  platform::Launcher& launcher_;
  mutable base::Mutex child_mutex_;
  std::optional<ManagedChild> child_ QZ_GUARDED_BY(child_mutex_);
  LogBuffer log_buffer_;
  events::ServiceEvents events_;
};

}  // namespace runner
