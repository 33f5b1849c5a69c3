/*
 * Drives RateLimitedLine with a test clock: one test traces the interval and held counts step by
 * step, the other checks that concurrent callers at one instant let exactly one line through.
 */
#include "internal/platform/log/rate_limit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "internal/platform/thread/thread.h"

namespace tavrin::log {
namespace {

using std::chrono::seconds;
using Instant = std::chrono::steady_clock::time_point;

TEST(RateLimitedLineTest, FirstLineThenOneAnIntervalWithTheHeldCount) {
  CaptureSink sink;
  Logger logger(sink);
  Instant now{};
  RateLimitedLine line(logger, seconds(10), [&] { return now; });

  EXPECT_TRUE(line.Print("e1"));
  EXPECT_FALSE(line.Print("e2"));
  now += seconds(9);
  EXPECT_FALSE(line.Print("e3"));
  now += seconds(1);
  // At 10 s now equals next (0 + 10) and is not below it, so e4 prints, carrying e2 and e3, and
  // next becomes 20.
  EXPECT_TRUE(line.Print("e4"));
  now += seconds(10);
  EXPECT_TRUE(line.Print("e5"));  // nothing held since e4
  // At 20 s the next line is due at 30, so this call is held and its builder must not run; it
  // becomes the 1 in e7's line.
  EXPECT_FALSE(line.Print([]() -> std::string {
    ADD_FAILURE() << "text built for a line held back";
    return "";
  }));
  now += seconds(60);
  EXPECT_TRUE(line.Print([] { return std::string("e7"); }));

  std::vector<std::string> lines = sink.Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(lines[0].ends_with(" e1")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" e4 (2 more since the last)")) << lines[1];
  EXPECT_TRUE(lines[2].ends_with(" e5")) << lines[2];
  EXPECT_TRUE(lines[3].ends_with(" e7 (1 more since the last)")) << lines[3];
}

TEST(RateLimitedLineTest, ConcurrentCallersPrintOnceAndCountTheRest) {
  CaptureSink sink;
  Logger logger(sink);
  std::atomic<int64_t> now_s{0};
  // The clock stays at zero while the threads run, so only the first winner of the
  // compare-exchange prints.
  RateLimitedLine line(logger, seconds(10), [&] { return Instant(seconds(now_s.load())); });
  constexpr int kThreads = 8, kEach = 1000;
  std::atomic<int> printed{0};
  {
    std::vector<thread::Thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) printed += line.Print("x") ? 1 : 0;
      });
    }
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(printed.load(), 1);
  now_s = 10;
  // At 10 s the interval is over, and the other 7999 calls were all counted.
  ASSERT_TRUE(line.Print("y"));
  std::vector<std::string> lines = sink.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(
      lines[1].ends_with(" y (" + std::to_string(kThreads * kEach - 1) + " more since the last)"))
      << lines[1];
}

}  // namespace
}  // namespace tavrin::log
