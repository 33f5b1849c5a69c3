// Threads for blocking handlers.
//
// A task starts at once: on an idle thread, or on a new one while fewer than
// the bound exist; only at the bound does it queue. Queueing behind blocked
// handlers would turn the services' refuse-at-once limits into waits, hence
// the high bound instead of a fixed small pool. Threads stay until Stop.
//
// Safe for concurrent use. Stop runs what is queued, then joins.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "internal/platform/thread/thread.h"

namespace tavrin::http {

class WorkerPool {
 public:
  explicit WorkerPool(size_t max_threads) : max_threads_(max_threads < 1 ? 1 : max_threads) {}
  ~WorkerPool() { Stop(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Submit(std::function<void()> task);
  void Stop();

 private:
  void Loop();

  const size_t max_threads_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  size_t idle_ = 0;                          // threads waiting for a task; guarded by mu_
  bool stopping_ = false;                    // guarded by mu_
  std::vector<thread::Thread> threads_;      // guarded by mu_
};

}  // namespace tavrin::http
