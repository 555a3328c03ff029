#include "service/hub/service_events.h"

#include "service/hub/log_text.h"

namespace hub {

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

std::string loggable(std::string_view text) {
  constexpr std::size_t kMaxBytes = 256;
  std::string out;
  std::size_t i = 0;
  while (i < text.size() && out.size() < kMaxBytes) {
    i += append_escaped_character(text.substr(i), out);
  }
  if (i < text.size()) out += "...";
  return out;
}

void ServiceEvents::write(platform::EventSeverity severity, std::string_view text, Fields fields) {
  std::lock_guard lock(mutex_);
  EventThrottle::Verdict verdict = throttle_.admit(EventThrottle::Clock::now());
  if (!verdict.write) return;
  if (verdict.left_out_before > 0) {
    platform::report_event(kEventSource, platform::EventSeverity::kWarning,
                           std::to_string(verdict.left_out_before) +
                               " events left out: more than " + std::to_string(kEventsPerSecond) +
                               " a second");
  }
  platform::report_event(kEventSource, severity, text, {fields.begin(), fields.size()});
}

}  // namespace hub
