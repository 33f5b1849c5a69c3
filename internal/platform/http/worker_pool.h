// Threads for blocking handlers.
//
// A task starts at once: on an idle thread, or on a new one while fewer than
// the bound exist; only at the bound does it queue. Queueing behind blocked
// handlers would turn the services' refuse-at-once limits into waits, hence
// the high bound instead of a fixed small pool. Threads stay until Stop.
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
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "internal/platform/thread/thread.h"

namespace tavrin::http {

class WorkerPool {
 public:
  // How long the spinning idle thread waits awake for its next task.
  static constexpr std::chrono::microseconds kSpin{100};

  explicit WorkerPool(size_t max_threads) : max_threads_(max_threads < 1 ? 1 : max_threads) {}
  ~WorkerPool() { Stop(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Submit(std::function<void()> task);
  void Stop();

 private:
  struct Parked;
  void Loop();
  void AwaitTask(Parked& self, bool spin);
  void NoteIdle(std::chrono::steady_clock::duration idle);

  const size_t max_threads_;
  std::mutex mu_;
  std::deque<std::function<void()>> queue_;  // tasks no parked thread took; guarded by mu_
  std::vector<Parked*> parked_;  // sleeping idle threads, last parked last; guarded by mu_
  // Running mean of how long the next task's taker stayed idle.
  std::atomic<int64_t> idle_ns_{0};
  Parked* spinner_ = nullptr;            // the idle thread that spins; guarded by mu_
  bool stopping_ = false;                // guarded by mu_
  std::vector<thread::Thread> threads_;  // guarded by mu_
};

}  // namespace tavrin::http
