/*
 * Starts pthreads with an explicit stack size and gives Thread its ownership rules. Start boxes
 * the body on the heap and passes the raw pointer to pthread_create; Run, on the new thread, takes
 * the box back into a unique_ptr, calls it and frees it. running_ records whether handle_ still
 * names a thread to join or detach. The destructor and move assignment request a stop and join a
 * running thread before its handle would be lost, and moves leave the source empty.
 */
#include "internal/platform/thread/thread.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>
#include <thread>

namespace tavrin::thread {
namespace {

// The unique_ptr adopts the box that Start released, so the body is destroyed on this thread once
// it returns.
void* Run(void* arg) {
  std::unique_ptr<std::move_only_function<void()>> body(
      static_cast<std::move_only_function<void()>*>(arg));
  (*body)();
  return nullptr;
}

}  // namespace

// If any pthread step fails, `owned` still holds the body and frees it as the exception leaves.
// The attribute object is destroyed whenever its init succeeded.
void Thread::Start(std::move_only_function<void()> body, size_t stack_size) {
  auto owned = std::make_unique<std::move_only_function<void()>>(std::move(body));
  pthread_attr_t attr;
  int err = pthread_attr_init(&attr);
  if (err == 0) {
    err = pthread_attr_setstacksize(&attr, stack_size);
    if (err == 0) err = pthread_create(&handle_, &attr, Run, owned.get());
    pthread_attr_destroy(&attr);
  }
  if (err != 0) throw std::system_error(err, std::generic_category(), "start thread");
  // Releasing only after pthread_create succeeds avoids both a leak on failure and a double
  // ownership once the thread runs.
  owned.release();  // the thread owns it now
  running_ = true;
}

// When the body never looks at its stop token, this join waits until the body returns by itself.
Thread::~Thread() {
  if (running_) {
    RequestStop();
    join();
  }
}

// Moving from an optional leaves it engaged; the reset makes the source truly empty, so its
// RequestStop returns false.
Thread::Thread(Thread&& other) noexcept
    : stop_(std::move(other.stop_)),
      handle_(other.handle_),
      running_(std::exchange(other.running_, false)) {
  other.stop_.reset();
}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    if (running_) {
      RequestStop();
      join();
    }
    stop_ = std::move(other.stop_);
    other.stop_.reset();
    handle_ = other.handle_;
    running_ = std::exchange(other.running_, false);
  }
  return *this;
}

// Mirrors std::thread: joining an empty Thread is invalid_argument, and joining from the thread
// itself would deadlock. running_ is cleared only after pthread_join succeeds.
void Thread::join() {
  if (!running_) throw std::system_error(std::make_error_code(std::errc::invalid_argument), "join");
  if (pthread_equal(handle_, pthread_self())) {
    throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur), "join");
  }
  const int err = pthread_join(handle_, nullptr);
  if (err != 0) throw std::system_error(err, std::generic_category(), "join");
  running_ = false;
}

// Dropping stop_ as well means no later RequestStop can reach a thread this object no longer owns.
void Thread::Detach() {
  if (!running_)
    throw std::system_error(std::make_error_code(std::errc::invalid_argument), "detach");
  const int err = pthread_detach(handle_);
  if (err != 0) throw std::system_error(err, std::generic_category(), "detach");
  running_ = false;
  stop_.reset();
}

// Process id 0 means the calling thread's affinity mask. If that call fails or counts nothing,
// hardware_concurrency is used instead, and the max with 1 covers its report of 0.
unsigned UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace tavrin::thread
