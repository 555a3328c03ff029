#include "who/fair_share.h"

#include <algorithm>

namespace who {

FairShare::Admission FairShare::admit(const AccountKey& key, Ticket ticket, std::size_t bytes) {
  Account& account = accounts_[key];
  const bool first = account.starts == 0;
  if (account.starts >= limits_.starts_per_account ||
      (!first && account.bytes + bytes > limits_.bytes_per_account)) {
    forget_if_empty(key);
    return Admission::kAccountFull;
  }
  if (starts_ >= limits_.starts_total || bytes_ + bytes > limits_.bytes_total) {
    forget_if_empty(key);
    return Admission::kServiceFull;
  }
  entries_.emplace(ticket, Entry{key, State::kQueued, bytes});
  if (account.queue.empty()) turns_.push_back(key);
  account.queue.push_back(ticket);
  ++account.starts;
  account.bytes += bytes;
  ++starts_;
  bytes_ += bytes;
  return Admission::kQueued;
}

bool FairShare::may_hash(const Account& account) const {
  return account.hashing < limits_.slots_per_account &&
         account.lingering < limits_.lingering_per_account;
}

std::optional<FairShare::Ticket> FairShare::next() {
  if (hashing_ >= limits_.slots || lingering_ >= limits_.lingering_total) return std::nullopt;
  // The first account in turn that may hash now; the ones passed over keep
  // their places.
  for (auto turn = turns_.begin(); turn != turns_.end(); ++turn) {
    Account& account = accounts_.at(*turn);
    if (!may_hash(account)) continue;
    const AccountKey key = *turn;
    turns_.erase(turn);
    const Ticket ticket = account.queue.front();
    account.queue.pop_front();
    if (!account.queue.empty()) turns_.push_back(key);
    entries_.at(ticket).state = State::kHashing;
    ++account.hashing;
    ++hashing_;
    return ticket;
  }
  return std::nullopt;
}

// Ends what a queued or hashing ticket counts as a start in progress.
void FairShare::release(Account& account, Entry& entry) {
  --account.starts;
  account.bytes -= entry.bytes;
  --starts_;
  bytes_ -= entry.bytes;
}

bool FairShare::withdraw(Ticket ticket) {
  auto found = entries_.find(ticket);
  if (found == entries_.end()) return false;
  Entry& entry = found->second;
  Account& account = accounts_.at(entry.account);
  switch (entry.state) {
    case State::kQueued: {
      release(account, entry);
      account.queue.erase(std::find(account.queue.begin(), account.queue.end(), ticket));
      if (account.queue.empty())
        turns_.erase(std::find(turns_.begin(), turns_.end(), entry.account));
      const AccountKey key = entry.account;
      entries_.erase(found);
      forget_if_empty(key);
      return false;
    }
    case State::kHashing:
      release(account, entry);
      entry.state = State::kLingering;
      --account.hashing;
      --hashing_;
      ++account.lingering;
      ++lingering_;
      return true;
    case State::kLingering:
      return true;
  }
  return false;
}

void FairShare::finished(Ticket ticket) {
  auto found = entries_.find(ticket);
  if (found == entries_.end()) return;
  Entry& entry = found->second;
  Account& account = accounts_.at(entry.account);
  if (entry.state == State::kHashing) {
    release(account, entry);
    --account.hashing;
    --hashing_;
  } else if (entry.state == State::kLingering) {
    --account.lingering;
    --lingering_;
  } else {
    return;  // queued work cannot have come back
  }
  const AccountKey key = entry.account;
  entries_.erase(found);
  forget_if_empty(key);
}

void FairShare::forget_if_empty(const AccountKey& key) {
  auto found = accounts_.find(key);
  if (found == accounts_.end()) return;
  const Account& account = found->second;
  if (account.starts == 0 && account.lingering == 0 && account.queue.empty()) {
    accounts_.erase(found);
  }
}

}  // namespace who
