// Who asks: the keys that bounds are kept by, how events name a client, and
// how account names are found without a slow user database holding up a
// connection for longer than its patience.
#include "who/client_identity.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <unordered_set>

#include "who/account_names.h"

namespace who {
namespace {

using namespace std::chrono_literals;

platform::PeerOwner owner(std::string account_id, std::optional<std::uint32_t> pid = {}) {
  platform::PeerOwner found;
  found.account_id = std::move(account_id);
  found.process.pid = pid;
  return found;
}

TEST(ClientIdentityTest, OneKeyPerAccountAndOneForEveryUnknownClient) {
  const ClientIdentity alice_1 = known_client(owner("1000"), "alice", 1);
  const ClientIdentity alice_2 = known_client(owner("1000"), "alice", 2);
  // A uid of alice's subordinate range is alice's account.
  const ClientIdentity alice_3 = known_client(owner("100005"), "1000", "alice", 3);
  const ClientIdentity root = known_client(owner("0"), "root", 4);
  const ClientIdentity unknown_5 = anonymous_client(5);
  const ClientIdentity unknown_6 = anonymous_client(6);
  EXPECT_EQ(alice_1.key, alice_2.key);
  EXPECT_EQ(alice_1.key, alice_3.key);
  EXPECT_EQ(alice_3.peer.account_id, "100005") << "what it may do is asked as its own uid";
  EXPECT_EQ(unknown_5.key, unknown_6.key) << "unknown clients share one account's bounds";
  std::unordered_set<AccountKey> keys = {alice_1.key, root.key, unknown_5.key};
  EXPECT_EQ(keys.size(), 3u);
  // Not even with the account whose id is the connection's number.
  EXPECT_NE(anonymous_client(1000).key, alice_1.key);
  EXPECT_NE(anonymous_client(0).key, root.key);
  EXPECT_FALSE(unknown_5.known());
  EXPECT_TRUE(root.known());
}

TEST(ClientIdentityTest, EventsNameTheAccountItsIdAndTheProcess) {
  const std::string id_1000 = platform::account_id_text("1000");
  struct Case {
    ClientIdentity client;
    std::optional<std::uint32_t> pid;
    std::string described;
  } cases[] = {
      {known_client(owner("1000"), "alice", 1), 4242, "alice (" + id_1000 + ", pid 4242)"},
      {known_client(owner("1000"), "alice", 1), std::nullopt, "alice (" + id_1000 + ")"},
      // No name in the user database: the id stands in, once.
      {known_client(owner("1000"), std::nullopt, 1), 7, id_1000 + " (pid 7)"},
      {known_client(owner("1000"), std::nullopt, 1), std::nullopt, id_1000},
      // A name is the database's text: escaped like any text in an event.
      {known_client(owner("1000"), "eve\n<3>forged", 1), std::nullopt,
       "eve\\n<3>forged (" + id_1000 + ")"},
      // A subordinate uid: the account it counts as, and the uid itself.
      {known_client(owner("100005"), "1000", "alice", 1), 9,
       "alice (" + id_1000 + ", subordinate " + platform::account_id_text("100005") + ", pid 9)"},
      {anonymous_client(17), std::nullopt, "an unknown client (connection 17)"},
  };
  for (const Case& c : cases) EXPECT_EQ(describe_client(c.client, c.pid), c.described);
}

// A user database the test answers for: each lookup waits until the test
// lets it go (or answers at once when `immediate`), and counts.
class FakeDatabase {
 public:
  explicit FakeDatabase(bool immediate) : open_(immediate) {}

  AccountNames::Lookup lookup() {
    return [this](const std::string& account_id) -> std::optional<std::string> {
      ++lookups_;
      std::unique_lock lock(mutex_);
      opened_.wait(lock, [this] { return open_; });
      if (account_id == "1000") return "alice";
      return std::nullopt;
    };
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }
  int lookups() const { return lookups_; }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_;
  std::atomic<int> lookups_{0};
};

// Runs identify() on a connection's executor of its own, as the service does.
ClientIdentity identify(AccountNames& names, platform::PeerOwner owner) {
  asio::io_context connection;
  std::future<ClientIdentity> identity =
      asio::co_spawn(connection, names.identify(std::move(owner), 1), asio::use_future);
  connection.run();
  return identity.get();
}

TEST(AccountNamesTest, AsksTheDatabaseOncePerAccount) {
  asio::thread_pool pool(1);
  FakeDatabase database(true);
  auto names =
      std::make_shared<AccountNames>(asio::make_strand(pool), nullptr, database.lookup(), 10s);
  EXPECT_EQ(identify(*names, owner("1000", 31)).name, "alice");
  const ClientIdentity again = identify(*names, owner("1000", 32));
  EXPECT_EQ(again.name, "alice");
  EXPECT_EQ(again.peer.process.pid, 32u);
  EXPECT_EQ(again.key, AccountKey::of_account("1000"));
  // No name for it: its id stands in.
  EXPECT_EQ(identify(*names, owner("1001")).name, platform::account_id_text("1001"));
  EXPECT_EQ(database.lookups(), 2);
}

TEST(AccountNamesTest, ASlowDatabaseHoldsAConnectionUpOnlyForItsPatience) {
  asio::thread_pool pool(1);
  FakeDatabase database(false);
  auto names =
      std::make_shared<AccountNames>(asio::make_strand(pool), nullptr, database.lookup(), 200ms);
  const auto began = std::chrono::steady_clock::now();
  // The first connection waits for the answer, up to its patience, then
  // goes on by the account's id.
  EXPECT_EQ(identify(*names, owner("1000")).name, platform::account_id_text("1000"));
  EXPECT_GE(std::chrono::steady_clock::now() - began, 200ms);
  // Later ones of the same account do not wait again, nor ask again.
  const auto second = std::chrono::steady_clock::now();
  EXPECT_EQ(identify(*names, owner("1000")).name, platform::account_id_text("1000"));
  EXPECT_LT(std::chrono::steady_clock::now() - second, 200ms);
  database.open();
  pool.join();
  // The late answer serves the connections after it.
  EXPECT_EQ(identify(*names, owner("1000")).name, "alice");
  EXPECT_EQ(database.lookups(), 1);
}

TEST(AccountNamesTest, AWaitingConnectionGoesOnAsSoonAsTheAnswerComes) {
  asio::thread_pool pool(1);
  FakeDatabase database(false);
  auto names =
      std::make_shared<AccountNames>(asio::make_strand(pool), nullptr, database.lookup(), 1h);
  std::thread answer([&database] {
    std::this_thread::sleep_for(50ms);
    database.open();
  });
  EXPECT_EQ(identify(*names, owner("1000")).name, "alice");
  answer.join();
}

}  // namespace
}  // namespace who
