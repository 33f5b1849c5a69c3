#include "internal/platform/http/worker_pool.h"

#include <system_error>

namespace tavrin::http {

void WorkerPool::Submit(std::function<void()> task) {
  std::unique_lock lock(mu_);
  queue_.push_back(std::move(task));
  if (idle_ >= queue_.size()) {
    lock.unlock();
    cv_.notify_one();
    return;
  }
  if (!stopping_ && threads_.size() < max_threads_) {
    try {
      threads_.emplace_back([this] { Loop(); });
    } catch (const std::system_error&) {
      // No thread to be had: the task waits for a running one.
    }
  }
}

void WorkerPool::Loop() {
  std::unique_lock lock(mu_);
  while (true) {
    ++idle_;
    cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // stopping and drained
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // release what it holds before sleeping
    lock.lock();
  }
}

void WorkerPool::Stop() {
  std::vector<thread::Thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& t : threads) t.join();
}

}  // namespace tavrin::http
