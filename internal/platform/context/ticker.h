// A fixed-period tick grid for worker loops that run a cycle, then wait.
//
// Ticks fall on start + n × period, whatever a cycle takes, so the loop does
// not drift. When a cycle overruns one or more ticks, one of them is held
// (the next Wait returns at once) and the others are lost. One caller at a
// time.
#pragma once

#include <chrono>

#include "internal/platform/context/context.h"

namespace tavrin {

class Ticker {
 public:
  using Clock = std::chrono::steady_clock;

  // The first tick is one period from now; `period` must be positive.
  explicit Ticker(Clock::duration period) : period_(period), next_(Clock::now() + period) {}

  // Waits for the next tick; false when `ctx` ended first (or has ended).
  bool Wait(const Context& ctx);

 private:
  Clock::duration period_;
  Clock::time_point next_;
};

}  // namespace tavrin
