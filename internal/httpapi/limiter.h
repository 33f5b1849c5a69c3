// The login limiter of one router: a fixed 60-second window of `limit`
// admitted attempts and at most 4 attempts running at once. Both refuse at
// once; nothing waits.
//
// One limiter is shared by every limited account route of a router and is
// safe for concurrent use. A Slot is owned by the request that got it and
// frees its place when destroyed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <semaphore>
#include <utility>

namespace tavrin::httpapi {

class limiter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::seconds kWindow{60};
  static constexpr int kConcurrent = 4;

  // `now` is monotonic; tests inject one.
  explicit limiter(
      int64_t limit, Clock now = [] { return std::chrono::steady_clock::now(); });
  limiter(const limiter&) = delete;
  limiter& operator=(const limiter&) = delete;

  // One running attempt; false when the attempt was refused.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot();
    explicit operator bool() const { return owner_ != nullptr; }

   private:
    friend class limiter;
    explicit Slot(limiter* owner) : owner_(owner) {}
    limiter* owner_ = nullptr;
  };

  // Admits an attempt: refused when the window's budget is spent, or when 4
  // are running, in which case its unit of the budget stays spent.
  Slot enter();

  int64_t limit() const { return limit_; }

 private:
  const int64_t limit_;
  const Clock now_;
  std::mutex mu_;                                               // guards start_ and count_
  std::optional<std::chrono::steady_clock::time_point> start_;  // none: far in the past
  int64_t count_ = 0;
  std::counting_semaphore<kConcurrent> active_{kConcurrent};
};

}  // namespace tavrin::httpapi
