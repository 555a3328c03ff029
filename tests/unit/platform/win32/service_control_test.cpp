// What the service control manager hears for each control code: control 1
// (stop) is the one code that stops, control 4 (interrogate) answers 0
// (NO_ERROR), and any other code answers 120 (ERROR_CALL_NOT_IMPLEMENTED).
// The stop itself ends the process, so the black-box suites drive it; here
// the handler is called for the rest.
#include "platform/win32/service_control.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(ServiceControlTest, OnlyTheStopControlStops) {
  EXPECT_TRUE(decide_service_control(1).stop);
  EXPECT_EQ(decide_service_control(1).result, 0u);
  for (std::uint32_t code : {0u, 2u, 4u, 5u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(code);
    EXPECT_FALSE(decide_service_control(code).stop);
  }
}

TEST(ServiceControlTest, InterrogateAnswers0AndEveryOtherCodeAnswers120) {
  EXPECT_EQ(service_control_handler(4, 0, nullptr, nullptr), 0u);
  for (std::uint32_t code : {0u, 2u, 3u, 5u, 15u, 255u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(service_control_handler(code, 0, nullptr, nullptr), 120u);
  }
}

}  // namespace
}  // namespace platform
