/*
 * enter, under mu_, restarts the window once kWindow has passed, spends a budget unit, then takes
 * a semaphore place; only a Slot holding an owner gives that place back when destroyed.
 */
#include "internal/httpapi/limiter.h"

#include <utility>

namespace tavrin::httpapi {

limiter::limiter(int64_t limit, Clock now) : limit_(limit), now_(std::move(now)) {}

limiter::Slot::~Slot() {
  if (owner_ != nullptr) owner_->active_.release();
}

limiter::Slot limiter::enter() {
  std::lock_guard lock(mu_);
  const auto now = now_();
  if (!start_ || now - *start_ >= kWindow) {
    start_ = now;
    count_ = 0;
  }
  if (count_ >= limit_) return Slot();
  ++count_;
  if (!active_.try_acquire()) return Slot();
  return Slot(this);
}

}  // namespace tavrin::httpapi
