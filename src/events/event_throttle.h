// EventThrottle and EventThrottles: how many of a budget's events a window
// of one second admits, and one such budget per account at work
// (service_events.h says which budgets there are and why).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

namespace events {

// How many events a window of one second admits. Pure; not thread-safe.
class EventThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  struct Verdict {
    bool write = false;
    std::uint64_t left_out_before = 0;  // to be reported before this event
  };

  explicit EventThrottle(std::size_t per_second) : per_second_(per_second) {}
  Verdict admit(Clock::time_point now);
  // Nothing to remember at `now`: the window is over and nothing is
  // waiting to be reported.
  bool forgettable(Clock::time_point now) const;

 private:
  std::size_t per_second_;
  Clock::time_point window_start_{};
  std::size_t in_window_ = 0;
  std::uint64_t left_out_ = 0;
};

// One EventThrottle per budget (an account's requests, its launch errors),
// made on an event of that budget and forgotten once it has nothing to
// remember, so that the budgets kept follow the accounts at work. Pure; not
// thread-safe.
class EventThrottles {
 public:
  using Clock = EventThrottle::Clock;

  // Beyond `max_budgets` budgets with something to remember at once, the
  // newcomers share one.
  EventThrottles(std::size_t per_second, std::size_t max_budgets)
      : per_second_(per_second), max_budgets_(max_budgets) {}
  EventThrottle::Verdict admit(const std::string& budget, Clock::time_point now);
  std::size_t size() const { return throttles_.size(); }

 private:
  std::size_t per_second_;
  std::size_t max_budgets_;
  std::unordered_map<std::string, EventThrottle> throttles_;
};

}  // namespace events
