// The bytes of bodies being received: bounded per owner and in all, given
// back when a body ends, whichever way it ends.
#include "http/body_budget.h"

#include <gtest/gtest.h>

#include <utility>

namespace http {
namespace {

using Verdict = BodyBudget::Verdict;

TEST(BodyBudgetTest, EachOwnerHasItsShareAndTheServiceItsTotal) {
  BodyBudget budget(/*per_account=*/100, /*total=*/250);
  BodyBudget::Hold first = budget.hold("a");
  BodyBudget::Hold second = budget.hold("a");
  EXPECT_EQ(first.take(60), Verdict::kTaken);
  // The account's second body meets its share; what it asked for is not taken.
  EXPECT_EQ(second.take(50), Verdict::kAccountFull);
  EXPECT_EQ(second.bytes(), 0u);
  EXPECT_EQ(second.take(40), Verdict::kTaken);

  // Other owners fill the rest; past the total the service is full for all.
  BodyBudget::Hold b = budget.hold("b");
  BodyBudget::Hold c = budget.hold("c");
  EXPECT_EQ(b.take(100), Verdict::kTaken);
  EXPECT_EQ(c.take(60), Verdict::kServiceFull);
  EXPECT_EQ(c.take(50), Verdict::kTaken);
  EXPECT_EQ(budget.held(), 250u);

  // Given back when released, when destroyed, and once only when moved.
  first.release();
  EXPECT_EQ(budget.held(), 190u);
  EXPECT_EQ(first.take(60), Verdict::kTaken);
  {
    BodyBudget::Hold moved = std::move(b);
    EXPECT_EQ(budget.held(), 250u);
  }
  EXPECT_EQ(budget.held(), 150u);
  b.release();
  EXPECT_EQ(budget.held(), 150u);
  second = std::move(c);  // second's 40 go back, c's 50 move
  EXPECT_EQ(budget.held(), 110u);
  EXPECT_EQ(second.bytes(), 50u);
}

}  // namespace
}  // namespace http
