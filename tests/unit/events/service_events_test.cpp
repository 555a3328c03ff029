// The service log's pure parts: how many events a second admits (and how
// the rest are counted), each account's budget kept apart from the
// others', and how client text is made safe for one line.
#include "events/service_events.h"

#include <gtest/gtest.h>

#include <string>

namespace events {
namespace {

using Clock = EventThrottle::Clock;
using std::chrono::milliseconds;

TEST(EventThrottleTest, AdmitsAFixedNumberASecondAndCountsTheRest) {
  EventThrottle throttle(3);
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < 3; ++i) {
    EventThrottle::Verdict admitted = throttle.admit(start + milliseconds(i));
    EXPECT_TRUE(admitted.write);
    EXPECT_EQ(admitted.left_out_before, 0u);
  }
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(throttle.admit(start + milliseconds(900)).write);
  // A new window: the first event carries the count of those left out.
  EventThrottle::Verdict next = throttle.admit(start + milliseconds(1000));
  EXPECT_TRUE(next.write);
  EXPECT_EQ(next.left_out_before, 5u);
  EXPECT_EQ(throttle.admit(start + milliseconds(1001)).left_out_before, 0u);
}

TEST(EventBudgetsTest, OneBudgetsFloodLeavesOutNothingOfAnother) {
  EventThrottles budgets(3, 100);
  const Clock::time_point start = Clock::now();
  int written = 0;
  // 2,000 events in half a second: one window's worth is written.
  for (int i = 0; i < 2000; ++i) {
    written += budgets.admit("mallory", start + milliseconds(i / 4)).write;
  }
  EXPECT_EQ(written, 3);
  EXPECT_TRUE(budgets.admit("alice", start + milliseconds(100)).write);
  EXPECT_TRUE(budgets.admit("alice", start + milliseconds(101)).write);
  EventThrottle::Verdict later = budgets.admit("mallory", start + milliseconds(2000));
  EXPECT_TRUE(later.write);
  EXPECT_EQ(later.left_out_before, 2000u - 3u);
}

TEST(EventBudgetsTest, BudgetsWithNothingToRememberAreForgottenAndTheRestShareOne) {
  EventThrottles budgets(1, 2);
  const Clock::time_point start = Clock::now();
  EXPECT_TRUE(budgets.admit("a", start).write);
  EXPECT_TRUE(budgets.admit("b", start).write);
  EXPECT_FALSE(budgets.admit("b", start).write);  // b has a count to report
  // Full, and neither can be forgotten yet: c shares the overflow budget,
  // which d then finds used up.
  EXPECT_TRUE(budgets.admit("c", start).write);
  EXPECT_FALSE(budgets.admit("d", start).write);
  // A second later, a's budget (nothing left out) makes way; b keeps its
  // count for its next event.
  EXPECT_TRUE(budgets.admit("e", start + milliseconds(1000)).write);
  EXPECT_LE(budgets.size(), 3u);
  EXPECT_EQ(budgets.admit("b", start + milliseconds(1000)).left_out_before, 1u);
}

TEST(LoggableTest, ClientTextCannotBreakTheLine) {
  struct Case {
    std::string text;
    std::string logged;
  } cases[] = {
      {"C:\\dir\\prog.exe", "C:\\dir\\prog.exe"},
      {"/a\nb\rc\td", "/a\\nb\\rc\\td"},
      {std::string("x\0y", 3) + "\x1b[31m\x7f", "x\\x00y\\x1b[31m\\x7f"},
      {"gr\xc3\xbc\xc3\x9f", "gr\xc3\xbc\xc3\x9f"},
      {"bad \xff\xc3", "bad \\xff\\xc3"},
      // Characters that break a line in some viewers, C1 controls (U+009B
      // is a terminal's escape-sequence start) and the bidirectional
      // controls; their neighbours pass.
      {"a\u2028b\u2029c\u0085d\u0080\u009b\u009f",
       "a\\u2028b\\u2029c\\u0085d\\u0080\\u009b\\u009f"},
      {"\u202a\u202b\u202c\u202d\u202e\u2066\u2067\u2068\u2069\u061c\u200e\u200f",
       "\\u202a\\u202b\\u202c\\u202d\\u202e\\u2066\\u2067\\u2068\\u2069\\u061c\\u200e\\u200f"},
      {"\u00a0\u2027\u202f\u2065\u206a\u200d\U0001F600",
       "\u00a0\u2027\u202f\u2065\u206a\u200d\U0001F600"},
      // A character is never cut in two by the limit; its escape is not either.
      {std::string(255, 'a') + "\u2028b", std::string(255, 'a') + "\\u2028..."},
      {std::string(300, 'a'), std::string(256, 'a') + "..."},
  };
  for (const Case& c : cases) EXPECT_EQ(base::loggable(c.text), c.logged) << c.text;
}

}  // namespace
}  // namespace events
