/*
 * Ticker::Wait returns at once for an overdue tick, otherwise it sleeps until the tick, the
 * context's deadline or its stop.
 */
#include "internal/platform/context/ticker.h"

#include <condition_variable>
#include <mutex>

namespace tavrin {

bool Ticker::Wait(const Context& ctx) {
  if (ctx.Done()) return false;
  const Clock::time_point now = Clock::now();
  if (now >= next_) {
    // Jumps to the first grid point after now: next_ 40ms, now 130ms and period 40ms give next_
    // 160ms.
    next_ += ((now - next_) / period_ + 1) * period_;
    return true;
  }
  Clock::time_point wake = next_;
  if (auto deadline = ctx.Deadline(); deadline && *deadline < wake) wake = *deadline;
  std::mutex mu;
  std::condition_variable_any cv;  // never notified: only the stop token wakes it early
  std::unique_lock lock(mu);
  cv.wait_until(lock, ctx.StopToken(), wake, [] { return false; });
  lock.unlock();
  if (ctx.Done()) return false;
  next_ += period_;
  return true;
}

}  // namespace tavrin
