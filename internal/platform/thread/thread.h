// Threads with a stack of a known size.
//
// A thread made by std::thread inherits its stack size from RLIMIT_STACK,
// which the user starting the program controls (`ulimit -s 512`), while the
// JSON tokeniser recurses once per nesting level and the reader accepts
// 10000 levels. Every thread of the system therefore starts here, with a
// stack reserved up front: pages never touched cost no memory.
//
// A Thread owns one joinable thread, as std::jthread does: destroying or
// assigning over a running one asks it to stop and joins it. A body may take
// a std::stop_token to see that request. One owner at a time; RequestStop
// may be called from any thread.
#pragma once

#include <pthread.h>

#include <concepts>
#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>

namespace tavrin::thread {

// Holds 10000 nested JSON levels under the sanitizers with room to spare.
inline constexpr size_t kDefaultStackSize = size_t{64} << 20;

// A body takes nothing, or the token that says a stop was requested.
template <class F>
using Stored = std::add_lvalue_reference_t<std::decay_t<F>>;
template <class F>
concept ThreadBody = std::invocable<Stored<F>> || std::invocable<Stored<F>, std::stop_token>;

class Thread {
 public:
  Thread() noexcept = default;

  // Starts `body` at once. Throws std::system_error when no thread can be
  // had, as std::thread does.
  template <ThreadBody F>
  explicit Thread(F&& body, size_t stack_size = kDefaultStackSize) : stop_(std::in_place) {
    if constexpr (std::invocable<Stored<F>, std::stop_token>) {
      Start([fn = std::forward<F>(body), token = stop_->get_token()]() mutable { fn(token); },
            stack_size);
    } else {
      Start(std::forward<F>(body), stack_size);
    }
  }

  ~Thread();
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  bool joinable() const noexcept { return running_; }
  // Waits for the body to return; the Thread is then empty.
  void join();
  // Lets the thread run on by itself; the Thread is then empty.
  void Detach();
  // False when the Thread is empty.
  bool RequestStop() noexcept { return stop_ && stop_->request_stop(); }

 private:
  void Start(std::move_only_function<void()> body, size_t stack_size);

  std::optional<std::stop_source> stop_;
  pthread_t handle_{};
  bool running_ = false;
};

// One step of a bounded busy wait: tells the processor that the thread is
// spinning, so a sibling hyper-thread gets the core meanwhile.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// The processors this process may run on (its affinity mask, as `taskset`
// sets it), at least 1.
unsigned UsableCpus();

}  // namespace tavrin::thread
