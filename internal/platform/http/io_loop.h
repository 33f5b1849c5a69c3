// One of the server's I/O loops: an Asio event loop, the thread that runs it,
// and what that thread keeps for its connections (the date of the current
// second, its idle lists' index, the handlers it has out on workers).
//
// Each loop owns the connections given to it; everything here but Answer and
// the atomics is touched by the loop's own thread only, so a request takes
// no lock. Workers hand answers back through Answer, a list of the loop's
// own, rather than an Asio post, so a loop that is awake takes them without
// being woken; a loop with a handler out waits awake for it for a short,
// bounded while (kAnswerSpin) while answers lately came within it. Run
// catches whatever escapes the work it runs, logs it on `faults` and goes
// on: no input ends the loop (sessions catch their own, see server.cc).
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "internal/platform/thread/thread.h"

namespace tavrin::log {
class RateLimitedLine;
}

namespace tavrin::http {

class IdleList;

// The IMF-fixdate of the current second, formatted once per second. One per
// loop, so it needs no lock.
class DateCache {
 public:
  std::string_view Get();

 private:
  std::time_t sec_ = -1;
  char text_[64] = {};
  size_t len_ = 0;
};

// How long a loop with a handler out on a worker waits awake for its answer
// before it sleeps in the reactor: a sleeping loop must be woken through the
// reactor, which costs the worker and the loop a system call each and the
// loop the scheduler's wake-up latency.
inline constexpr auto kAnswerSpin = std::chrono::microseconds(50);

struct IoLoop {
  boost::asio::io_context ioc{1};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{
      boost::asio::make_work_guard(ioc)};
  tavrin::thread::Thread thread;
  DateCache date;
  // Handlers of this loop's connections out on workers; loop thread only.
  int in_flight = 0;
  // Running mean of how long a handler took to answer, ns; loop thread only.
  int64_t answer_ns = 0;
  std::atomic<int> sessions{0};            // connections of this loop, alive
  IdleList* idle = nullptr;                // this loop's idle connections; loop thread only
  log::RateLimitedLine* faults = nullptr;  // the server's line for what was thrown

  // From a worker: runs `done` on the loop's thread.
  void Answer(std::function<void()> done);
  // The loop thread's body, until the loop stops.
  void Run();
  // A handler's answer took `took` from its submission.
  void NoteAnswer(std::chrono::steady_clock::duration took);

 private:
  bool RunOnce();
  void RunAnswers();
  bool AwaitAnswer();

  std::mutex answers_mu_;
  std::vector<std::function<void()>> answers_;  // guarded by answers_mu_
  std::atomic<bool> has_answers_{false};        // written under answers_mu_
  std::atomic<bool> asleep_{false};             // the loop may be blocked in the reactor
};

}  // namespace tavrin::http
