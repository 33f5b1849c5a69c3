/*
 * Tests BodyBudget with an eight-kSmallBody limit and two waiter lists: how the large limit and
 * the small share split the budget, the order and single wake of waiters on one loop, and that
 * Charges used from several threads leave `used` at zero. The wake callback only records the loop,
 * so a test calls Resume itself, as that loop would after its post.
 */
#include "internal/platform/http/budget.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tavrin::http {
namespace {

constexpr size_t kLimit = 8 * kSmallBody;  // a share of one kSmallBody

struct Waiter : BudgetWaiter {
  void Granted() override { ++granted; }
  int granted = 0;
};

class BudgetTest : public ::testing::Test {
 protected:
  BodyBudget budget_{kLimit, 2, [this](size_t loop) { wakes_.push_back(loop); }};
  std::vector<size_t> wakes_;
};

TEST_F(BudgetTest, LargeBodiesLeaveTheShareToSmallOnes) {
  Charge large = budget_.NewCharge();
  // The large limit is limit - limit / 8, so 8 - 1 = 7 kSmallBody fills it exactly.
  EXPECT_TRUE(large.TryGrow(7 * kSmallBody, false));
  EXPECT_FALSE(large.TryGrow(1, false));
  Charge small = budget_.NewCharge();
  EXPECT_TRUE(small.TryGrow(kSmallBody, true));
  EXPECT_FALSE(small.TryGrow(1, true));
  EXPECT_EQ(budget_.used(), kLimit);
  large.Shrink(kSmallBody);
  EXPECT_EQ(budget_.used(), 2 * kSmallBody);
}

TEST_F(BudgetTest, WaitersAreGrantedInOrderOnTheirLoopWhenBytesComeBack) {
  Charge held = budget_.NewCharge();
  ASSERT_TRUE(held.TryGrow(7 * kSmallBody, false));
  Charge a = budget_.NewCharge(), b = budget_.NewCharge(), c = budget_.NewCharge();
  Waiter wa, wb, wc;
  // With the large limit reached, both large asks are listed on loop 1, a before b.
  EXPECT_FALSE(budget_.GrowOrWait(1, a, kSmallBody, false, wa));
  EXPECT_FALSE(budget_.GrowOrWait(1, b, kSmallBody, false, wb));
  // A small ask does not queue behind large ones the share can serve.
  EXPECT_TRUE(budget_.GrowOrWait(1, c, kSmallBody, true, wc));
  // A waiter is counted, so this return posts loop 1's wake.
  c.Release();
  EXPECT_EQ(wakes_, std::vector<size_t>{1});
  budget_.Resume(1);
  EXPECT_EQ(wa.granted, 0);  // still short: both stay listed
  wakes_.clear();

  // The second return finds loop 1's wake still posted and calls wake no more.
  held.Shrink(6 * kSmallBody + kSmallBody / 2);
  held.Shrink(6 * kSmallBody);
  EXPECT_EQ(wakes_, std::vector<size_t>{1});  // once, until the loop resumes
  // used is now 6 kSmallBody: a reaches 7, the large limit, and b would need 8.
  budget_.Resume(1);
  EXPECT_EQ(wa.granted, 1);
  EXPECT_EQ(wb.granted, 0);  // the large limit is reached again
  EXPECT_EQ(a.bytes(), kSmallBody);

  budget_.Cancel(wb);
  held.Release();
  EXPECT_EQ(wakes_, std::vector<size_t>{1});  // no one waits any more
  a.Release();
  EXPECT_EQ(budget_.used(), 0u);
}

TEST_F(BudgetTest, ChargesGiveEveryByteBackOnceWhateverThreadEndsThem) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this] {
      for (int i = 0; i < 10000; ++i) {
        Charge c = budget_.NewCharge();
        if (!c.TryGrow(kSmallBody, i % 2 == 0)) continue;
        Charge moved = std::move(c);
        moved.Shrink(kSmallBody / 2);
        c = std::move(moved);  // released by its destructor
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(budget_.used(), 0u);
  // Take checks the cap before it adds, so the peak never passes the limit.
  EXPECT_LE(budget_.TakePeak(), kLimit);
}

}  // namespace
}  // namespace tavrin::http
