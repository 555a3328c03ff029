// ClientIdentity: who asks. The local account at the client's end of a
// connection (platform/peer_account.h finds it when the connection is
// accepted), its name, and what is known of the client's process. Every
// request carries the identity of its connection to the route handlers and
// the runner, and every event a request causes names it.
//
// AccountKey is what bounds and shares are kept by: equal for two
// connections of one account, a uid of one person's subordinate range
// counting as that person's account (subordinate_ids.h). Every connection
// whose owner could not be found (its client already gone) has one key,
// the same for all of them, so that however many there are they share one
// account's bounds; an unknown owner is never taken for any account, least
// of all the service's own (root, SYSTEM).
//
// Plain values, but for the one ClientProcess their copies share: copied
// freely and used from any thread.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/mutex.h"
#include "platform/peer_account.h"

namespace who {

class AccountKey {
 public:
  // The account with the system's id `account_id` (a uid, a SID).
  static AccountKey of_account(std::string_view account_id);
  // The one account of every client whose owner is unknown.
  static AccountKey unknown();

  const std::string& text() const { return text_; }  // "account:1000", "unknown"

  friend bool operator==(const AccountKey&, const AccountKey&) = default;
  friend std::strong_ordering operator<=>(const AccountKey&, const AccountKey&) = default;

 private:
  explicit AccountKey(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// Which process holds the client's end of a connection, as far as a search
// found it (service_events.h looks, off every path that serves the client).
// One per connection, shared by the copies of its identity: searched for
// once. Safe from any thread.
class ClientProcess {
 public:
  enum class State { kUnasked, kAsked, kAnswered };

  // Marks a search as asked for; false when one was asked for already.
  bool ask() {
    base::MutexLock lock(mutex_);
    if (state_ != State::kUnasked) return false;
    state_ = State::kAsked;
    return true;
  }
  // The answer, once a search gave one.
  void answer(std::optional<std::uint32_t> pid) {
    base::MutexLock lock(mutex_);
    state_ = State::kAnswered;
    pid_ = pid;
  }
  State state() const {
    base::MutexLock lock(mutex_);
    return state_;
  }
  std::optional<std::uint32_t> pid() const {
    base::MutexLock lock(mutex_);
    return pid_;
  }

 private:
  mutable base::Mutex mutex_;
  State state_ QZ_GUARDED_BY(mutex_) = State::kUnasked;
  std::optional<std::uint32_t> pid_ QZ_GUARDED_BY(mutex_);
};

struct ClientIdentity {
  AccountKey key = AccountKey::unknown();
  // The system's id of the account ("1000", "S-1-5-21-..."): for a
  // subordinate uid, the owner of its range. Empty when the owner is
  // unknown.
  std::string account_id;
  // For people: the user database's name of the account, or its id when it
  // has none, or kUnknownClient. Not unique: never compare or key on it.
  std::string name;
  // The owner as the system named it: the uid that owns the client's socket
  // (a subordinate one, maybe), or the client process's token. What the
  // client may do is asked as this owner, who may do less than the account.
  platform::PeerOwner peer;
  std::uint64_t connection = 0;  // the connection's number, in the order accepted
  // The client's process, when a search has found it (Linux; Windows has
  // it from the lookup, in `peer`).
  std::shared_ptr<ClientProcess> process = std::make_shared<ClientProcess>();

  bool known() const { return !account_id.empty(); }
};

inline constexpr std::string_view kUnknownClient = "an unknown client";

// The client whose connection's owner could not be found.
ClientIdentity anonymous_client(std::uint64_t connection);

// The client that `owner` names, of the account `account_id` (the owner's
// own id, or the owner of the subordinate range that holds it), called
// `name` by the user database (nullopt: the database has no name for it,
// and its id stands in).
ClientIdentity known_client(platform::PeerOwner owner, std::string account_id,
                            std::optional<std::string> name, std::uint64_t connection);
// The same, for an owner that is its own account.
ClientIdentity known_client(platform::PeerOwner owner, std::optional<std::string> name,
                            std::uint64_t connection);

// How events name the client: "nobody (uid 65534, pid 4242)",
// "alice (uid 1000)" when the process is not known, "alice (uid 1000,
// subordinate uid 100005)" for a uid of alice's range, or "an unknown
// client (connection 17)". The name is escaped for the log.
std::string describe_client(const ClientIdentity& client, std::optional<std::uint32_t> pid);

// How the count of left-out events names whose they were: "nobody (uid
// 65534)", or "clients whose account is unknown" (who share a budget).
std::string describe_account(const ClientIdentity& client);

}  // namespace who

template <>
struct std::hash<who::AccountKey> {
  std::size_t operator()(const who::AccountKey& key) const noexcept {
    return std::hash<std::string>{}(key.text());
  }
};
