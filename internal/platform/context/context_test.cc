/*
 * Tests Context. It covers deadline inheritance, and checks that cancellation reaches descendants
 * but not parents or unrelated roots. It checks that stop tokens read as stopped whether taken
 * before or after a cancel. It also checks that Wait returns on cancel, deadline or predicate
 * while counting itself in a shared sleepers counter. Waits use a mutex with a
 * condition_variable_any, and a second thread cancels the context or sets the predicate.
 */
#include "internal/platform/context/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/platform/thread/thread.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundNeverEnds) {
  Context ctx;
  // Err holding a value is the OK status, so a live context reads as has_value() true.
  EXPECT_TRUE(ctx.Err().has_value());
  EXPECT_FALSE(ctx.Deadline().has_value());
  EXPECT_FALSE(ctx.StopToken().stop_possible());
}

TEST(ContextTest, ChildTakesEarlierDeadline) {
  auto now = Context::Clock::now();
  Context parent = Context().WithDeadline(now + 10s);
  EXPECT_EQ(*parent.WithDeadline(now + 20s).Deadline(), now + 10s);
  EXPECT_EQ(*parent.WithDeadline(now + 5s).Deadline(), now + 5s);
}

TEST(ContextTest, PastDeadlineIsDeadlineExceeded) {
  Context ctx = Context().WithDeadline(Context::Clock::now() - 1ms);
  // A deadline 1 ms in the past has already expired, so Err fails with kDeadlineExceeded and not
  // kCanceled.
  ASSERT_FALSE(ctx.Err().has_value());
  EXPECT_TRUE(ctx.Err().error().Is(kDeadlineExceeded));
  EXPECT_FALSE(ctx.Err().error().Is(kCanceled));
}

TEST(ContextTest, CancellingParentCancelsDescendantsOnly) {
  auto [parent, cancel] = Context().WithCancel();
  Context child = parent.WithTimeout(1h);
  Context grandchild = child.WithTimeout(1h);
  // A second root made by WithCancel shares no state with the first, so cancelling one leaves the
  // other live.
  auto [sibling_root, unused] = Context().WithCancel();
  cancel();
  EXPECT_TRUE(grandchild.Err().error().Is(kCanceled));
  EXPECT_TRUE(sibling_root.Err().has_value());
  // A child cancelled itself does not cancel its parent.
  auto [p2, c2] = Context().WithCancel();
  auto [ch2, cancel_child] = p2.WithCancel();
  cancel_child();
  // Err walks only up through parents, so cancelling the child stops the child but not the parent.
  EXPECT_FALSE(ch2.Err().has_value());
  EXPECT_TRUE(p2.Err().has_value());
}

// Descendants learn of a cancel through their token whether it was taken
// before the cancel (a waiter already parked) or after it.
TEST(ContextTest, DescendantTokenStopsWithAncestor) {
  for (bool token_first : {true, false}) {
    SCOPED_TRACE(token_first ? "token before cancel" : "token after cancel");
    auto [root, cancel] = Context().WithCancel();
    // leaf has no source of its own, so its StopToken is mid's. mid's first StopToken links mid to
    // root, so after the cancel a token held from before and one taken afterwards both read as
    // stopped.
    auto [mid, unused] = root.WithTimeout(1h).WithCancel();
    Context leaf = mid.WithTimeout(1h);
    std::stop_token token;
    if (token_first) token = leaf.StopToken();
    EXPECT_FALSE(leaf.StopToken().stop_requested());
    cancel();
    if (!token_first) token = leaf.StopToken();
    EXPECT_TRUE(token.stop_requested());
    EXPECT_TRUE(mid.StopToken().stop_requested());
    EXPECT_TRUE(leaf.Err().error().Is(kCanceled));
  }
}

TEST(ContextTest, WaitOnDescendantWakesOnAncestorCancel) {
  std::mutex mu;
  std::condition_variable_any cv;
  auto [root, cancel] = Context().WithCancel();
  auto [child, unused] = root.WithCancel();
  Context leaf = child.WithTimeout(1h);
  std::unique_lock lock(mu);
  thread::Thread t([&, cancel = cancel] {
    // Cancels only once the waiter holds its token and has released the lock.
    std::lock_guard l(mu);
    cancel();
  });
  // leaf's token is child's, which is linked to root's, so the cancel on root must pass through
  // that link to end the wait; Wait returns false because the predicate never holds.
  EXPECT_FALSE(leaf.Wait(cv, lock, [] { return false; }));
  lock.unlock();
  t.join();
}

TEST(ContextTest, StopTokenChildStopsWithSource) {
  std::stop_source src;
  Context ctx = Context().WithStopToken(src.get_token());
  EXPECT_TRUE(ctx.Err().has_value());
  src.request_stop();
  EXPECT_TRUE(ctx.Err().error().Is(kCanceled));
}

TEST(ContextTest, WaitWakesOnCancelAndOnPredicate) {
  std::mutex mu;
  std::condition_variable_any cv;
  auto [ctx, cancel] = Context().WithCancel();
  // The cancel may land before or after Wait starts; either way Wait returns false, since a token
  // that is already stopped ends the wait at once.
  thread::Thread t([&cancel] { cancel(); });
  std::unique_lock lock(mu);
  EXPECT_FALSE(ctx.Wait(cv, lock, [] { return false; }));
  t.join();
  // A predicate that already holds returns true at once, before any token is taken or any wait
  // begins.
  EXPECT_TRUE(Context().Wait(cv, lock, [] { return true; }));
}

TEST(ContextTest, WaitReturnsAtDeadline) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  Context ctx = Context().WithTimeout(20ms);
  // With no cancel, the 20 ms deadline alone ends the wait, and Err then reports
  // kDeadlineExceeded.
  EXPECT_FALSE(ctx.Wait(cv, lock, [] { return false; }));
  EXPECT_TRUE(ctx.Err().error().Is(kDeadlineExceeded));
}

// A Wait that sleeps counts itself, through any descendant, for exactly as
// long as it sleeps; one whose condition holds at once does not.
TEST(ContextTest, SleepingWaitsAreCounted) {
  auto sleepers = std::make_shared<std::atomic<int>>(0);
  // The counter is set on an outer context; ctx finds it by walking up its parents, since its own
  // node has none.
  auto [base, cancel] = Context().WithSleepers(sleepers).WithCancel();
  Context ctx = base.WithTimeout(30s);
  std::mutex mu;
  std::condition_variable_any cv;
  bool go = false;
  {
    std::unique_lock lock(mu);
    // This Wait returns before its Sleeping guard is made, so the count stays zero.
    EXPECT_TRUE(ctx.Wait(cv, lock, [] { return true; }));
  }
  EXPECT_EQ(sleepers->load(), 0);
  thread::Thread waiter([&] {
    std::unique_lock lock(mu);
    EXPECT_TRUE(ctx.Wait(cv, lock, [&] { return go; }));
  });
  // Polls for up to about 30 seconds, 1 ms at a time, until the waiter has entered its sleep.
  for (int i = 0; i < 30000 && sleepers->load() == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(sleepers->load(), 1);
  {
    std::lock_guard lock(mu);
    go = true;
  }
  cv.notify_all();
  waiter.join();
  // The guard's destructor runs when Wait returns, bringing the count back to zero.
  EXPECT_EQ(sleepers->load(), 0);
  // Contexts without the counter count nowhere.
  std::unique_lock lock(mu);
  // A child of the background context has no counter, so its 1 ms wait times out without touching
  // the shared count.
  EXPECT_FALSE(Context().WithTimeout(1ms).Wait(cv, lock, [] { return false; }));
  EXPECT_EQ(sleepers->load(), 0);
}

}  // namespace
}  // namespace tavrin
