#include "service/hub/connection_table.h"

#include <asio/post.hpp>

namespace hub {

namespace {

std::int64_t now_ticks() {
  return std::chrono::steady_clock::now().time_since_epoch().count();
}

// Descriptors kept back from connections: the listener, files being
// hashed, children's pipes and their readers, the runtime's own.
constexpr std::uint64_t kReservedDescriptors = 128;
constexpr std::size_t kMinConnections = 32;

}  // namespace

std::size_t connection_capacity(std::uint64_t descriptor_limit) {
  if (descriptor_limit <= kReservedDescriptors + kMinConnections) return kMinConnections;
  const std::uint64_t room = descriptor_limit - kReservedDescriptors;
  return room > kMaxConnections ? kMaxConnections : static_cast<std::size_t>(room);
}

ConnectionWatch::ConnectionWatch(ConnectionTable& table, asio::any_io_executor executor,
                                 std::function<void()> close)
    : table_(table), executor_(executor), close_(std::move(close)), timer_(executor) {
  since_ = now_ticks();
}

ConnectionWatch::~ConnectionWatch() {
  table_.remove(*this);
}

void ConnectionWatch::set_state(State state) {
  state_ = state;
  since_ = now_ticks();
}

void ConnectionWatch::arm(State state, std::chrono::steady_clock::duration limit) noexcept {
  set_state(state);
  try {
    timer_.expires_after(limit);
    // The handler holds the watch only weakly: a connection that ends
    // first takes its timer with it (the wait then ends as cancelled).
    timer_.async_wait([weak = weak_from_this()](const asio::error_code& error) {
      if (error) return;  // cancelled: re-armed or the connection is gone
      if (auto self = weak.lock()) self->close_();
    });
  } catch (...) {
    // No memory for the timer: a connection that cannot be watched is not
    // kept (arm runs on the connection's executor, as close_ must).
    close_();
  }
}

void ConnectionWatch::idle() noexcept {
  arm(State::kIdle, table_.timeouts_.idle);
}

void ConnectionWatch::head() noexcept {
  arm(State::kHead, table_.timeouts_.head);
}

void ConnectionWatch::body() noexcept {
  arm(State::kBody, table_.timeouts_.body_stall);
}

void ConnectionWatch::writing() noexcept {
  arm(State::kWriting, table_.timeouts_.write);
}

std::chrono::steady_clock::duration ConnectionWatch::write_limit() const {
  return table_.timeouts_.write;
}

void ConnectionWatch::busy() noexcept {
  set_state(State::kBusy);
  timer_.cancel();
}

void ConnectionWatch::close_soon() {
  asio::post(executor_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->close_();
  });
}

std::shared_ptr<ConnectionWatch> ConnectionTable::add(asio::any_io_executor executor,
                                                      std::function<void()> close) {
  auto watch = std::make_shared<ConnectionWatch>(*this, executor, std::move(close));
  std::shared_ptr<ConnectionWatch> victim;
  {
    std::lock_guard lock(mutex_);
    watch->place_ = open_.end();
    if (open_.size() - evicted_ >= capacity_) {
      // The longest idle (or stuck) connection that is not at work.
      for (const std::weak_ptr<ConnectionWatch>& entry : open_) {
        std::shared_ptr<ConnectionWatch> candidate = entry.lock();
        if (!candidate || candidate->evicted_ ||
            candidate->state() == ConnectionWatch::State::kBusy) {
          continue;
        }
        if (!victim || candidate->since() < victim->since()) victim = std::move(candidate);
      }
      if (!victim) return nullptr;
      victim->evicted_ = true;
      ++evicted_;
    }
    watch->place_ = open_.insert(open_.end(), watch);
  }
  if (victim) victim->close_soon();
  return watch;
}

void ConnectionTable::remove(ConnectionWatch& watch) {
  std::lock_guard lock(mutex_);
  if (watch.place_ == open_.end()) return;
  open_.erase(watch.place_);
  watch.place_ = open_.end();
  if (watch.evicted_) --evicted_;
}

}  // namespace hub
