#include "http/connection_table.h"

#include <algorithm>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <vector>

#include "hub/use_tuple.h"

namespace hub {

namespace {

std::int64_t now_ticks() {
  return std::chrono::steady_clock::now().time_since_epoch().count();
}

// Descriptors kept back from connections: the listener, files being
// hashed, children's pipes and their readers, the runtime's own.
constexpr std::uint64_t kReservedDescriptors = 128;
constexpr std::size_t kMinConnections = 32;

// The shares (connection_table.h): enough in reserve for several accounts
// that come fresh at once, and a share per account far beyond what a client
// needs (browsers open six per host) yet a quarter of the places at most.
constexpr std::size_t kMinReserve = 8;
constexpr std::size_t kReserveDivisor = 16;
constexpr std::size_t kMinShare = 16;
constexpr std::size_t kShareDivisor = 4;

}  // namespace

ConnectionShares connection_shares(std::size_t capacity) {
  ConnectionShares shares;
  shares.capacity = capacity;
  shares.reserve = std::min(capacity / 2, std::max(kMinReserve, capacity / kReserveDivisor));
  const std::size_t rest = capacity - shares.reserve;
  shares.per_account = std::min(rest, std::max(kMinShare, rest / kShareDivisor));
  return shares;
}

std::string connection_owner(const ClientIdentity& client) {
  return client.key.text();
}

std::size_t connection_capacity(std::uint64_t descriptor_limit) {
  if (descriptor_limit <= kReservedDescriptors + kMinConnections) return kMinConnections;
  const std::uint64_t room = descriptor_limit - kReservedDescriptors;
  return room > kMaxConnections ? kMaxConnections : static_cast<std::size_t>(room);
}

std::size_t open_socket_ceiling(std::uint64_t descriptor_limit, std::uint64_t own_descriptors) {
  const std::size_t capacity = connection_capacity(descriptor_limit);
  // Half of the descriptors kept back stay free for the service's work,
  // beyond those it holds for good (its event loops: three for each
  // processor).
  const std::uint64_t kept = kReservedDescriptors / 2 + own_descriptors;
  const std::uint64_t room = descriptor_limit > kept ? descriptor_limit - kept : 0;
  const std::uint64_t ceiling = std::min<std::uint64_t>(room, 2 * std::uint64_t{capacity});
  return ceiling < capacity ? capacity : static_cast<std::size_t>(ceiling);
}

ConnectionWatch::ConnectionWatch(ConnectionTable& table, asio::any_io_executor executor,
                                 std::function<void()> close)
    : table_(table), executor_(executor), close_(std::move(close)) {
  since_ = now_ticks();
}

ConnectionWatch::~ConnectionWatch() {
  table_.remove(*this);
}

void ConnectionWatch::set_state(State state, std::int64_t since, std::int64_t deadline) noexcept {
  state_ = state;
  since_ = since;
  deadline_ = deadline;
}

void ConnectionWatch::set_state(State state, std::chrono::steady_clock::duration limit) noexcept {
  const std::int64_t now = now_ticks();
  state_ = state;
  since_ = now;
  deadline_ = now + limit.count();
}

void ConnectionWatch::idle() noexcept {
  set_state(State::kIdle, table_.timeouts_.idle);
}

void ConnectionWatch::head() noexcept {
  set_state(State::kHead, table_.timeouts_.head);
}

void ConnectionWatch::body() noexcept {
  set_state(State::kBody, table_.timeouts_.body_stall);
}

void ConnectionWatch::writing() noexcept {
  set_state(State::kWriting, table_.timeouts_.write);
}

std::chrono::steady_clock::duration ConnectionWatch::write_limit() const {
  return table_.timeouts_.write;
}

void ConnectionWatch::busy() noexcept {
  set_state(State::kBusy, now_ticks(), kNoDeadline);
}

BodyBudget& ConnectionWatch::bodies() const {
  return table_.bodies();
}

void ConnectionWatch::close_soon() {
  asio::post(executor_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->close_now();
  });
}

void ConnectionWatch::close_if_expired(std::int64_t now) {
  asio::post(executor_, [weak = weak_from_this(), now] {
    if (auto self = weak.lock(); self && self->deadline_.load() <= now) self->close_now();
  });
}

void ConnectionWatch::close_now() {
  if (close_) close_();
}

std::shared_ptr<ConnectionWatch> ConnectionTable::add(
    const std::string& owner, asio::any_io_executor executor, std::function<void()> close,
    std::chrono::steady_clock::time_point arrived) {
  auto watch = std::make_shared<ConnectionWatch>(*this, executor, std::move(close));
  watch->owner_ = owner;
  watch->set_state(ConnectionWatch::State::kIdle, arrived.time_since_epoch().count(),
                   (arrived + timeouts_.idle).time_since_epoch().count());
  std::shared_ptr<ConnectionWatch> victim;
  // Watches looked at below are let go only after the lock: one whose
  // connection has just ended may be held by nothing else, and its end
  // takes the lock (remove).
  std::vector<std::shared_ptr<ConnectionWatch>> looked_at;
  {
    platform::MutexLock lock(mutex_);
    Holding& holding = owners_[owner];
    const std::size_t held = holding.open.size() - holding.leaving;
    const std::size_t in_use = open_ - leaving_;
    // An owner that holds connections already may not take the reserve.
    const std::size_t room = held > 0 ? shares_.capacity - shares_.reserve : shares_.capacity;
    if (held >= shares_.per_account || in_use >= room) {
      // The owner's own longest idle (or stuck) connection that is not at
      // work; never another owner's.
      for (const std::weak_ptr<ConnectionWatch>& entry : holding.open) {
        std::shared_ptr<ConnectionWatch> candidate = entry.lock();
        if (!candidate) continue;
        looked_at.push_back(candidate);
        if (candidate->evicted_ || candidate->state() == ConnectionWatch::State::kBusy) continue;
        if (!victim || candidate->since() < victim->since()) victim = std::move(candidate);
      }
      if (!victim) {
        if (holding.open.empty()) owners_.erase(owner);
        return nullptr;
      }
      victim->evicted_ = true;
      ++holding.leaving;
      ++leaving_;
    }
    watch->place_ = holding.open.insert(holding.open.end(), watch);
    watch->placed_ = true;
    ++open_;
  }
  if (victim) victim->close_soon();
  return watch;
}

std::size_t ConnectionTable::close_expired(std::chrono::steady_clock::time_point now) {
  const std::int64_t now_count = now.time_since_epoch().count();
  // Closed only after the lock, as in add(), each on its own executor. Every
  // watch looked at is let go only after the lock too: a connection that
  // ended meanwhile may be held by nothing else, and its end takes the lock
  // (remove), which on this thread would wait for itself for good.
  std::vector<std::shared_ptr<ConnectionWatch>> looked_at;
  {
    platform::MutexLock lock(mutex_);
    looked_at.reserve(open_);
    for (auto& [owner, holding] : owners_) {
      for (const std::weak_ptr<ConnectionWatch>& entry : holding.open) {
        if (std::shared_ptr<ConnectionWatch> watch = entry.lock()) {
          looked_at.push_back(std::move(watch));
        }
      }
    }
  }
  std::size_t expired = 0;
  for (const std::shared_ptr<ConnectionWatch>& watch : looked_at) {
    if (watch->deadline() > now_count) continue;
    watch->close_if_expired(now_count);
    ++expired;
  }
  return expired;
}

std::chrono::steady_clock::duration ConnectionTable::sweep_period() const {
  using std::chrono::milliseconds;
  const auto shortest =
      std::min({timeouts_.idle, timeouts_.head, timeouts_.body_stall, timeouts_.write});
  return std::clamp<std::chrono::steady_clock::duration>(shortest / 16, milliseconds(1),
                                                         std::chrono::seconds(1));
}

asio::awaitable<void> sweep_deadlines(std::weak_ptr<ConnectionTable> table) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    std::chrono::steady_clock::duration period;
    {
      std::shared_ptr<ConnectionTable> held = table.lock();
      if (!held) co_return;
      period = held->sweep_period();
      try {
        held->close_expired(std::chrono::steady_clock::now());
      } catch (...) {
        // No memory for the list or a close: the next sweep tries again.
        // The sweep itself never ends while the table lives.
      }
    }
    timer.expires_after(period);
    co_await timer.async_wait(use_tuple);
  }
}

void ConnectionTable::remove(ConnectionWatch& watch) {
  platform::MutexLock lock(mutex_);
  if (!watch.placed_) return;
  watch.placed_ = false;
  auto found = owners_.find(watch.owner_);
  if (found == owners_.end()) return;  // cannot happen: a placed watch's owner has an entry
  Holding& holding = found->second;
  holding.open.erase(watch.place_);
  --open_;
  if (watch.evicted_) {
    --holding.leaving;
    --leaving_;
  }
  if (holding.open.empty()) owners_.erase(found);
}

}  // namespace hub
