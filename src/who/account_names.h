// AccountNames: the accounts that clients connect as, and their names,
// asked of the user database once per account and kept. A uid of one
// person's subordinate range is that person's account
// (subordinate_id_file.h).
//
// The database may be slow (NSS over LDAP or sssd, a domain controller), so
// it is never asked on a connection's thread: the lookups run one at a time
// on their own executor (a strand of the blocking pool, so that at most one
// of its threads ever waits on the database). A connection whose account's
// name is not known yet waits for the answer, but only until `patience`
// after that account's lookup began; later it goes on at once, with the
// account's id for a name, and a late answer serves the connections after
// it. Connections of accounts whose names are known never wait; those of
// an account met for the first time wait at most `patience`, whoever's
// lookup is slow.
//
// The names are kept for the service's life (a renamed account keeps its
// old name until the service restarts), for at most kMaxAccounts accounts;
// beyond that an account goes by its id.
//
// Safe from any thread. Lives in a shared_ptr: lookups keep it alive.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "platform/peer_account.h"
#include "who/client_identity.h"
#include "who/subordinate_id_file.h"

namespace who {

class AccountNames : public std::enable_shared_from_this<AccountNames> {
 public:
  using Clock = std::chrono::steady_clock;
  // Asks the user database for the name of an account (blocking).
  using Lookup = std::function<std::optional<std::string>(const std::string& account_id)>;

  static constexpr std::size_t kMaxAccounts = 4096;
  static constexpr Clock::duration kPatience = std::chrono::seconds(2);

  // `subordinates`: the ranges of subordinate uids; none, no uid is
  // another's.
  explicit AccountNames(asio::any_io_executor lookups,
                        std::shared_ptr<SubordinateIdFile> subordinates = nullptr,
                        Lookup lookup = default_lookup(), Clock::duration patience = kPatience);

  // The identity of the client that `owner` owns the connection numbered
  // `connection` for, with its account's name as far as known (see above).
  // Called from the connection's executor, where it resumes.
  asio::awaitable<ClientIdentity> identify(platform::PeerOwner owner, std::uint64_t connection);

 private:
  struct Entry {
    bool answered = false;
    std::optional<std::string> name;             // the database's answer; none: it has no name
    Clock::time_point deadline;                  // connections wait for the answer until then
    std::vector<std::function<void()>> waiters;  // to wake when the answer comes
  };
  struct LookupJob;

  static Lookup default_lookup();
  void answer(const std::string& account_id, std::optional<std::string> name);

  asio::any_io_executor lookups_;
  std::shared_ptr<SubordinateIdFile> subordinates_;
  Lookup lookup_;
  Clock::duration patience_;
  base::Mutex mutex_;
  std::map<std::string, Entry> entries_ QZ_GUARDED_BY(mutex_);  // by account id
};

}  // namespace who
