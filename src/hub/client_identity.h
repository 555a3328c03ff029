// ClientIdentity: who asks. The local account at the client's end of a
// connection (platform/peer_account.h finds it when the connection is
// accepted), its name, and what is known of the client's process. Every
// request carries the identity of its connection to the route handlers and
// the hub, and every event a request causes names it.
//
// AccountKey is what bounds and shares are kept by: equal for two
// connections of one account, and, for a connection whose owner could not
// be found (its client already gone), a key of that connection alone. An
// unknown owner is never taken for any account, least of all the service's
// own (root, SYSTEM).
//
// Plain values: copied freely and used from any thread.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/peer_account.h"

namespace hub {

class AccountKey {
 public:
  // The account with the system's id `account_id` (a uid, a SID).
  static AccountKey of_account(std::string_view account_id);
  // The anonymous account of the connection numbered `connection`.
  static AccountKey of_connection(std::uint64_t connection);

  const std::string& text() const { return text_; }  // "account:1000", "connection:17"

  friend bool operator==(const AccountKey&, const AccountKey&) = default;
  friend std::strong_ordering operator<=>(const AccountKey&, const AccountKey&) = default;

 private:
  explicit AccountKey(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

struct ClientIdentity {
  AccountKey key = AccountKey::of_connection(0);
  // The system's id of the account ("1000", "S-1-5-21-..."); empty when the
  // owner is unknown.
  std::string account_id;
  // For people: the user database's name, or the id when it has none, or
  // kUnknownClient. Not unique: never compare or key on it.
  std::string name;
  platform::PeerProcess process;
  std::uint64_t connection = 0;  // the connection's number, in the order accepted

  bool known() const { return !account_id.empty(); }
};

inline constexpr std::string_view kUnknownClient = "an unknown client";

// The client whose connection's owner could not be found.
ClientIdentity anonymous_client(std::uint64_t connection);

// The client that `owner` names, called `name` by the user database
// (nullopt: the database has no name for it, and its id stands in).
ClientIdentity known_client(platform::PeerOwner owner, std::optional<std::string> name,
                            std::uint64_t connection);

// How events name the client: "nobody (uid 65534, pid 4242)",
// "alice (uid 1000)" when the process is not known, or "an unknown client
// (connection 17)". The name is escaped for the log.
std::string describe_client(const ClientIdentity& client, std::optional<std::uint32_t> pid);

}  // namespace hub

template <>
struct std::hash<hub::AccountKey> {
  std::size_t operator()(const hub::AccountKey& key) const noexcept {
    return std::hash<std::string>{}(key.text());
  }
};
