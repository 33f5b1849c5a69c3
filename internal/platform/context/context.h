// Request-scoped deadline and cancellation.
//
// A Context is a cheap, copyable handle. A child takes the earlier of its own
// and its parent's deadline and is cancelled whenever its parent is. Nothing
// runs a timer: a deadline is observed by whoever asks (Done, Err, Wait), and
// cancellation is delivered through a std::stop_token so that blocked waits
// and running transfers can be woken at once.
//
// Safe for concurrent use.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "internal/platform/errors/error.h"

namespace tavrin {

extern const ErrorKind kCanceled;          // "context canceled"
extern const ErrorKind kDeadlineExceeded;  // "context deadline exceeded"

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The background context: never cancelled, no deadline.
  Context() = default;
  static Context Background() { return Context(); }

  Context WithDeadline(Clock::time_point deadline) const;
  Context WithTimeout(Clock::duration timeout) const;
  // A child that is also cancelled when `token` is stopped.
  Context WithStopToken(std::stop_token token) const;
  // A child and the function that cancels it (idempotent, safe from any thread).
  std::pair<Context, std::function<void()>> WithCancel() const;
  // A child whose Waits count themselves in `sleepers` while they sleep, so
  // that a thread pool that runs the work can let another task run meanwhile.
  Context WithSleepers(std::shared_ptr<std::atomic<int>> sleepers) const;

  std::optional<Clock::time_point> Deadline() const;
  // Stops when this context (or an ancestor) is cancelled; deadlines do not stop it.
  std::stop_token StopToken() const;

  bool Done() const { return !Err().has_value(); }
  // OkStatus while live; else an error of kind kCanceled or kDeadlineExceeded.
  Status Err() const;

  // Waits on `cv` until `pred()` holds (true), or the context ends (false).
  // `lock` must be held; it is held again on return.
  template <typename Lock, typename Pred>
  bool Wait(std::condition_variable_any& cv, Lock& lock, Pred pred) const {
    if (pred()) return true;
    std::stop_token token = StopToken();
    Sleeping sleeping(Sleepers());
    if (auto d = Deadline()) {
      return cv.wait_until(lock, token, *d, std::move(pred));
    }
    return cv.wait(lock, token, std::move(pred));
  }

 private:
  struct State;
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::atomic<int>* Sleepers() const;
  // Counts a sleeping Wait for its length.
  class Sleeping {
   public:
    explicit Sleeping(std::atomic<int>* n) : n_(n) {
      if (n_ != nullptr) n_->fetch_add(1, std::memory_order_relaxed);
    }
    ~Sleeping() {
      if (n_ != nullptr) n_->fetch_sub(1, std::memory_order_relaxed);
    }
    Sleeping(const Sleeping&) = delete;
    Sleeping& operator=(const Sleeping&) = delete;

   private:
    std::atomic<int>* n_;
  };
  std::shared_ptr<State> NewChild() const;

  std::shared_ptr<State> state_;
};

}  // namespace tavrin
