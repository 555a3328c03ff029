#include "who/account_names.h"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <utility>

#include "base/use_tuple.h"

namespace who {

namespace {

// Ends a connection's wait for a name: the timer it waits on is cancelled
// on the connection's own executor. The connection owns the timer; one
// that has stopped waiting (its patience ran out) has let it go, and its
// executor may be gone with it, so nothing is posted for it.
struct Wake {
  std::weak_ptr<asio::steady_timer> timer;
  void operator()() const {
    if (std::shared_ptr<asio::steady_timer> waiting = timer.lock()) {
      asio::post(waiting->get_executor(), [timer = timer] {
        if (std::shared_ptr<asio::steady_timer> still = timer.lock()) still->cancel();
      });
    }
  }
};

}  // namespace

struct AccountNames::LookupJob {
  std::shared_ptr<AccountNames> names;
  std::string account_id;
  void operator()() const { names->answer(account_id, names->lookup_(account_id)); }
};

AccountNames::AccountNames(asio::any_io_executor lookups,
                           std::shared_ptr<SubordinateIdFile> subordinates, Lookup lookup,
                           Clock::duration patience)
    : lookups_(std::move(lookups)),
      subordinates_(std::move(subordinates)),
      lookup_(std::move(lookup)),
      patience_(patience) {}

AccountNames::Lookup AccountNames::default_lookup() {
  return [](const std::string& account_id) { return platform::account_name(account_id); };
}

asio::awaitable<ClientIdentity> AccountNames::identify(platform::PeerOwner owner,
                                                       std::uint64_t connection) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  std::string account_id =
      subordinates_ ? subordinates_->account_of(owner.account_id) : owner.account_id;
  std::shared_ptr<asio::steady_timer> timer;
  {
    base::MutexLock lock(mutex_);
    auto found = entries_.find(account_id);
    if (found == entries_.end()) {
      if (entries_.size() >= kMaxAccounts) {
        co_return known_client(std::move(owner), std::move(account_id), std::nullopt, connection);
      }
      found = entries_.emplace(account_id, Entry{}).first;
      found->second.deadline = Clock::now() + patience_;
      asio::post(lookups_, LookupJob{shared_from_this(), account_id});
    }
    Entry& entry = found->second;
    if (entry.answered) {
      co_return known_client(std::move(owner), std::move(account_id), entry.name, connection);
    }
    if (Clock::now() < entry.deadline) {
      timer = std::make_shared<asio::steady_timer>(executor, entry.deadline);
      entry.waiters.push_back(Wake{timer});
    }
  }
  if (timer) co_await timer->async_wait(base::use_tuple);
  std::optional<std::string> name;
  {
    base::MutexLock lock(mutex_);
    // Entries are never removed, and a map's elements stay where they are.
    const Entry& entry = entries_.at(account_id);
    if (entry.answered) name = entry.name;
  }
  co_return known_client(std::move(owner), std::move(account_id), std::move(name), connection);
}

void AccountNames::answer(const std::string& account_id, std::optional<std::string> name) {
  std::vector<std::function<void()>> waiters;
  {
    base::MutexLock lock(mutex_);
    Entry& entry = entries_.at(account_id);
    entry.answered = true;
    entry.name = std::move(name);
    waiters.swap(entry.waiters);
  }
  for (const std::function<void()>& wake : waiters) wake();
}

}  // namespace who
