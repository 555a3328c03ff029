#include "events/event_throttle.h"

#include <algorithm>

namespace events {

EventThrottle::Verdict EventThrottle::admit(Clock::time_point now) {
  if (in_window_ == 0 || now - window_start_ >= std::chrono::seconds(1)) {
    window_start_ = now;
    in_window_ = 0;
  }
  if (in_window_ >= per_second_) {
    ++left_out_;
    return {};
  }
  ++in_window_;
  Verdict verdict{true, left_out_};
  left_out_ = 0;
  return verdict;
}

bool EventThrottle::forgettable(Clock::time_point now) const {
  return left_out_ == 0 && (in_window_ == 0 || now - window_start_ >= std::chrono::seconds(1));
}

EventThrottle::Verdict EventThrottles::admit(const std::string& budget, Clock::time_point now) {
  auto found = throttles_.find(budget);
  if (found == throttles_.end()) {
    if (throttles_.size() >= max_budgets_) {
      std::erase_if(throttles_, [now](const auto& entry) { return entry.second.forgettable(now); });
    }
    // Still full: the newcomer shares the overflow budget (keys of
    // budgets are never empty).
    const std::string& key = throttles_.size() >= max_budgets_ ? std::string() : budget;
    found = throttles_.try_emplace(key, per_second_).first;
  }
  return found->second.admit(now);
}

}  // namespace events
