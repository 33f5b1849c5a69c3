#include "internal/platform/http/worker_pool.h"

#include <semaphore>
#include <system_error>
#include <utility>

namespace tavrin::http {

// An idle thread's slot. Whoever takes it off parked_ fills `task` (empty:
// stop) under the pool's lock, then releases `wake`.
struct WorkerPool::Parked {
  std::function<void()> task;
  std::binary_semaphore wake{0};
};

void WorkerPool::Submit(std::function<void()> task) {
  std::unique_lock lock(mu_);
  if (!parked_.empty()) {
    Parked* p = parked_.back();
    parked_.pop_back();
    p->task = std::move(task);
    lock.unlock();
    p->wake.release();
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
      parked_.push_back(&self);
      lock.unlock();
      self.wake.acquire();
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
  }
  // Each slot is woken once; its thread outlives the slot's last use here.
  for (Parked* p : parked) p->wake.release();
  for (auto& t : threads) t.join();
}

}  // namespace tavrin::http
