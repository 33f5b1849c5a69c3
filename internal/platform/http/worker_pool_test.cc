#include "internal/platform/http/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/thread/thread.h"

namespace tavrin::http {
namespace {

using namespace std::chrono_literals;

// Counts finished tasks; a wait bounded in time turns a lost wake-up into a
// failure instead of a hang.
class Done {
 public:
  void Add() {
    std::lock_guard lock(mu_);
    ++n_;
    cv_.notify_all();
  }
  bool AwaitCount(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return n_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

// Tasks reach idle threads that spin and threads that have gone to sleep,
// from several submitters at once, and none is lost.
TEST(WorkerPoolTest, EveryTaskRunsWhetherItsThreadSpinsOrSleeps) {
  WorkerPool pool(4);
  Done done;
  constexpr int kSubmitters = 4, kRounds = 50, kBurst = 20;
  std::vector<thread::Thread> submitters;
  for (int s = 0; s < kSubmitters; ++s) {
    submitters.emplace_back([&, s] {
      for (int r = 0; r < kRounds; ++r) {
        for (int i = 0; i < kBurst; ++i) pool.Submit([&done] { done.Add(); });
        // Every few rounds, long enough for the idle threads to sleep.
        if ((r + s) % 5 == 0) std::this_thread::sleep_for(WorkerPool::kSpin * 3);
      }
    });
  }
  for (auto& t : submitters) t.join();
  EXPECT_TRUE(done.AwaitCount(kSubmitters * kRounds * kBurst));
}

TEST(WorkerPoolTest, TasksStartAtOnceUpToTheBoundThenQueueUntilStop) {
  constexpr int kThreads = 3;
  WorkerPool pool(kThreads);
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  bool release = false;
  Done done;
  for (int i = 0; i < kThreads; ++i) {
    pool.Submit([&] {
      std::unique_lock lock(mu);
      ++started;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
      lock.unlock();
      done.Add();
    });
  }
  {
    // Each blocked task has a thread of its own.
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return started == kThreads; }));
  }
  std::atomic<int> queued_ran{0};
  for (int i = 0; i < 5; ++i) pool.Submit([&] { queued_ran.fetch_add(1); });
  EXPECT_EQ(queued_ran.load(), 0);  // no thread is free at the bound
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  pool.Stop();  // runs what is queued before it returns
  EXPECT_EQ(queued_ran.load(), 5);
  EXPECT_TRUE(done.AwaitCount(kThreads));
}

// Past the running bound tasks queue; tasks that block are replaced, so that
// the queue still moves: here every task waits for all the others to start,
// which only works if the pool grows past its bound of one.
TEST(WorkerPoolTest, BlockedTasksLetQueuedOnesRunUpToTheThreadBound) {
  constexpr int kTasks = 6;
  WorkerPool pool(kTasks, /*running=*/1);
  std::mutex mu;
  std::condition_variable cv;
  int started = 0, gave_up = 0;
  Done done;
  for (int i = 0; i < kTasks; ++i) {
    pool.Submit([&] {
      std::unique_lock lock(mu);
      ++started;
      cv.notify_all();
      if (!cv.wait_for(lock, 10s, [&] { return started == kTasks; })) ++gave_up;
      lock.unlock();
      done.Add();
    });
  }
  EXPECT_TRUE(done.AwaitCount(kTasks));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(gave_up, 0);
  }
  EXPECT_EQ(pool.Threads(), static_cast<size_t>(kTasks));
}

using Block = std::function<void(std::condition_variable_any&, std::unique_lock<std::mutex>&,
                                 std::function<bool()>)>;

// Task A blocks through `block` until task B, queued behind it while A
// runs and before A blocks, has started; B must start within 200 ms, not
// when A's wait gives up after 10 s.
void ExpectQueuedTaskStartsWhileTheRunningOneBlocks(WorkerPool& pool, const Block& block) {
  std::mutex mu;
  std::condition_variable_any cv;
  bool b_started = false;  // guarded by mu
  std::atomic<bool> a_running{false}, b_queued{false};
  Done done;
  pool.Submit([&] {
    a_running.store(true);
    while (!b_queued.load()) thread::CpuRelax();
    std::unique_lock lock(mu);
    block(cv, lock, [&] { return b_started; });
    lock.unlock();
    done.Add();
  });
  while (!a_running.load()) thread::CpuRelax();
  const auto queued_at = std::chrono::steady_clock::now();
  pool.Submit([&] {
    {
      std::lock_guard lock(mu);
      b_started = true;
    }
    cv.notify_all();
    done.Add();
  });
  b_queued.store(true);
  ASSERT_TRUE(done.AwaitCount(2));
  EXPECT_LT(std::chrono::steady_clock::now() - queued_at, 200ms);
}

// A burst leaves the watcher woken for tasks that a finishing thread took
// first; it must still be there to replace a blocked task afterwards.
TEST(WorkerPoolTest, WatcherReplacesABlockedTaskAfterABurst) {
  WorkerPool pool(4, /*running=*/1);
  Done burst;
  constexpr int kRounds = 20;
  for (int r = 0; r < kRounds; ++r) {
    // The second task queues and wakes the watcher; the first one's thread
    // takes it before the watcher gets to look.
    std::atomic<bool> second_queued{false};
    pool.Submit([&] {
      while (!second_queued.load()) thread::CpuRelax();
      burst.Add();
    });
    pool.Submit([&] { burst.Add(); });
    second_queued.store(true);
    ASSERT_TRUE(burst.AwaitCount(2 * (r + 1)));
    // Long enough for the watcher to find the queue empty and sleep.
    std::this_thread::sleep_for(WorkerPool::kTick * 3);
  }
  // Blocked, not counted as asleep: only the watcher can replace it.
  ExpectQueuedTaskStartsWhileTheRunningOneBlocks(pool, [](auto& cv, auto& lock, auto pred) {
    cv.wait_for(lock, 10s, std::move(pred));
  });
}

// A task asleep in a counted wait gives its slot away before the watcher
// could ever see it stuck.
TEST(WorkerPoolTest, QueuedTaskStartsWhileTheRunningOneSleepsInAContextWait) {
  WorkerPool pool(4, /*running=*/1);
  const Context ctx = Context().WithTimeout(10s).WithSleepers(pool.Sleepers());
  ExpectQueuedTaskStartsWhileTheRunningOneBlocks(
      pool, [&](auto& cv, auto& lock, auto pred) { ctx.Wait(cv, lock, std::move(pred)); });
}

// A task queued while the running one sleeps in a counted wait gets a new
// thread. Here the sleeper wakes and blocks before that thread first looks,
// so it finds no room and parks: only the watcher can start the task now.
TEST(WorkerPoolTest, QueuedTaskStartsWhenItsNewThreadLooksAfterTheSleeperBlocked) {
  std::mutex mu;
  std::condition_variable_any cv;
  bool wake = false, a_blocked = false, b_started = false;  // guarded by mu
  int threads_started = 0;                                  // guarded by mu
  Done done;
  WorkerPool pool(4, /*running=*/1);
  pool.SetStartHookForTest([&] {
    std::unique_lock lock(mu);
    if (++threads_started == 1) return;  // A's thread
    cv.wait_for(lock, 30s, [&] { return a_blocked; });
  });
  const Context ctx = Context().WithTimeout(30s).WithSleepers(pool.Sleepers());
  pool.Submit([&] {
    std::unique_lock lock(mu);
    ctx.Wait(cv, lock, [&] { return wake; });
    a_blocked = true;
    cv.notify_all();
    // Not a counted wait: only the watcher sees it blocked.
    cv.wait_for(lock, 10s, [&] { return b_started; });
    lock.unlock();
    done.Add();
  });
  while (pool.Sleepers()->load() != 1) std::this_thread::yield();
  const auto queued_at = std::chrono::steady_clock::now();
  pool.Submit([&] {
    {
      std::lock_guard lock(mu);
      b_started = true;
    }
    cv.notify_all();
    done.Add();
  });
  {
    std::lock_guard lock(mu);
    wake = true;
  }
  cv.notify_all();
  ASSERT_TRUE(done.AwaitCount(2));
  EXPECT_LT(std::chrono::steady_clock::now() - queued_at, 200ms);
}

}  // namespace
}  // namespace tavrin::http
