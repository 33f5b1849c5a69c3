/*
 * Tests that Thread runs its body on the requested stack whatever the process default is, and that
 * it owns its thread as a jthread does. That means stopping and joining on destruction and on move
 * assignment, leaving a moved-from object empty, detaching, and taking move-only bodies.
 * OwnStackSize reads the running thread's real attributes with pthread_getattr_np, a GNU
 * extension.
 */
#include "internal/platform/thread/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <future>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "internal/platform/testing/deep_json.h"

namespace tavrin::thread {
namespace {

// Returns 0 when the attributes cannot be read, which makes the size checks fail instead of
// passing by accident.
size_t OwnStackSize() {
  pthread_attr_t attr;
  size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  pthread_attr_getstacksize(&attr, &size);
  pthread_attr_destroy(&attr);
  return size;
}

TEST(ThreadTest, RunsWithTheRequestedStack) {
  struct Case {
    const char* name;
    size_t requested;
  };
  const Case cases[] = {{"default", kDefaultStackSize}, {"explicit 16 MiB", size_t{16} << 20}};
  for (const Case& c : cases) {
    size_t seen = 0;
    // The default row calls the constructor without a size, so the default argument itself is what
    // gets tested.
    if (c.requested == kDefaultStackSize) {
      Thread([&] { seen = OwnStackSize(); }).join();
    } else {
      Thread([&] { seen = OwnStackSize(); }, c.requested).join();
    }
    // GE rather than EQ, since the size read back may be rounded up from the request.
    EXPECT_GE(seen, c.requested) << c.name;
  }
}

// Touches most of the stack, which an inherited 8 MiB one would not survive.
TEST(ThreadTest, DefaultStackHoldsDeepUse) {
  // Allocates 48 MiB with alloca, under the 64 MiB default, and writes one byte every 4096 bytes
  // so that each page is really touched.
  size_t touched = 0;
  Thread([&] {
    constexpr size_t kUse = size_t{48} << 20;
    auto* p = static_cast<volatile char*>(__builtin_alloca(kUse));
    for (size_t i = 0; i < kUse; i += 4096) p[i] = 1;
    touched = kUse;
  }).join();
  EXPECT_EQ(touched, size_t{48} << 20);
}

// The process default (RLIMIT_STACK at start, here made small) does not reach
// threads started here; it does reach std::thread, which shows the fixture.
TEST(ThreadTest, IgnoresTheProcessDefaultStack) {
#if defined(__SANITIZE_THREAD__)
  // Its runtime cannot start a thread on the small default stack this sets.
  GTEST_SKIP() << "stack depth is checked without ThreadSanitizer";
#endif
  // While `small` lives, a std::thread must get under 1 MiB of stack; that check proves the
  // fixture works before Thread is measured against it.
  testutil::SmallDefaultStack small;
  size_t plain = 0;
  std::thread([&] { plain = OwnStackSize(); }).join();
  EXPECT_LT(plain, size_t{1} << 20);
  std::string deep;
  size_t ours = 0;
  // ReadDeepJSON yields "ok" only when the deep read finished on this thread's stack.
  Thread([&] {
    ours = OwnStackSize();
    deep = testutil::ReadDeepJSON();
  }).join();
  EXPECT_GE(ours, kDefaultStackSize);
  EXPECT_EQ(deep, "ok");
}

// The body spins until its token fires; without the destructor's stop request, its join would
// never return.
TEST(ThreadTest, DestructionStopsAndJoins) {
  std::atomic<bool> ended = false;
  {
    Thread t([&](std::stop_token stop) {
      while (!stop.stop_requested()) {
      }
      ended = true;
    });
    EXPECT_TRUE(t.joinable());
  }
  EXPECT_TRUE(ended);
}

// Assignment stops and joins the first thread before adopting the second, so `ended` is already 1
// on the next line.
TEST(ThreadTest, AssigningOverARunningThreadStopsItFirst) {
  std::atomic<int> ended = 0;
  auto spin = [&](std::stop_token stop) {
    while (!stop.stop_requested()) {
    }
    ++ended;
  };
  Thread t(spin);
  t = Thread(spin);
  EXPECT_EQ(ended, 1);
  Thread moved(std::move(t));
  EXPECT_FALSE(t.joinable());
  EXPECT_TRUE(moved.joinable());
  // True because this is the first request made on a live source.
  EXPECT_TRUE(moved.RequestStop());
  moved.join();
  EXPECT_EQ(ended, 2);
  EXPECT_FALSE(moved.joinable());
  EXPECT_FALSE(t.RequestStop());
}

// The body waits on a future until after Detach, showing the thread keeps running with no owner;
// `done` carries its result back.
TEST(ThreadTest, DetachedThreadRunsOn) {
  std::promise<void> release;
  std::promise<int> done;
  Thread t([gate = release.get_future(), &done]() mutable {
    gate.wait();
    done.set_value(3);
  });
  t.Detach();
  EXPECT_FALSE(t.joinable());
  EXPECT_FALSE(t.RequestStop());
  release.set_value();
  EXPECT_EQ(done.get_future().get(), 3);
}

// Capturing a unique_ptr makes the lambda move-only, which the move_only_function inside Start can
// hold.
TEST(ThreadTest, TakesMoveOnlyBodies) {
  auto value = std::make_unique<int>(7);
  int seen = 0;
  Thread([&, v = std::move(value)] { seen = *v; }).join();
  EXPECT_EQ(seen, 7);
}

}  // namespace
}  // namespace tavrin::thread
