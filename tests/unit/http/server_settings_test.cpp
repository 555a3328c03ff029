// The server's settings: the shipped defaults, which the black-box suites
// no longer wait for in real time (they run the test service's clocks
// faster), and the test service's clock divisor.
#include "http/server_settings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace http {
namespace {

using namespace std::chrono_literals;

TEST(ServerSettingsTest, DefaultsAreTheShippedServicesTimeouts) {
  const ServerSettings settings;
  EXPECT_EQ(settings.timeouts.idle, 60s);
  EXPECT_EQ(settings.timeouts.head, 30s);
  EXPECT_EQ(settings.timeouts.body_stall, 30s);
  EXPECT_EQ(settings.timeouts.write, 60s);
  EXPECT_EQ(settings.accept_backoff, 1s);
}

TEST(ServerSettingsTest, DividedClocksKeepTheirRatiosAndLeaveTheRestAlone) {
  const ServerSettings fast = with_clocks_divided(ServerSettings{}, 10);
  EXPECT_EQ(fast.timeouts.idle, 6s);
  EXPECT_EQ(fast.timeouts.head, 3s);
  EXPECT_EQ(fast.timeouts.body_stall, 3s);
  EXPECT_EQ(fast.timeouts.write, 6s);
  EXPECT_EQ(fast.accept_backoff, 1s);
  for (std::uint32_t unusable : {0u, kMaxClockDivisor + 1}) {
    EXPECT_EQ(with_clocks_divided(ServerSettings{}, unusable).timeouts.idle, 60s) << unusable;
  }
}

TEST(ServerSettingsTest, ClockDivisorIsParsedStrictly) {
  const struct {
    std::string_view text;
    std::optional<std::uint32_t> divisor;
  } cases[] = {
      {"1", 1},
      {"10", 10},
      {"1000", 1000},
      {"", std::nullopt},
      {"0", std::nullopt},
      {"010", std::nullopt},
      {"1001", std::nullopt},
      {"99999999999", std::nullopt},
      {"+10", std::nullopt},
      {"-1", std::nullopt},
      {" 10", std::nullopt},
      {"10 ", std::nullopt},
      {"10s", std::nullopt},
      {"1e2", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_clock_divisor(c.text), c.divisor) << c.text;
}

}  // namespace
}  // namespace http
