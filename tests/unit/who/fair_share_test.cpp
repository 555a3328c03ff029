// FairShare's rules: per-account queues served round-robin, one slot per
// account, the bounds on starts in progress, and withdrawn work that
// lingers until it comes back.
#include "who/fair_share.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace who {
namespace {

const AccountKey kAlice = AccountKey::of_account("1000");
const AccountKey kBob = AccountKey::of_account("1001");
const AccountKey kCarol = AccountKey::of_account("1002");

using Admission = FairShare::Admission;

// Every ticket next() hands out now, in order.
std::vector<FairShare::Ticket> drain(FairShare& share) {
  std::vector<FairShare::Ticket> started;
  while (std::optional<FairShare::Ticket> ticket = share.next()) started.push_back(*ticket);
  return started;
}

TEST(FairShareTest, AccountsTakeTurnsAndNoneHoldsTwoSlots) {
  FairShare share(FairShareLimits{.slots = 2, .slots_per_account = 1});
  // Alice queues three, then Bob and Carol one each.
  for (FairShare::Ticket t : {1, 2, 3}) ASSERT_EQ(share.admit(kAlice, t, 10), Admission::kQueued);
  ASSERT_EQ(share.admit(kBob, 4, 10), Admission::kQueued);
  ASSERT_EQ(share.admit(kCarol, 5, 10), Admission::kQueued);
  EXPECT_EQ(drain(share), (std::vector<FairShare::Ticket>{1, 4}));
  // Alice's first is done: Carol's turn comes before Alice's second.
  share.finished(1);
  EXPECT_EQ(drain(share), (std::vector<FairShare::Ticket>{5}));
  share.finished(4);
  EXPECT_EQ(drain(share), (std::vector<FairShare::Ticket>{2}));
  // Alone, Alice still hashes one file at a time: a slot stays free for
  // whoever comes next.
  share.finished(5);
  EXPECT_EQ(drain(share), (std::vector<FairShare::Ticket>{}));
  ASSERT_EQ(share.admit(kBob, 6, 10), Admission::kQueued);
  EXPECT_EQ(drain(share), (std::vector<FairShare::Ticket>{6}));
  share.finished(2);
  share.finished(6);
  EXPECT_EQ(drain(share), (std::vector<FairShare::Ticket>{3}));
  share.finished(3);
  EXPECT_EQ(share.in_progress(), 0u);
  EXPECT_EQ(share.hashing(), 0u);
}

TEST(FairShareTest, StartsInProgressAreBoundedPerAccountAndInAll) {
  struct Case {
    const char* name;
    FairShareLimits limits;
    std::vector<std::size_t> alice_bytes;  // admitted one after another
    Admission last_alice;
    Admission bob;  // one more start, from Bob, of 10 bytes
  };
  const Case cases[] = {
      {"the account's count",
       {.starts_per_account = 2},
       {10, 10, 10},
       Admission::kAccountFull,
       Admission::kQueued},
      {"the total count",
       {.starts_per_account = 8, .starts_total = 3},
       {10, 10, 10},
       Admission::kQueued,
       Admission::kServiceFull},
      {"the account's bytes",
       {.bytes_per_account = 25},
       {10, 10, 10},
       Admission::kAccountFull,
       Admission::kQueued},
      {"a first start larger than the account's bytes",
       {.bytes_per_account = 25},
       {100},
       Admission::kQueued,
       Admission::kQueued},
      {"the total bytes",
       {.bytes_total = 35},
       {10, 10, 10},
       Admission::kQueued,
       Admission::kServiceFull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FairShare share(c.limits);
    FairShare::Ticket ticket = 1;
    Admission last = Admission::kQueued;
    for (std::size_t bytes : c.alice_bytes) last = share.admit(kAlice, ticket++, bytes);
    EXPECT_EQ(last, c.last_alice);
    EXPECT_EQ(share.admit(kBob, ticket++, 10), c.bob);
  }
}

TEST(FairShareTest, WithdrawnStartsFreeTheirPlaceAtOnce) {
  FairShare share(FairShareLimits{.slots = 2, .starts_per_account = 2});
  ASSERT_EQ(share.admit(kAlice, 1, 10), Admission::kQueued);
  ASSERT_EQ(share.admit(kAlice, 2, 10), Admission::kQueued);
  EXPECT_EQ(share.admit(kAlice, 3, 10), Admission::kAccountFull);
  EXPECT_EQ(drain(share), (std::vector<FairShare::Ticket>{1}));
  // The queued one goes without a trace; the hashing one lingers.
  EXPECT_FALSE(share.withdraw(2));
  EXPECT_TRUE(share.withdraw(1));
  EXPECT_EQ(share.in_progress(), 0u);
  EXPECT_EQ(share.hashing(), 0u);
  EXPECT_EQ(share.lingering(), 1u);
  ASSERT_EQ(share.admit(kAlice, 4, 10), Admission::kQueued);
  EXPECT_EQ(drain(share), (std::vector<FairShare::Ticket>{4}));
  share.finished(1);  // came back after all
  EXPECT_EQ(share.lingering(), 0u);
  share.finished(4);
  EXPECT_EQ(share.in_progress(), 0u);
}

TEST(FairShareTest, WorkThatNeverComesBackCostsItsAccountNotOthers) {
  FairShare share(FairShareLimits{.slots = 2, .lingering_per_account = 2, .lingering_total = 3});
  // Alice's files never come back: each is given up in turn.
  for (FairShare::Ticket t : {1, 2, 3}) ASSERT_EQ(share.admit(kAlice, t, 10), Admission::kQueued);
  EXPECT_EQ(drain(share), (std::vector<FairShare::Ticket>{1}));
  share.withdraw(1);
  EXPECT_EQ(drain(share), (std::vector<FairShare::Ticket>{2}));
  share.withdraw(2);
  // Alice is at her allowance: her third waits, Bob is served.
  EXPECT_EQ(drain(share), (std::vector<FairShare::Ticket>{}));
  ASSERT_EQ(share.admit(kBob, 4, 10), Admission::kQueued);
  EXPECT_EQ(drain(share), (std::vector<FairShare::Ticket>{4}));
  share.withdraw(4);
  // The service's allowance is spent too: nobody gets a slot until some
  // lingering work comes back.
  ASSERT_EQ(share.admit(kCarol, 5, 10), Admission::kQueued);
  EXPECT_EQ(drain(share), (std::vector<FairShare::Ticket>{}));
  share.finished(4);
  EXPECT_EQ(drain(share), (std::vector<FairShare::Ticket>{5}));
  share.finished(1);
  share.finished(5);
  EXPECT_EQ(drain(share), (std::vector<FairShare::Ticket>{3}));
}

}  // namespace
}  // namespace who
