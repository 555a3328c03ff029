// Wakeup: a wake-up for one waiting coroutine on the same executor. A timer
// that never expires on its own and is cancelled to wake the waiter (or
// the waiter's own cancellation wakes it). Both HTTP connections wait on
// these for their reader and writer to hand work to each other.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "base/use_tuple.h"

namespace base {

class Wakeup {
 public:
  explicit Wakeup(const asio::any_io_executor& executor) : timer_(executor) {
    timer_.expires_at(asio::steady_timer::time_point::max());
  }
  asio::awaitable<void> wait() {
    co_await timer_.async_wait(use_tuple);
    timer_.expires_at(asio::steady_timer::time_point::max());
  }
  void notify() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

}  // namespace base
