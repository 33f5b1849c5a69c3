/*
 * Tests StopOnSignal by raising signals at the test process itself. The first signal stops the
 * source and later ones are absorbed; in a death test, a signal raised after Release kills the
 * child with SIGINT. A last test checks that IgnoreSigpipe turns a write to a closed pipe into
 * EPIPE.
 */
#include "internal/platform/signals/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tavrin::signals {
namespace {

// Waits until `token` is stopped, at most 10 seconds.
bool AwaitStop(std::stop_token token) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate is always false, so the wait ends only on a stop or at the timeout, and both
  // return false; stop_requested then tells the two apart.
  return cv.wait_for(lock, token, std::chrono::seconds(10), [] { return false; }) ||
         token.stop_requested();
}

TEST(StopOnSignalTest, FirstSignalStopsAndRepeatsAreAbsorbed) {
  std::stop_source source;
  auto catcher = StopOnSignal::Start(source);
  ASSERT_TRUE(catcher.has_value()) << catcher.error().message();
  ASSERT_EQ(::raise(SIGTERM), 0);
  EXPECT_TRUE(AwaitStop(source.get_token()));
  // Still caught: the process lives on through both.
  ASSERT_EQ(::raise(SIGINT), 0);
  ASSERT_EQ(::raise(SIGTERM), 0);
  (*catcher)->Release();
  (*catcher)->Release();
}

TEST(StopOnSignalDeathTest, ReleaseRestoresTheDefaultAction) {
  // The threadsafe style re-executes the test binary for the child, which matters because
  // StopOnSignal starts a thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::stop_source source;
        auto catcher = StopOnSignal::Start(source);
        if (!catcher) _exit(3);
        ::raise(SIGINT);
        if (!AwaitStop(source.get_token())) _exit(4);
        ::raise(SIGINT);  // absorbed
        (*catcher)->Release();
        ::raise(SIGINT);
        _exit(5);
      },
      ::testing::KilledBySignal(SIGINT), "");
}

TEST(IgnoreSigpipeTest, WriteToClosedPipeFailsInsteadOfKilling) {
  IgnoreSigpipe();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  errno = 0;
  EXPECT_EQ(::write(fds[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  ::close(fds[1]);
}

}  // namespace
}  // namespace tavrin::signals
