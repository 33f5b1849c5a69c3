#include "internal/platform/context/ticker.h"

#include <gtest/gtest.h>

#include <chrono>

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

TEST(TickerTest, EndedOrEndingContextStopsTheWait) {
  Ticker ticker(1h);
  auto [cancelled, cancel] = Context().WithCancel();
  cancel();
  EXPECT_FALSE(ticker.Wait(cancelled));
  // A deadline before the tick ends the wait there, not an hour later.
  EXPECT_FALSE(ticker.Wait(Context().WithTimeout(20ms)));
}

TEST(TickerTest, OverrunHoldsOneTickAndKeepsTheGrid) {
  const Steady::time_point before = Steady::now();
  Ticker ticker(40ms);
  // A cycle spanning ticks 1 to 3 of the grid.
  while (Steady::now() < before + 130ms) {
  }
  ASSERT_TRUE(ticker.Wait(Context()));  // the held tick, at once
  ASSERT_TRUE(ticker.Wait(Context()));  // tick 4 of the grid
  EXPECT_GE(Steady::now(), before + 160ms);
}

}  // namespace
}  // namespace tavrin
