// FairShare: who hashes next. The bookkeeping of the hashing slots, kept
// apart from threads and clocks so that its rules can be tested alone.
//
// Every start that is to be hashed is admitted as a ticket of its account
// (AccountKey), or refused at once when its account, or the service, has
// too many starts in progress already (queued or hashing) or their
// parameters would hold too many bytes. Each account has a FIFO queue; the
// accounts with queued tickets are served round-robin, one ticket per turn,
// over a fixed number of slots, and an account never holds more than
// `slots_per_account` of them: with one slot per account and two slots, a
// single account can never keep another from hashing.
//
// A ticket whose asker left, or whose time ran out, is withdrawn: queued,
// it is simply dropped; hashing, its slot is free for the next ticket at
// once, while the work itself, which may be stuck in a read that never
// returns, lingers until finished() says it came back. Lingering work is a
// thread the service cannot reclaim, so it is counted: an account with
// `lingering_per_account` of them is given no slot until one comes back,
// and no slot at all is given while `lingering_total` linger. So a file
// whose read never returns costs its account a slot for one time bound
// only, and the service a bounded number of threads.
//
// Not thread-safe: the owner locks (hashing_queue.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <unordered_map>

#include "who/client_identity.h"

namespace who {

struct FairShareLimits {
  std::size_t slots = 2;
  std::size_t slots_per_account = 1;
  // Starts in progress (queued or hashing), per account and in all.
  std::size_t starts_per_account = 8;
  std::size_t starts_total = 64;
  // Bytes of their parameters, per account and in all. An account's first
  // start is admitted whatever its size (the body limit bounds it).
  std::size_t bytes_per_account = 2 * 1024 * 1024;
  std::size_t bytes_total = 16 * 1024 * 1024;
  // Withdrawn work that has not come back yet.
  std::size_t lingering_per_account = 2;
  std::size_t lingering_total = 16;
};

class FairShare {
 public:
  using Ticket = std::uint64_t;

  enum class Admission { kQueued, kAccountFull, kServiceFull };

  explicit FairShare(FairShareLimits limits = {}) : limits_(limits) {}

  // Queues `ticket` (new, unique) for `account`, holding `bytes`.
  Admission admit(const AccountKey& account, Ticket ticket, std::size_t bytes);

  // The next queued ticket to get a free slot, now hashing; nullopt when
  // no slot is free or no queued ticket may have one. Call until nullopt
  // after every change.
  std::optional<Ticket> next();

  // The asker of `ticket` left or its time ran out: dropped from its queue,
  // or, when hashing, its slot freed and its work lingering. True when the
  // ticket was hashing (its work has still to come back).
  bool withdraw(Ticket ticket);

  // The work of a hashing or lingering ticket came back: the ticket is
  // gone, and its slot (if it still had one) free.
  void finished(Ticket ticket);

  // For tests and diagnostics.
  std::size_t hashing() const { return hashing_; }
  std::size_t lingering() const { return lingering_; }
  std::size_t in_progress() const { return starts_; }

 private:
  enum class State { kQueued, kHashing, kLingering };
  struct Entry {
    AccountKey account;
    State state;
    std::size_t bytes;
  };
  struct Account {
    std::deque<Ticket> queue;
    std::size_t starts = 0;  // queued or hashing
    std::size_t bytes = 0;
    std::size_t hashing = 0;
    std::size_t lingering = 0;
  };

  bool may_hash(const Account& account) const;
  void release(Account& account, Entry& entry);
  void forget_if_empty(const AccountKey& key);

  FairShareLimits limits_;
  std::unordered_map<Ticket, Entry> entries_;
  std::map<AccountKey, Account> accounts_;
  // Accounts with queued tickets, in the order they are to be served.
  std::deque<AccountKey> turns_;
  std::size_t starts_ = 0;
  std::size_t bytes_ = 0;
  std::size_t hashing_ = 0;
  std::size_t lingering_ = 0;
};

}  // namespace who
