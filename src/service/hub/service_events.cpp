#include "service/hub/service_events.h"

#include <cstdio>

#include "service/hub/utf8.h"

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
    const auto byte = static_cast<unsigned char>(text[i]);
    // A whole UTF-8 character passes as it is; anything else is escaped.
    std::size_t length = byte < 0x80 ? 1 : byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
    if (byte >= 0x80 && i + length <= text.size() && is_valid_utf8(text.substr(i, length))) {
      out.append(text.substr(i, length));
      i += length;
      continue;
    }
    char escaped[8];
    if (byte == '\n') {
      out += "\\n";
    } else if (byte == '\r') {
      out += "\\r";
    } else if (byte == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte >= 0x7F) {
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      out += escaped;
    } else {
      out += static_cast<char>(byte);
    }
    ++i;
  }
  if (i < text.size()) out += "...";
  return out;
}

void ServiceEvents::write(platform::EventSeverity severity, std::string_view text) {
  std::lock_guard lock(mutex_);
  EventThrottle::Verdict verdict = throttle_.admit(EventThrottle::Clock::now());
  if (!verdict.write) return;
  if (verdict.left_out_before > 0) {
    platform::report_event(kEventSource, platform::EventSeverity::kWarning,
                           std::to_string(verdict.left_out_before) +
                               " events left out: more than " + std::to_string(kEventsPerSecond) +
                               " a second");
  }
  platform::report_event(kEventSource, severity, text);
}

}  // namespace hub
