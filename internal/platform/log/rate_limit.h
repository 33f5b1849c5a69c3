// One kind of log line that a client or an exhausted resource can cause as
// often as it likes (a failed accept, a failed TLS handshake, a connection
// that threw), held to the first line and then at most one per interval.
// Lines met in between are counted, and the next line logged says how many
// there were, so nothing is lost but the repetition.
//
// Make one RateLimitedLine per kind. It borrows its logger, which must
// outlive it. Safe for concurrent use; Print takes no lock and, while lines
// are being held back, costs a clock read and one atomic add.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/platform/log/log.h"

namespace tavrin::log {

class RateLimitedLine {
 public:
  using Now = std::function<std::chrono::steady_clock::time_point()>;

  // `now` is the steady clock unless a test gives its own.
  explicit RateLimitedLine(const Logger& logger,
                           std::chrono::steady_clock::duration every = std::chrono::seconds(10),
                           Now now = nullptr);
  RateLimitedLine(const RateLimitedLine&) = delete;
  RateLimitedLine& operator=(const RateLimitedLine&) = delete;

  // Prints `text` as a plain line (Logger::Print), with " (N more since the
  // last)" when N lines were held back since the last one printed; or counts
  // it. True when it was printed.
  bool Print(std::string_view text);
  // The same, building the text only when it is printed.
  template <class MakeText>
  requires std::is_invocable_r_v<std::string, MakeText>
  bool Print(MakeText&& make) {
    uint64_t held = 0;
    if (!Take(held)) return false;
    Emit(make(), held);
    return true;
  }

 private:
  // True when a line may be printed now; `held` is then the count of lines
  // held back since the last one.
  bool Take(uint64_t& held);
  void Emit(std::string_view text, uint64_t held);

  const Logger& logger_;
  const int64_t every_ns_;
  const Now now_;
  // Earliest time (steady clock, ns) of the next line; INT64_MIN: none yet.
  std::atomic<int64_t> next_ns_{INT64_MIN};
  std::atomic<uint64_t> held_{0};
};

}  // namespace tavrin::log
