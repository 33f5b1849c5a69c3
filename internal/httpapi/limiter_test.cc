#include "internal/httpapi/limiter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace tavrin::httpapi {
namespace {

using std::chrono::seconds;
using TimePoint = std::chrono::steady_clock::time_point;

class LimiterTest : public ::testing::Test {
 protected:
  limiter Make(int64_t limit) {
    return limiter(limit, [this] { return now_; });
  }
  bool Attempt(limiter& l) { return static_cast<bool>(l.enter()); }

  TimePoint now_ = TimePoint(seconds(1000));
};

TEST_F(LimiterTest, FixedWindowStartsWithTheFirstAttemptAfterTheLastEnded) {
  limiter l = Make(2);
  const TimePoint start = now_;
  EXPECT_TRUE(Attempt(l));
  now_ = start + seconds(30);
  EXPECT_TRUE(Attempt(l));
  EXPECT_FALSE(Attempt(l));
  now_ = start + seconds(59);
  EXPECT_FALSE(Attempt(l));
  // Not a sliding window: both units come back at once, 60 s after the start.
  now_ = start + seconds(60);
  EXPECT_TRUE(Attempt(l));
  EXPECT_TRUE(Attempt(l));
  EXPECT_FALSE(Attempt(l));
  // A quiet spell: the next window begins with the next attempt, not at a
  // multiple of 60 s.
  const TimePoint later = start + seconds(200);
  now_ = later;
  EXPECT_TRUE(Attempt(l));
  now_ = later + seconds(59);
  EXPECT_TRUE(Attempt(l));
  EXPECT_FALSE(Attempt(l));
  now_ = later + seconds(60);
  EXPECT_TRUE(Attempt(l));
}

TEST_F(LimiterTest, FourRunningRefuseAFifthWhoseUnitStaysSpent) {
  limiter l = Make(6);
  std::vector<limiter::Slot> running;
  for (int i = 0; i < 4; ++i) {
    running.push_back(l.enter());
    ASSERT_TRUE(running.back());
  }
  EXPECT_FALSE(Attempt(l));  // within the budget, but no slot: unit 5 spent
  running.pop_back();        // one attempt ends
  limiter::Slot sixth = l.enter();
  EXPECT_TRUE(sixth);
  running.clear();
  EXPECT_FALSE(Attempt(l));  // 6 units spent although only 5 ran
  now_ += seconds(60);
  EXPECT_TRUE(Attempt(l));
}

TEST_F(LimiterTest, RefusedSlotGivesNothingBack) {
  limiter l = Make(10);
  std::vector<limiter::Slot> running;
  for (int i = 0; i < 4; ++i) running.push_back(l.enter());
  // Destroying a refused slot must not free a place it never took.
  {
    limiter::Slot refused = l.enter();
    EXPECT_FALSE(refused);
  }
  EXPECT_FALSE(Attempt(l));
}

}  // namespace
}  // namespace tavrin::httpapi
