#include "http/connection_table.h"

#include <algorithm>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <iterator>
#include <vector>

#include "base/use_tuple.h"
#include "platform/memory_release.h"

namespace http {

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

// How far back among an owner's ready connections a newcomer is placed by
// its arrival (ConnectionTable::add).
constexpr int kPlacementWalk = 16;

}  // namespace

ConnectionShares connection_shares(std::size_t capacity) {
  ConnectionShares shares;
  shares.capacity = capacity;
  shares.reserve = std::min(capacity / 2, std::max(kMinReserve, capacity / kReserveDivisor));
  const std::size_t rest = capacity - shares.reserve;
  shares.per_account = std::min(rest, std::max(kMinShare, rest / kShareDivisor));
  return shares;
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
  take_place(state);
}

void ConnectionWatch::set_state(State state, std::chrono::steady_clock::duration limit) noexcept {
  const std::int64_t now = now_ticks();
  set_state(state, now, now + limit.count());
}

void ConnectionWatch::take_place(State state) noexcept {
  if (!holding_) return;  // not placed yet
  ConnectionHolding& holding = *holding_;
  base::MutexLock lock(holding.mutex);
  switch (line_) {
    case Line::kNone:
    case Line::kLeaving:
      return;  // gone from the lines, or on its way out: stays there
    case Line::kReady:
      if (state == State::kBusy) {
        holding.busy.splice(holding.busy.end(), holding.ready, place_);
        line_ = Line::kBusy;
      } else {
        holding.ready.splice(holding.ready.end(), holding.ready, place_);
      }
      return;
    case Line::kBusy:
      if (state != State::kBusy) {
        holding.ready.splice(holding.ready.end(), holding.busy, place_);
        line_ = Line::kReady;
      }
      return;
  }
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
  const std::int64_t arrived_ticks = arrived.time_since_epoch().count();
  watch->set_state(ConnectionWatch::State::kIdle, arrived_ticks,
                   (arrived + timeouts_.idle).time_since_epoch().count());
  // The one chosen to make room is let go only after the locks: a watch
  // whose connection has just ended may be held by nothing else, and its
  // end takes the lock (remove).
  std::shared_ptr<ConnectionWatch> victim;
  {
    base::MutexLock lock(mutex_);
    std::shared_ptr<ConnectionHolding>& entry = owners_[owner];
    if (!entry) entry = std::make_shared<ConnectionHolding>();
    const std::shared_ptr<ConnectionHolding> holding = entry;
    base::MutexLock holding_lock(holding->mutex);
    const std::size_t held = holding->open - holding->evicted;
    const std::size_t in_use = open_ - leaving_;
    // An owner that holds connections already may not take the reserve.
    const std::size_t room = held > 0 ? shares_.capacity - shares_.reserve : shares_.capacity;
    if (held >= shares_.per_account || in_use >= room) {
      // The owner's own idlest (or most stuck) connection that is not at
      // work, the front of its ready line; never another owner's. One whose
      // last holder has just let go is already ending (its removal waits
      // for this lock): it goes to the leaving line too, and the next one
      // is taken.
      while (!victim && !holding->ready.empty()) {
        const auto front = holding->ready.begin();
        ConnectionWatch& chosen = *front->watch;
        holding->leaving.splice(holding->leaving.end(), holding->ready, front);
        chosen.line_ = ConnectionWatch::Line::kLeaving;
        chosen.evicted_ = true;
        ++holding->evicted;
        ++leaving_;
        victim = front->held.lock();
      }
      if (!victim) {
        if (holding->open == 0) owners_.erase(owner);
        return nullptr;
      }
    }
    // In the ready line by its arrival: connections are placed by the
    // loops of several workers after their lookups, in no set order, so a
    // newcomer may have arrived before the last few placed. The walk back
    // is bounded, so that a burst placed out of order costs nothing more
    // than a slightly unfair order among the burst.
    auto place = holding->ready.end();
    for (int step = 0; step < kPlacementWalk && place != holding->ready.begin(); ++step) {
      if (std::prev(place)->watch->since() <= arrived_ticks) break;
      --place;
    }
    watch->place_ = holding->ready.insert(place, ConnectionPlace{watch.get(), watch});
    watch->line_ = ConnectionWatch::Line::kReady;
    watch->holding_ = holding;
    ++holding->open;
    ++open_;
    peak_ = std::max(peak_, open_);
    came_since_release_ = true;
  }
  if (victim) victim->close_soon();
  return watch;
}

std::size_t ConnectionTable::close_expired(std::chrono::steady_clock::time_point now) {
  const std::int64_t now_count = now.time_since_epoch().count();
  // The owners first, under the table's lock; then each owner's ready line
  // under its own, so that no lock is held for the whole table. Closed only
  // after the locks, each on its own executor. Every watch looked at is let
  // go only after the locks too: a connection that ended meanwhile may be
  // held by nothing else, and its end takes the locks (remove), which on
  // this thread would wait for themselves for good.
  std::vector<std::shared_ptr<ConnectionHolding>> holdings;
  {
    base::MutexLock lock(mutex_);
    holdings.reserve(owners_.size());
    for (const auto& [owner, holding] : owners_) holdings.push_back(holding);
  }
  std::vector<std::shared_ptr<ConnectionWatch>> expired;
  for (const std::shared_ptr<ConnectionHolding>& holding : holdings) {
    base::MutexLock lock(holding->mutex);
    // Busy connections have no deadline, and those leaving are closing.
    for (const ConnectionPlace& place : holding->ready) {
      if (place.watch->deadline() > now_count) continue;
      if (std::shared_ptr<ConnectionWatch> watch = place.held.lock()) {
        expired.push_back(std::move(watch));
      }
    }
  }
  for (const std::shared_ptr<ConnectionWatch>& watch : expired) watch->close_if_expired(now_count);
  return expired.size();
}

bool ConnectionTable::burst_ended() {
  base::MutexLock lock(mutex_);
  const bool quiet = open_ == 0 && came_since_release_;
  if (peak_ < open_ + kBurst && !quiet) return false;
  peak_ = open_;
  came_since_release_ = false;
  return true;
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
        if (held->burst_ended()) platform::release_freed_memory();
      } catch (...) {
        // No memory for the list or a close: the next sweep tries again.
        // The sweep itself never ends while the table lives.
      }
    }
    timer.expires_after(period);
    co_await timer.async_wait(base::use_tuple);
  }
}

void ConnectionTable::remove(ConnectionWatch& watch) {
  base::MutexLock lock(mutex_);
  if (!watch.holding_) return;  // never placed
  const std::shared_ptr<ConnectionHolding> holding = std::move(watch.holding_);
  {
    base::MutexLock holding_lock(holding->mutex);
    switch (watch.line_) {
      case ConnectionWatch::Line::kReady:
        holding->ready.erase(watch.place_);
        break;
      case ConnectionWatch::Line::kBusy:
        holding->busy.erase(watch.place_);
        break;
      case ConnectionWatch::Line::kLeaving:
        holding->leaving.erase(watch.place_);
        break;
      case ConnectionWatch::Line::kNone:
        break;
    }
    watch.line_ = ConnectionWatch::Line::kNone;
  }
  --holding->open;
  --open_;
  if (watch.evicted_) {
    --holding->evicted;
    --leaving_;
  }
  if (holding->open == 0) owners_.erase(watch.owner_);
}

}  // namespace http
