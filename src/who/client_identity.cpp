#include "who/client_identity.h"

#include "base/log_text.h"

namespace who {

AccountKey AccountKey::of_account(std::string_view account_id) {
  return AccountKey("account:" + std::string(account_id));
}

AccountKey AccountKey::unknown() {
  return AccountKey("unknown");
}

ClientIdentity anonymous_client(std::uint64_t connection) {
  ClientIdentity client;
  client.name = std::string(kUnknownClient);
  client.connection = connection;
  return client;
}

ClientIdentity known_client(platform::PeerOwner owner, std::string account_id,
                            std::optional<std::string> name, std::uint64_t connection) {
  ClientIdentity client;
  client.key = AccountKey::of_account(account_id);
  client.name = name ? std::move(*name) : platform::account_id_text(account_id);
  client.account_id = std::move(account_id);
  client.peer = std::move(owner);
  client.connection = connection;
  return client;
}

ClientIdentity known_client(platform::PeerOwner owner, std::optional<std::string> name,
                            std::uint64_t connection) {
  std::string account_id = owner.account_id;
  return known_client(std::move(owner), std::move(account_id), std::move(name), connection);
}

std::string describe_client(const ClientIdentity& client, std::optional<std::uint32_t> pid) {
  if (!client.known()) {
    return std::string(kUnknownClient) + " (connection " + std::to_string(client.connection) + ")";
  }
  const std::string id = platform::account_id_text(client.account_id);
  std::string details = client.name == id ? std::string() : id;
  if (client.peer.account_id != client.account_id) {
    details += (details.empty() ? "subordinate " : ", subordinate ") +
               platform::account_id_text(client.peer.account_id);
  }
  if (pid) details += (details.empty() ? "pid " : ", pid ") + std::to_string(*pid);
  std::string text = base::loggable(client.name);
  if (!details.empty()) text += " (" + details + ")";
  return text;
}

std::string describe_account(const ClientIdentity& client) {
  if (!client.known()) return "clients whose account is unknown";
  const std::string id = platform::account_id_text(client.account_id);
  return client.name == id ? id : base::loggable(client.name) + " (" + id + ")";
}

}  // namespace who
