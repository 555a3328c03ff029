// The lookup of who is at the client's end of a loopback connection, with
// this test program at both ends: it names this program's account and, by
// the socket, this program's process; once the client has closed its end,
// it names no one (the system reports root or the idle process for such a
// socket, which must never be taken for the client).
#include "platform/peer_account.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <thread>

#include "support/own_account.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace unit {
namespace {

using asio::ip::tcp;

struct Connected {
  tcp::socket client;
  tcp::socket server;
};

Connected connect_to_self(asio::io_context& context) {
  platform::ensure_socket_library();
  tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(context);
  client.connect(acceptor.local_endpoint());
  tcp::socket server = acceptor.accept();
  return {std::move(client), std::move(server)};
}

// Wine's TCP table names no owner for a connection whose two ends are in
// one process, as here (a client in another process it names: the
// black-box ServiceLogTest shows the service's events naming it).
bool under_wine() {
#ifdef _WIN32
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
#else
  return false;
#endif
}

TEST(PeerOwnerFinderTest, NamesTheAccountAndTheProcessAtTheClientsEnd) {
  if (under_wine()) GTEST_SKIP() << "Wine names no owner of a connection to the same process";
  asio::io_context context;
  Connected connected = connect_to_self(context);
  platform::PeerOwnerFinder finder;
  platform::Result<platform::PeerOwner> owner = finder.find(connected.server.native_handle());
  ASSERT_TRUE(owner.ok()) << platform::system_error_text(owner.error());
  EXPECT_EQ(owner.value().account_id, own_account_id());
  // The search is bounded; here it has all the time and descriptors it
  // wants (as root in CI, every process of the parallel tests is this
  // account's).
  const platform::ProcessSearchBudget unbounded{std::chrono::seconds(30), SIZE_MAX};
  EXPECT_EQ(platform::find_client_process(owner.value(), unbounded), own_pid());
  // The finder is used again for the next connection.
  Connected next = connect_to_self(context);
  owner = finder.find(next.server.native_handle());
  ASSERT_TRUE(owner.ok()) << platform::system_error_text(owner.error());
  EXPECT_EQ(owner.value().account_id, own_account_id());
}

TEST(PeerOwnerFinderTest, AClientThatHasClosedItsEndIsNobody) {
  asio::io_context context;
  Connected connected = connect_to_self(context);
  connected.client.close();
  // The client's socket lingers (FIN_WAIT, then TIME_WAIT once the server
  // closes too) without an owner.
  platform::PeerOwnerFinder finder;
  platform::Result<platform::PeerOwner> owner = finder.find(connected.server.native_handle());
  EXPECT_FALSE(owner.ok()) << "found account " << owner.value().account_id;
}

TEST(AccountNameTest, TheUserDatabaseNamesTheAccount) {
  const std::optional<std::string> name = platform::account_name(own_account_id());
  ASSERT_TRUE(name.has_value());
  // Windows names the domain before the user ("HOST\user").
  const std::string user = own_user_name();
  const bool after_domain = name->size() > user.size() && name->ends_with(user) &&
                            (*name)[name->size() - user.size() - 1] == '\\';
  EXPECT_TRUE(*name == user || after_domain) << *name;
  EXPECT_EQ(platform::account_name("not an account"), std::nullopt);
}

}  // namespace
}  // namespace unit
