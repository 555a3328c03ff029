/*
 * Builds the identity that a connection's requests carry and the text that events use for it. An
 * identity made without an owner keeps an empty account id, and that emptiness, not the name,
 * later selects the wording for an unknown client.
 */
#include "hub/client_identity.h"

#include "hub/service_events.h"

namespace hub {

AccountKey AccountKey::of_account(std::string_view account_id) {
  // The prefixes keep the two kinds of key apart: account "17" gives "account:17", connection 17
  // gives "connection:17".
  return AccountKey("account:" + std::string(account_id));
}

AccountKey AccountKey::of_connection(std::uint64_t connection) {
  return AccountKey("connection:" + std::to_string(connection));
}

ClientIdentity anonymous_client(std::uint64_t connection) {
  ClientIdentity client;
  client.key = AccountKey::of_connection(connection);
  client.name = std::string(kUnknownClient);
  client.connection = connection;
  return client;
}

ClientIdentity known_client(platform::PeerOwner owner, std::optional<std::string> name,
                            std::uint64_t connection) {
  ClientIdentity client;
  client.key = AccountKey::of_account(owner.account_id);
  // Must come before the move below, since the fallback still reads owner.account_id.
  client.name = name ? std::move(*name) : platform::account_id_text(owner.account_id);
  client.account_id = std::move(owner.account_id);
  client.process = owner.process;
  client.connection = connection;
  return client;
}

std::string describe_client(const ClientIdentity& client, std::optional<std::uint32_t> pid) {
  if (!client.known()) {
    return std::string(kUnknownClient) + " (connection " + std::to_string(client.connection) + ")";
  }
  const std::string id = platform::account_id_text(client.account_id);
  // A name that is already the id's text is not repeated in the brackets, which then hold the pid
  // alone or are left out.
  std::string details = client.name == id ? std::string() : id;
  if (pid) details += (details.empty() ? "pid " : ", pid ") + std::to_string(*pid);
  std::string text = loggable(client.name);
  if (!details.empty()) text += " (" + details + ")";
  return text;
}

}  // namespace hub
