// Wall-clock instants with the UTC offset they were written with, RFC 3339
// text, and the injectable clock.
//
// A Time is a value (safe to copy and share). Comparisons are of instants:
// 10:00+08:00 equals 02:00Z, although the two write different texts.
// Supported years are 0 to 9999. The zero Time is 0001-01-01T00:00:00Z.
// Building a Time from a Unix value outside those years, or adding past
// them, clamps to the first (0000-01-01T00:00:00Z) or last
// (9999-12-31T23:59:59.999999999Z) supported instant; parsing refuses a
// time whose instant lies outside them, whatever the offset it is written
// with.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/platform/errors/error.h"

namespace tavrin {

extern const ErrorKind kBadTime;  // "invalid RFC 3339 time"

class Time {
 public:
  Time() = default;  // the zero time

  static Time FromSystem(std::chrono::system_clock::time_point tp);  // UTC
  static Time FromUnixNanos(int64_t ns);                             // UTC
  static Time FromUnixMilli(int64_t ms);                             // UTC
  static Time FromUnixSeconds(int64_t s);                            // UTC

  // Strict RFC 3339: "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)".
  // Field ranges are checked (day of month included); a fraction of any
  // length is truncated to nanoseconds. Failure: kBadTime.
  static Result<Time> ParseRFC3339(std::string_view text);

  // The fraction with up to nine digits, trailing zeros dropped, no point
  // when zero; "Z" for a zero offset, else "+HH:MM"/"-HH:MM".
  std::string RFC3339() const;

  bool IsZero() const;
  int64_t UnixSeconds() const;  // floor
  int64_t UnixMilli() const;    // floor
  int64_t UnixNanos() const;    // wraps outside about 1678..2262; callers use it near now
  int32_t Nanosecond() const { return nanos_; }
  int32_t OffsetSeconds() const { return offset_; }

  Time UTC() const;              // same instant, offset 0
  Time TruncateToMilli() const;  // drops sub-millisecond digits, keeps the offset
  Time TruncateToSecond() const;
  Time Add(std::chrono::nanoseconds d) const;

  friend bool operator==(const Time& a, const Time& b) {
    return a.sec_ == b.sec_ && a.nanos_ == b.nanos_;
  }
  friend auto operator<=>(const Time& a, const Time& b) {
    if (auto c = a.sec_ <=> b.sec_; c != 0) return c;
    return a.nanos_ <=> b.nanos_;
  }

 private:
  // UTC; clamps to the supported years. `nanos` must be in [0, 1e9).
  static Time FromUnixSecondsAndNanos(int64_t s, int32_t nanos);

  // Seconds since 1970-01-01T00:00:00Z of the instant.
  int64_t sec_ = -62135596800;
  int32_t nanos_ = 0;
  int32_t offset_ = 0;  // seconds east of UTC, used only for writing
};

// Where "now" comes from; injected so tests never sleep.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point Now() const = 0;
  Time NowTime() const { return Time::FromSystem(Now()); }
  int64_t NowUnixMilli() const { return NowTime().UnixMilli(); }
};

// The wall clock. Stateless.
const Clock& SystemClock();

// A clock that moves only when told. Safe for concurrent use.
class FakeClock : public Clock {
 public:
  explicit FakeClock(std::chrono::system_clock::time_point start) : now_(start) {}
  static FakeClock AtUnixSeconds(int64_t s) {
    return FakeClock(std::chrono::system_clock::time_point(std::chrono::seconds(s)));
  }
  std::chrono::system_clock::time_point Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Set(std::chrono::system_clock::time_point t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }
  void Advance(std::chrono::system_clock::duration d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }

 private:
  mutable std::mutex mu_;
  std::chrono::system_clock::time_point now_;
};

}  // namespace tavrin
