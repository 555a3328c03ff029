// HashingQueue: checks and hashes the files that starts name, fairly among
// the accounts that ask and within bounds, on threads of its own.
//
// A start is counted against its account from the moment it is submitted
// until its answer is known. In its turn, its thread first sees whether the
// asker could reach the path itself (platform/path_reach.h, bounded by
// check_bound); a path it could not reach is answered as a missing one and
// nothing of it is read. Only then is the file hashed, and it must be the
// very file the asker reached. An asker whose account is unknown (its
// client gone by the time it was looked for) is not checked: its file is
// hashed, and it is shown nothing of it.
//
// Which start hashes next is FairShare's rule (fair_share.h): per-account
// queues served round-robin over a few slots, one slot per account, and
// bounds on the starts waiting, per account and in all. Each hashing runs
// on a thread started for it; what bounds it:
//   - a file larger than max_bytes is refused before it is read;
//   - a start whose asker leaves (the request's coroutine is cancelled) is
//     withdrawn at once, queued or hashing, and its hashing stops before
//     its next read;
//   - a hashing not done within time_bound is given up the same way.
// A read that never returns (a file on a hung network or FUSE mount) is
// not waited for: its slot is free for others once its asker leaves or its
// time runs out, and its thread, which nothing can interrupt, is left to
// come back when it can. Such threads are counted against their account
// and the service (FairShareLimits::lingering_*), so the service never
// grows beyond slots + lingering_total hashing threads.
//
// Files are opened and hashed through the launcher it is given
// (platform/launcher.h), which must outlive it.
//
// Thread-safe. Shared by the route handlers (shared_ptr: the hashing
// threads keep it alive).
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/mutex.h"
#include "platform/launcher.h"
#include "platform/path_reach.h"
#include "platform/peer_account.h"
#include "platform/program_file.h"
#include "who/client_identity.h"
#include "who/fair_share.h"

namespace runner {

struct HashingOptions {
  who::FairShareLimits limits;
  std::chrono::milliseconds time_bound{10000};
  std::chrono::milliseconds check_bound{2000};
  std::uint64_t max_bytes = std::uint64_t{1} << 30;
  std::string_view permitted_digest;
};

class HashingQueue : public std::enable_shared_from_this<HashingQueue> {
 public:
  enum class Outcome {
    kHashed,       // `hashed` says how it went (a digest, or why none)
    kAccountFull,  // refused: the account has too many starts in progress
    kServiceFull,  // refused: the service has
    kTimedOut,     // given up after the time bound
    kCancelled,    // the asker left
  };
  struct Result {
    Outcome outcome = Outcome::kCancelled;
    platform::HashedProgram hashed;
    // What the asker could do with the file hashed; nothing for an asker
    // whose account is unknown.
    platform::PathReach reach;
  };

  static std::shared_ptr<HashingQueue> create(platform::Launcher& launcher, HashingOptions options);

  // Checks and hashes the file at `path` for `account`, asked by `asker`
  // (the connection's owner as found; nullopt when unknown), whose start
  // holds `bytes` of parameters. Must be awaited on a serialising executor
  // (a strand); a terminal cancellation of the awaiting coroutine withdraws
  // the start.
  asio::awaitable<Result> hash(who::AccountKey account, std::optional<platform::PeerOwner> asker,
                               std::string path, std::size_t bytes);

  const HashingOptions& options() const { return options_; }

 private:
  struct Job;
  HashingQueue(platform::Launcher& launcher, HashingOptions options)
      : launcher_(launcher), options_(std::move(options)), share_(options_.limits) {}

  who::FairShare::Admission submit(const who::AccountKey& account, const std::shared_ptr<Job>& job,
                                   std::size_t bytes);
  void withdraw(const std::shared_ptr<Job>& job);
  void start_ready_locked() QZ_REQUIRES(mutex_);
  void work();
  // Checks and hashes `job`, and tells its asker; the worker then frees its slot.
  void run(const std::shared_ptr<Job>& job);

  platform::Launcher& launcher_;
  const HashingOptions options_;
  base::Mutex mutex_;
  who::FairShare share_ QZ_GUARDED_BY(mutex_);
  std::unordered_map<who::FairShare::Ticket, std::shared_ptr<Job>> queued_ QZ_GUARDED_BY(mutex_);
  who::FairShare::Ticket next_ticket_ QZ_GUARDED_BY(mutex_) = 1;
  // Starts given a slot, for the next idle worker; and the idle workers.
  std::deque<std::shared_ptr<Job>> ready_ QZ_GUARDED_BY(mutex_);
  std::size_t idle_workers_ QZ_GUARDED_BY(mutex_) = 0;
  std::condition_variable work_ready_;
};

}  // namespace runner
