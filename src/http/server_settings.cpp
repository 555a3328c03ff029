#include "http/server_settings.h"

namespace http {

// Works on its own copy, so the caller's settings stay as they were; accept_backoff is not scaled.
ServerSettings with_clocks_divided(ServerSettings settings, std::uint32_t divisor) {
  if (divisor < 1 || divisor > kMaxClockDivisor) return settings;
  ConnectionTimeouts& timeouts = settings.timeouts;
  for (auto* clock : {&timeouts.idle, &timeouts.head, &timeouts.body_stall, &timeouts.write}) {
    *clock /= divisor;
  }
  return settings;
}

std::optional<std::uint32_t> parse_clock_divisor(std::string_view text) {
  // Four digits at most: kMaxClockDivisor has four, and no overflow.
  if (text.empty() || text.size() > 4 || text.front() == '0') return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  // "1000" passes and "1001" fails here; zero was already refused by its leading digit.
  if (value > kMaxClockDivisor) return std::nullopt;
  return value;
}

}  // namespace http
