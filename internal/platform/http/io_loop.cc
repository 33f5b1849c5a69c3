#include "internal/platform/http/io_loop.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cstdio>
#include <exception>
#include <string>

#include "internal/platform/log/rate_limit.h"

namespace tavrin::http {

namespace {

using SteadyClock = std::chrono::steady_clock;

int64_t Nanos(SteadyClock::duration d) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

}  // namespace

std::string_view DateCache::Get() {
  std::time_t now = std::time(nullptr);
  if (now != sec_) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm{};
    gmtime_r(&now, &tm);
    int n = std::snprintf(text_, sizeof text_, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                          kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900,
                          tm.tm_hour, tm.tm_min, tm.tm_sec);
    len_ = n > 0 ? static_cast<size_t>(n) : 0;
    sec_ = now;
  }
  return std::string_view(text_, len_);
}

void IoLoop::Answer(std::function<void()> done) {
  {
    std::lock_guard lock(answers_mu_);
    answers_.push_back(std::move(done));
    has_answers_.store(true);
  }
  // Seen with the loop's store to `asleep_` in one order: either it sees
  // has_answers_ before it blocks, or this sees asleep_ and wakes it.
  if (asleep_.load()) boost::asio::post(ioc, [] {});
}

void IoLoop::Run() {
  // Sessions catch what their own work throws; this is for anything else
  // (the acceptor, a handler Asio ran outside a session): the loop goes on.
  for (;;) {
    try {
      if (!RunOnce()) return;
    } catch (const std::exception& e) {
      faults->Print([&] { return std::string("http: I/O loop error: ") + e.what(); });
    } catch (...) {
      faults->Print("http: I/O loop error: unknown exception");
    }
  }
}

// False once the loop has stopped.
bool IoLoop::RunOnce() {
  for (;;) {
    RunAnswers();
    // Waiting awake pays only while answers lately came within the while.
    if (in_flight > 0 && answer_ns <= Nanos(kAnswerSpin) && AwaitAnswer()) continue;
    asleep_.store(true);
    if (has_answers_.load()) {
      asleep_.store(false);
      continue;
    }
    size_t n = ioc.run_one();
    asleep_.store(false);
    if (n == 0 && ioc.stopped()) return false;
  }
}

void IoLoop::NoteAnswer(SteadyClock::duration took) {
  // Capped, so that a few quick answers make up for a slow spell.
  int64_t sample = std::min(Nanos(took), 4 * Nanos(kAnswerSpin));
  answer_ns += (sample - answer_ns) / 8;
}

void IoLoop::RunAnswers() {
  if (!has_answers_.load(std::memory_order_acquire)) return;
  std::vector<std::function<void()>> batch;
  {
    std::lock_guard lock(answers_mu_);
    batch.swap(answers_);
    has_answers_.store(false);
  }
  for (auto& done : batch) done();
}

// Spins for an answer, meanwhile serving whatever else is ready; true when
// there is something to run. A loop whose every connection waits for its
// handler has nothing to poll for: polling costs a system call.
bool IoLoop::AwaitAnswer() {
  auto until = SteadyClock::now() + kAnswerSpin;
  for (unsigned i = 1;; ++i) {
    if (has_answers_.load(std::memory_order_acquire)) return true;
    if (i % 256 == 0) {
      if (sessions.load(std::memory_order_relaxed) > in_flight && ioc.poll() > 0) return true;
      if (ioc.stopped() || SteadyClock::now() >= until) return false;
    }
    tavrin::thread::CpuRelax();
  }
}

}  // namespace tavrin::http
