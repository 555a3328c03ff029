// The control-code table: stop ends the process, interrogate answers 0,
// everything else 120.
#include <gtest/gtest.h>

#include "service/windows/control_handler.h"

namespace service {
namespace {

TEST(ControlHandlerTest, AnswersEveryCodeByTheTable) {
  struct Case {
    std::uint32_t code;
    bool stop;
    std::uint32_t result;
  } cases[] = {
      {1, true, 0},      {4, false, 0},     {0, false, 120},   {2, false, 120},
      {3, false, 120},   {5, false, 120},   {6, false, 120},   {7, false, 120},
      {8, false, 120},   {9, false, 120},   {10, false, 120},  {11, false, 120},
      {12, false, 120},  {13, false, 120},  {14, false, 120},  {15, false, 120},
      {16, false, 120},  {17, false, 120},  {31, false, 120},  {32, false, 120},
      {128, false, 120}, {255, false, 120}, {256, false, 120}, {0xFFFFFFFF, false, 120},
  };
  for (const Case& c : cases) {
    // The trace names the code in a failure, since the expectations below are the same for every
    // row.
    SCOPED_TRACE(c.code);
    ControlDecision decision = decide_control(c.code);
    EXPECT_EQ(decision.stop, c.stop);
    // Code 1 is checked through the decision alone: the 0 in its row is never compared, and
    // control_handler is not called with it, because a stop ends the process and would take the
    // test run with it.
    if (!c.stop) {
      EXPECT_EQ(decision.result, c.result);
      EXPECT_EQ(control_handler(c.code, 0, nullptr, nullptr), c.result);
    }
  }
}

}  // namespace
}  // namespace service
