// Threads for blocking handlers.
//
// At most `running` tasks run at once (one per usable processor by default):
// a task beyond that queues, so a busy server keeps as many threads working
// as there are processors, each taking the next task without sleeping,
// instead of hundreds of threads taking turns on a few processors (every turn
// a futex wake-up and a context switch, and a thread preempted while it holds
// a database connection keeps it from the others).
//
// A task that blocks (an outbound call, a lock, a slow disk) must not hold up
// the queue: while tasks are queued, a watcher looks every kTick for threads
// that have been in the same task since its last look and lets that many more
// run, starting threads up to `max_threads`. Every Submit that leaves its
// task queued wakes the watcher, also one that starts a thread for it: by
// its first look that thread may find no room left and park. So a queued
// task waits at most about two ticks behind blocked handlers, and the
// services' refuse-at-once limits stay prompt. Threads stay until Stop. A
// task whose waits say so (a Context made WithSleepers(Sleepers())) counts as
// blocked from the moment it sleeps, without waiting for the watcher.
//
// A task goes to the one idle thread that spins, else straight to the thread
// that parked last (its cache is warm). One idle thread at a time spins for a
// short while (kSpin) before it sleeps, so a client sending request after
// request on one connection finds it awake: waking a sleeping thread costs a
// futex call on each side and the scheduler's latency. It spins only while
// the next task has lately come within that while: on a machine too busy for
// that, spinning would only take processor time from the threads that work.
// A sleeping thread is woken alone, never by broadcast.
//
// Safe for concurrent use. Stop runs what is queued, then joins.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/platform/thread/thread.h"

namespace tavrin::http {

class WorkerPool {
 public:
  // How long the spinning idle thread waits awake for its next task.
  static constexpr std::chrono::microseconds kSpin{100};
  // How often the watcher looks for blocked threads while tasks queue.
  static constexpr std::chrono::milliseconds kTick{1};

  // `running` 0: one per usable processor.
  explicit WorkerPool(size_t max_threads, size_t running = 0);
  ~WorkerPool() { Stop(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Submit(std::function<void()> task);
  void Stop();

  // Threads started so far.
  size_t Threads() const;
  // How many tasks sleep in a Context wait now; see Context::WithSleepers.
  const std::shared_ptr<std::atomic<int>>& Sleepers() const { return sleepers_; }

  // Runs in each new thread before its first look at the queue, as if the
  // scheduler started it late. Tests only.
  void SetStartHookForTest(std::function<void()> hook);

 private:
  struct Parked;
  void Loop();
  void Watch();
  void AwaitTask(Parked& self, bool spin);
  void NoteIdle(std::chrono::steady_clock::duration idle);
  // Guarded by mu_: whether one more task may start now.
  bool MayRun() const { return stopping_ || Room() > 0; }
  // Guarded by mu_: how many more tasks may start now. Signed, since
  // sleepers let more run than the bound and the stuck, and a count that
  // wrapped would start a thread for every queued task at once.
  size_t Room() const {
    int64_t room = static_cast<int64_t>(running_bound_ + stuck_ + Sleeping()) -
                   static_cast<int64_t>(running_ + starting_);
    return room > 0 ? static_cast<size_t>(room) : 0;
  }
  size_t Sleeping() const {
    int n = sleepers_->load(std::memory_order_relaxed);
    return n > 0 ? static_cast<size_t>(n) : 0;
  }
  // Guarded by mu_: an idle thread, taken off the idle lists, or nullptr.
  Parked* TakeIdle();
  // Guarded by mu_.
  void StartThread();

  const size_t max_threads_;
  const size_t running_bound_;
  mutable std::mutex mu_;
  std::deque<std::function<void()>> queue_;  // tasks waiting for a turn; guarded by mu_
  std::vector<Parked*> parked_;  // sleeping idle threads, last parked last; guarded by mu_
  std::vector<Parked*> all_;     // every live thread's slot; guarded by mu_
  // Running mean of how long the next task's taker stayed idle.
  std::atomic<int64_t> idle_ns_{0};
  Parked* spinner_ = nullptr;  // the idle thread that spins; guarded by mu_
  size_t running_ = 0;         // threads in a task; guarded by mu_
  size_t starting_ = 0;        // threads started, not yet looking; guarded by mu_
  size_t stuck_ = 0;  // of those, in the same task for a tick, less the sleepers; guarded by mu_
  const std::shared_ptr<std::atomic<int>> sleepers_ = std::make_shared<std::atomic<int>>(0);
  bool stopping_ = false;                // guarded by mu_
  std::vector<thread::Thread> threads_;  // guarded by mu_
  std::function<void()> start_hook_;     // guarded by mu_

  std::condition_variable watch_cv_;
  bool watcher_asleep_ = false;  // waiting for a queue; guarded by mu_
  thread::Thread watcher_;       // started with the first queued task; guarded by mu_
};

}  // namespace tavrin::http
