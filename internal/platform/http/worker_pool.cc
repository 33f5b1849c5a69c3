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

// A thread's slot. Whoever takes it off the idle lists fills `task` (empty:
// stop), then turns `state` to kHanded; only a thread that went to sleep
// needs a wake-up. `busy` and `runs` tell the watcher whether the thread is
// still in the task it saw last time (`seen`, the watcher's own).
struct WorkerPool::Parked {
  std::function<void()> task;
  std::atomic<int> state{kIdle};
  static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free);
  std::atomic<bool> busy{false};
  std::atomic<uint64_t> runs{0};
  uint64_t seen = 0;

  void Hand(std::function<void()> t) {
    task = std::move(t);
    // A wake that comes late (the sleeper already saw kHanded) is harmless:
    // at worst a futex waiter elsewhere wakes spuriously and waits again.
    if (state.exchange(kHanded, std::memory_order_acq_rel) == kSleeping) FutexWakeOne(state);
  }
};

WorkerPool::WorkerPool(size_t max_threads, size_t running)
    : max_threads_(max_threads < 1 ? 1 : max_threads),
      running_bound_(running > 0 ? running : thread::UsableCpus()) {}

void WorkerPool::SetStartHookForTest(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  start_hook_ = std::move(hook);
}

size_t WorkerPool::Threads() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

WorkerPool::Parked* WorkerPool::TakeIdle() {
  // The spinning thread first: it takes the task without a wake-up.
  if (spinner_ != nullptr) return std::exchange(spinner_, nullptr);
  if (parked_.empty()) return nullptr;
  Parked* p = parked_.back();
  parked_.pop_back();
  return p;
}

void WorkerPool::StartThread() {
  try {
    threads_.emplace_back([this] { Loop(); });
    ++starting_;
  } catch (const std::system_error&) {
    // No thread to be had: the task waits for a running one.
  }
}

void WorkerPool::Submit(std::function<void()> task) {
  std::unique_lock lock(mu_);
  if (!stopping_ && MayRun()) {
    if (Parked* p = TakeIdle()) {
      ++running_;
      if (!queue_.empty()) {  // first come, first served
        queue_.push_back(std::move(task));
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      lock.unlock();
      p->Hand(std::move(task));
      return;
    }
    queue_.push_back(std::move(task));
    // Not a return: by its first look the new thread may find no room (a
    // sleeper woke meanwhile) and park, and then only the watcher can start
    // this task before a running one ends.
    if (threads_.size() < max_threads_) StartThread();
  } else {
    queue_.push_back(std::move(task));
  }
  if (stopping_) return;
  if (!watcher_.joinable()) {
    try {
      watcher_ = thread::Thread([this] { Watch(); });
    } catch (const std::system_error&) {
      // Without a watcher, queued tasks wait for a thread to finish its task.
    }
    return;
  }
  if (watcher_asleep_) {
    watcher_asleep_ = false;
    lock.unlock();
    watch_cv_.notify_one();
  }
}

void WorkerPool::Watch() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (queue_.empty()) {
      stuck_ = 0;
      // The flag is raised again before every wait: a Submit clears it when
      // it wakes us, and a thread may take that task before we look, so a
      // wait that kept it cleared would never be woken again.
      while (!stopping_ && queue_.empty()) {
        watcher_asleep_ = true;
        watch_cv_.wait(lock);
      }
      watcher_asleep_ = false;
      for (Parked* p : all_) p->seen = p->runs.load(std::memory_order_relaxed);
    }
    watch_cv_.wait_for(lock, kTick);
    if (stopping_) break;
    // A thread in the same task as a tick ago is taken to be blocked: let
    // another run in its place.
    size_t stuck = 0;
    for (Parked* p : all_) {
      uint64_t runs = p->runs.load(std::memory_order_relaxed);
      if (p->busy.load(std::memory_order_relaxed) && runs == p->seen) ++stuck;
      p->seen = runs;
    }
    // Those asleep in a Context wait are counted already.
    size_t sleeping = Sleeping();
    stuck_ = stuck > sleeping ? stuck - sleeping : 0;
    while (!queue_.empty() && MayRun()) {
      if (Parked* p = TakeIdle()) {
        ++running_;
        std::function<void()> task = std::move(queue_.front());
        queue_.pop_front();
        p->Hand(std::move(task));
        continue;
      }
      size_t n = std::min(
          {queue_.size(), Room(), max_threads_ - std::min(max_threads_, threads_.size())});
      for (size_t i = 0; i < n; ++i) StartThread();
      break;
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
  if (start_hook_) {
    std::function<void()> hook = start_hook_;
    lock.unlock();
    hook();
    lock.lock();
  }
  --starting_;
  all_.push_back(&self);
  while (true) {
    std::function<void()> task;
    if (!queue_.empty() && MayRun()) {
      task = std::move(queue_.front());
      queue_.pop_front();
      ++running_;
      lock.unlock();
    } else if (stopping_) {
      std::erase(all_, &self);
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
      // Whoever handed the task counted this thread as running.
    }
    self.runs.fetch_add(1, std::memory_order_relaxed);
    self.busy.store(true, std::memory_order_relaxed);
    task();
    task = nullptr;  // release what it holds before sleeping
    self.busy.store(false, std::memory_order_relaxed);
    lock.lock();
    --running_;
  }
}

void WorkerPool::Stop() {
  std::vector<thread::Thread> threads;
  std::vector<Parked*> parked;
  thread::Thread watcher;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    threads.swap(threads_);
    parked.swap(parked_);
    if (spinner_ != nullptr) parked.push_back(std::exchange(spinner_, nullptr));
    watcher = std::move(watcher_);
  }
  watch_cv_.notify_all();
  // Each slot is handed once; its thread outlives the slot's last use here.
  for (Parked* p : parked) p->Hand(nullptr);
  if (watcher.joinable()) watcher.join();
  for (auto& t : threads) t.join();
}

}  // namespace tavrin::http
