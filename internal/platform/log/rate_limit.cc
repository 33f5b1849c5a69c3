/*
 * Lets one caller per interval through a lock-free gate on the next allowed time, counts every
 * other caller, and appends that count to the next line printed.
 */
#include "internal/platform/log/rate_limit.h"

namespace tavrin::log {

namespace {

int64_t Ns(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

}  // namespace

RateLimitedLine::RateLimitedLine(const Logger& logger, std::chrono::steady_clock::duration every,
                                 Now now)
    : logger_(logger), every_ns_(Ns(every)), now_(std::move(now)) {}

bool RateLimitedLine::Print(std::string_view text) {
  uint64_t held = 0;
  if (!Take(held)) return false;
  Emit(text, held);
  return true;
}

bool RateLimitedLine::Take(uint64_t& held) {
  const int64_t now = Ns((now_ ? now_() : std::chrono::steady_clock::now()).time_since_epoch());
  int64_t next = next_ns_.load(std::memory_order_relaxed);
  // One of the callers that find the interval over wins the line; the others
  // are counted like any line inside it.
  if (now < next || !next_ns_.compare_exchange_strong(next, now + every_ns_)) {
    held_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  // The winner takes the count and resets it in one step, so each held line is reported once.
  held = held_.exchange(0, std::memory_order_relaxed);
  return true;
}

void RateLimitedLine::Emit(std::string_view text, uint64_t held) {
  // With held 2, the text e4 is printed as "e4 (2 more since the last)".
  if (held == 0) return logger_.Print(text);
  std::string line(text);
  line += " (" + std::to_string(held) + " more since the last)";
  logger_.Print(line);
}

}  // namespace tavrin::log
