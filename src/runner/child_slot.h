// ChildSlot: the one child process the service runs, or none, with the
// reader of its standard error.
//
// A start replaces the child in one call that goes down: under one hold of
// the slot's lock, the running child is ended and reaped, the reader of the
// new child's standard error is made, the child is spawned (the launcher
// hands the reader the pipe before it starts anything, so a child whose
// output nobody could read is never started), and it is recorded in the
// slot. Every launch and stop is logged as the doing of the client that
// asked.
//
// Lock order: the slot, then a reader's own lock, then the LogBuffer; never
// the reverse (a stop releases the reader, which appends the child's last
// lines, while it holds the slot). The slot's lock may be held for long (a
// stop waits for the child to end). What it guards is checked by the
// compiler (base/mutex.h).
//
// The run sequence makes the service's one slot over the service's
// launcher (platform/launcher.h) and hands it to the routes
// (host/control_port.h); tests make their own, over a fake launcher
// or the real one.
#pragma once

#include <asio/any_io_executor.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "base/mutex.h"
#include "base/result.h"
#include "events/service_events.h"
#include "platform/child_process.h"
#include "platform/launcher.h"
#include "platform/program_file.h"
#include "runner/log_buffer.h"
#include "runner/stderr_reader.h"
#include "who/client_identity.h"

namespace runner {

// A child and the capture of its standard error, which ends with it.
struct ManagedChild {
  platform::ChildProcess process;
  StderrReader reader;
};

// Why a launch did not happen, as the client and the log are told.
struct LaunchError {
  std::string text;
};

class ChildSlot {
 public:
  // `launcher` starts and stops the children, `log` takes what they write,
  // `events` is told of each launch and stop; the children's pipes are read
  // on `capture`. All must outlive the slot.
  ChildSlot(platform::Launcher& launcher, LogBuffer& log, events::ServiceEvents& events,
            asio::any_io_executor capture)
      : launcher_(launcher), log_(log), events_(events), capture_(std::move(capture)) {}

  // Whether a child is managed now (it may have ended by itself).
  bool has_child() const QZ_EXCLUDES(mutex_);

  // Ends the managed child, if any, and leaves the slot empty; logs the
  // stop as `client`'s doing. Then releases the child's reader, so that the
  // lines the child wrote are in the LogBuffer, and the pipe is closed,
  // when it returns.
  void stop(const who::ClientIdentity& client) QZ_EXCLUDES(mutex_);

  // Ends the managed child as stop does, then starts `program` (checked by
  // its caller) as [path, arg] with the reader of its standard error made
  // first, and keeps it in the slot: the new child's id, or why there is
  // none (the slot is empty then). The caller logs a launch error.
  base::Result<std::uint32_t, LaunchError> replace(const who::ClientIdentity& client,
                                                   platform::ProgramFile program,
                                                   const std::string& path, const std::string& arg)
      QZ_EXCLUDES(mutex_);

 private:
  void stop_locked(const who::ClientIdentity& client) QZ_REQUIRES(mutex_);

  platform::Launcher& launcher_;
  LogBuffer& log_;
  events::ServiceEvents& events_;
  const asio::any_io_executor capture_;
  mutable base::Mutex mutex_;
  std::optional<ManagedChild> child_ QZ_GUARDED_BY(mutex_);
};

}  // namespace runner
