#include "internal/platform/http/worker_pool.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <system_error>
#include <utility>

namespace tavrin::http {

namespace {
enum : int { kIdle, kSleeping, kHanded };

int64_t Nanos(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

// A futex on the slot's state itself: a condition variable's mutex would be
// taken by both sides at every hand-off, and the woken thread would often
// find it still held by the one that woke it.
void FutexWait(std::atomic<int>& word, int expected) {
  syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr,
          0);
}

void FutexWakeOne(std::atomic<int>& word) {
  syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}
}  // namespace

// An idle thread's slot. Whoever takes it off parked_ fills `task` (empty:
// stop), then turns `state` to kHanded; only a thread that went to sleep
// needs a wake-up.
struct WorkerPool::Parked {
  std::function<void()> task;
  std::atomic<int> state{kIdle};
  static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free);

  void Hand(std::function<void()> t) {
    task = std::move(t);
    // A wake that comes late (the sleeper already saw kHanded) is harmless:
    // at worst a futex waiter elsewhere wakes spuriously and waits again.
    if (state.exchange(kHanded, std::memory_order_acq_rel) == kSleeping) FutexWakeOne(state);
  }
};

void WorkerPool::Submit(std::function<void()> task) {
  std::unique_lock lock(mu_);
  if (spinner_ != nullptr || !parked_.empty()) {
    // The spinning thread first: it takes the task without a wake-up.
    Parked* p = spinner_;
    if (p != nullptr) {
      spinner_ = nullptr;
    } else {
      p = parked_.back();
      parked_.pop_back();
    }
    lock.unlock();
    p->Hand(std::move(task));
    return;
  }
  queue_.push_back(std::move(task));
  if (!stopping_ && threads_.size() < max_threads_) {
    try {
      threads_.emplace_back([this] { Loop(); });
    } catch (const std::system_error&) {
      // No thread to be had: the task waits for a running one.
    }
  }
}

void WorkerPool::AwaitTask(Parked& self, bool spin) {
  if (spin) {
    auto until = std::chrono::steady_clock::now() + kSpin;
    for (unsigned i = 1; self.state.load(std::memory_order_acquire) != kHanded; ++i) {
      if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
      thread::CpuRelax();
    }
    if (self.state.load(std::memory_order_acquire) == kHanded) return;
    std::lock_guard lock(mu_);
    // Unless a Submit took this slot meanwhile (its task is on the way), park
    // it among the sleepers.
    if (spinner_ == &self) {
      spinner_ = nullptr;
      parked_.push_back(&self);
    }
  }
  int idle = kIdle;
  if (!self.state.compare_exchange_strong(idle, kSleeping, std::memory_order_acq_rel)) return;
  while (self.state.load(std::memory_order_acquire) == kSleeping) FutexWait(self.state, kSleeping);
}

void WorkerPool::NoteIdle(std::chrono::steady_clock::duration idle) {
  // Capped, so that a long quiet spell is forgotten after a few tasks.
  int64_t sample = std::min(Nanos(idle), 4 * Nanos(kSpin));
  int64_t avg = idle_ns_.load(std::memory_order_relaxed);
  idle_ns_.store(avg + (sample - avg) / 8, std::memory_order_relaxed);
}

void WorkerPool::Loop() {
  Parked self;
  std::unique_lock lock(mu_);
  while (true) {
    std::function<void()> task;
    if (!queue_.empty()) {
      task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
    } else if (stopping_) {
      return;
    } else {
      self.state.store(kIdle, std::memory_order_relaxed);
      // The thread that takes the next task, unless another parks after it.
      bool next = spinner_ == nullptr;
      bool spin = next && idle_ns_.load(std::memory_order_relaxed) <= Nanos(kSpin);
      if (spin) {
        spinner_ = &self;
      } else {
        parked_.push_back(&self);
      }
      lock.unlock();
      auto parked_at = std::chrono::steady_clock::now();
      AwaitTask(self, spin);
      if (next) NoteIdle(std::chrono::steady_clock::now() - parked_at);
      task = std::move(self.task);
      if (!task) {  // Stop woke us: drain the queue, then end
        lock.lock();
        continue;
      }
    }
    task();
    task = nullptr;  // release what it holds before sleeping
    lock.lock();
  }
}

void WorkerPool::Stop() {
  std::vector<thread::Thread> threads;
  std::vector<Parked*> parked;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    threads.swap(threads_);
    parked.swap(parked_);
    if (spinner_ != nullptr) parked.push_back(std::exchange(spinner_, nullptr));
  }
  // Each slot is handed once; its thread outlives the slot's last use here.
  for (Parked* p : parked) p->Hand(nullptr);
  for (auto& t : threads) t.join();
}

}  // namespace tavrin::http
