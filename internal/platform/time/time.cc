/*
 * Implements Time over an instant stored as floored Unix seconds plus nanoseconds in [0, 1e9),
 * with an offset used only for writing. FromUnixSeconds, FromUnixMilli and Add clamp through
 * FromUnixSecondsAndNanos. FromUnixNanos fills the fields directly, since an int64 of nanoseconds
 * cannot leave the supported years. Parsing refuses out-of-range instants instead of clamping
 * them. Calendar work converts between dates and day counts from 1970 with floor division, so
 * instants before 1970 land on the right day. WallClock backs SystemClock.
 */
#include "internal/platform/time/time.h"

#include <cstdlib>

namespace tavrin {

const ErrorKind kBadTime{"invalid RFC 3339 time"};

namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kSecondsPerDay = 86'400;
// 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z.
constexpr int64_t kMinUnixSeconds = -62'167'219'200;
// The upper clamp pairs this second with 999999999 ns, the last supported instant.
constexpr int64_t kMaxUnixSeconds = 253'402'300'799;

// Rounds toward negative infinity, whereas C++ '/' truncates toward zero: FloorDiv(-1, 1e9) is -1,
// not 0.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// The remainder that matches FloorDiv, with the sign of b: FloorMod(-1, 1e9) is 999999999, so -1
// ns splits into second -1 plus 999999999 ns.
int64_t FloorMod(int64_t a, int64_t b) {
  const int64_t r = a % b;
  return (r != 0 && (r < 0) != (b < 0)) ? r + b : r;
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Counting years from March puts the leap day at the end of the shifted year, so it never moves
  // the month offsets.
  y -= m <= 2 ? 1 : 0;
  // An era is a 400-year cycle of 146097 days; flooring keeps negative years in the right era.
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  // Day of the March-based year: (153*mp+2)/5 gives the days before month mp. Example: March gives
  // 0 and April gives (153+2)/5 = 31.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // The subtraction makes 1970-01-01 day 0. For it, y becomes 1969, era 4, yoe 369 and doy 306, so
  // era*146097+doe is exactly 719468.
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year;
  int month;
  int day;
};

// The inverse of DaysFromCivil. The day count is moved to a March-based era, the year of the era
// is found with corrections at 4, 100 and 400 years, and month and day come from the day of year.
// January and February then belong to the next civil year.
Civil CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// Year 0 counts as leap, since 400 divides it.
bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12; ParseRFC3339 checks the month before it calls this, through short-circuit
// evaluation.
int DaysInMonth(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly `n` digits at `pos`; -1 when any is not a digit.
int Digits(std::string_view s, size_t pos, size_t n) {
  // A field running past the end fails like a non-digit. With n at most 4, the int value cannot
  // overflow.
  if (pos + n > s.size()) return -1;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (!IsDigit(s[i])) return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// The bound check lets callers probe positions past the end without first testing the length.
bool At(std::string_view s, size_t pos, char c) { return pos < s.size() && s[pos] == c; }

// Digits are produced least significant first into buf and copied out reversed. Zero padding goes
// before the digits and the sign before the padding. Negating in unsigned arithmetic also handles
// the lowest int64.
void AppendPadded(std::string& out, int64_t v, int width) {
  char buf[24];
  int n = 0;
  const bool negative = v < 0;
  uint64_t u = negative ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  while (n < width) buf[n++] = '0';
  if (negative) out.push_back('-');
  while (n > 0) out.push_back(buf[--n]);
}

}  // namespace

Time Time::FromUnixSeconds(int64_t s) { return FromUnixSecondsAndNanos(s, 0); }

Time Time::FromUnixNanos(int64_t ns) {
  // int64 nanoseconds span only 1677..2262, well inside the supported years.
  Time t;
  // Floors, so -1 ns becomes second -1 with 999999999 ns, not second 0 with a negative fraction.
  t.sec_ = FloorDiv(ns, kNanosPerSecond);
  t.nanos_ = static_cast<int32_t>(FloorMod(ns, kNanosPerSecond));
  return t;
}

// Example: -1500 ms gives FloorDiv -2 and FloorMod 500, that is -2 s plus 500000000 ns.
Time Time::FromUnixMilli(int64_t ms) {
  return FromUnixSecondsAndNanos(FloorDiv(ms, 1000),
                                 static_cast<int32_t>(FloorMod(ms, 1000) * 1'000'000));
}

Time Time::FromSystem(std::chrono::system_clock::time_point tp) {
  return FromUnixNanos(
      std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count());
}

// The date and time fields sit at fixed positions 0 to 18, so a short field, a sign inside a field
// or a five-digit year fails Digits or a separator check. An optional fraction and a mandatory
// offset follow, and the text must end exactly after the offset.
Result<Time> Time::ParseRFC3339(std::string_view s) {
  const int year = Digits(s, 0, 4);
  const int month = Digits(s, 5, 2);
  const int day = Digits(s, 8, 2);
  const int hour = Digits(s, 11, 2);
  const int minute = Digits(s, 14, 2);
  const int second = Digits(s, 17, 2);
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0 || !At(s, 4, '-') ||
      !At(s, 7, '-') || !At(s, 10, 'T') || !At(s, 13, ':') || !At(s, 16, ':')) {
    return Fail(kBadTime);
  }
  // Short-circuit order matters: the month is checked before DaysInMonth indexes its table with
  // it.
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return Fail(kBadTime);
  }

  size_t pos = 19;
  int32_t nanos = 0;
  if (At(s, pos, '.')) {
    ++pos;
    const size_t start = pos;
    // The first fractional digit is worth 1e8 ns. Example: ".789" gives 7e8 + 8e7 + 9e6 =
    // 789000000.
    int64_t scale = kNanosPerSecond / 10;
    while (pos < s.size() && IsDigit(s[pos])) {
      // Digits past the ninth are read and dropped (truncation, not rounding).
      if (scale > 0) {
        nanos += static_cast<int32_t>((s[pos] - '0') * scale);
        scale /= 10;
      }
      ++pos;
    }
    // A point with no digit after it is refused.
    if (pos == start) return Fail(kBadTime);
  }

  int32_t offset = 0;
  if (At(s, pos, 'Z')) {
    ++pos;
  } else if (At(s, pos, '+') || At(s, pos, '-')) {
    // The offset must be exactly "+HH:MM" or "-HH:MM", at most 23:59, which is 86340 s. "-00:00"
    // becomes offset 0 and is written back as "Z".
    const bool negative = s[pos] == '-';
    const int oh = Digits(s, pos + 1, 2);
    const int om = Digits(s, pos + 4, 2);
    if (oh < 0 || om < 0 || !At(s, pos + 3, ':') || oh > 23 || om > 59) return Fail(kBadTime);
    offset = (oh * 3600 + om * 60) * (negative ? -1 : 1);
    pos += 6;
  } else {
    return Fail(kBadTime);
  }
  // Anything after the offset, a trailing space included, is refused.
  if (pos != s.size()) return Fail(kBadTime);

  // The fields are counted as if they were UTC, then the offset east of UTC is subtracted.
  // Example: 10:00+08:00 minus 28800 s gives 02:00Z.
  const int64_t local =
      DaysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  // A text inside the years may name an instant outside them, which UTC()
  // and Add could not write back.
  if (local - offset < kMinUnixSeconds || local - offset > kMaxUnixSeconds) return Fail(kBadTime);
  Time t;
  t.sec_ = local - offset;
  t.nanos_ = nanos;
  t.offset_ = offset;
  return t;
}

// Adds the offset back to get wall time, then floors it into a day and a second of the day.
// Example: instant -1 gives day -1 and second 86399, which is written 23:59:59.
std::string Time::RFC3339() const {
  const int64_t local = sec_ + offset_;
  const int64_t days = FloorDiv(local, kSecondsPerDay);
  const int64_t secs = local - days * kSecondsPerDay;
  const Civil c = CivilFromDays(days);

  std::string out;
  out.reserve(35);
  AppendPadded(out, c.year, 4);
  out.push_back('-');
  AppendPadded(out, c.month, 2);
  out.push_back('-');
  AppendPadded(out, c.day, 2);
  out.push_back('T');
  AppendPadded(out, secs / 3600, 2);
  out.push_back(':');
  AppendPadded(out, secs / 60 % 60, 2);
  out.push_back(':');
  AppendPadded(out, secs % 60, 2);
  // Trailing zeros are stripped and the rest is padded to the remaining width, so leading zeros
  // survive. Nanos 1 gives "000000001" and 120000000 gives "12". The loop ends because nanos_ is
  // nonzero here.
  if (nanos_ != 0) {
    int32_t frac = nanos_;
    int width = 9;
    while (frac % 10 == 0) {
      frac /= 10;
      --width;
    }
    out.push_back('.');
    AppendPadded(out, frac, width);
  }
  if (offset_ == 0) {
    out.push_back('Z');
  } else {
    // Only hours and minutes are written; parsing only ever stores whole minutes.
    const int32_t abs = std::abs(offset_);
    out.push_back(offset_ < 0 ? '-' : '+');
    AppendPadded(out, abs / 3600, 2);
    out.push_back(':');
    AppendPadded(out, abs / 60 % 60, 2);
  }
  return out;
}

// operator== compares instants only, so a zero time written with any offset is still zero.
bool Time::IsZero() const { return *this == Time(); }

int64_t Time::UnixSeconds() const { return sec_; }

// Floors because sec_ is floored and nanos_ is never negative. Example: -1 ns gives -1000 + 999 =
// -1 ms.
int64_t Time::UnixMilli() const { return sec_ * 1000 + nanos_ / 1'000'000; }

int64_t Time::UnixNanos() const {
  // Unsigned arithmetic: out of range wraps instead of being undefined.
  return static_cast<int64_t>(static_cast<uint64_t>(sec_) * kNanosPerSecond +
                              static_cast<uint64_t>(nanos_));
}

Time Time::UTC() const {
  Time t = *this;
  t.offset_ = 0;
  return t;
}

// nanos_ is never negative, so removing the remainder moves toward the past: -1 ns becomes -1 s
// plus 999000000 ns, that is -1000000 ns.
Time Time::TruncateToMilli() const {
  Time t = *this;
  t.nanos_ -= t.nanos_ % 1'000'000;
  return t;
}

Time Time::TruncateToSecond() const {
  Time t = *this;
  t.nanos_ = 0;
  return t;
}

// The duration is split with floor division, so the added nanoseconds stay non-negative and
// total_nanos stays under 2e9, carrying at most one second. Example: 0.5 s plus -700 ms gives
// seconds -1 and total 800000000, so -0.2 s.
Time Time::Add(std::chrono::nanoseconds d) const {
  const int64_t ns = d.count();
  const int64_t total_nanos = nanos_ + FloorMod(ns, kNanosPerSecond);
  // No overflow: |sec_| < 2^38 and a nanosecond duration spans < 2^34 seconds.
  Time t =
      FromUnixSecondsAndNanos(sec_ + FloorDiv(ns, kNanosPerSecond) + total_nanos / kNanosPerSecond,
                              static_cast<int32_t>(total_nanos % kNanosPerSecond));
  // FromUnixSecondsAndNanos returns UTC, so the original offset is put back even after a clamp.
  t.offset_ = offset_;
  return t;
}

// Below the range the fraction stays 0, giving the first instant; above it the fraction becomes
// 999999999, giving the last instant.
Time Time::FromUnixSecondsAndNanos(int64_t s, int32_t nanos) {
  Time t;
  if (s < kMinUnixSeconds) {
    t.sec_ = kMinUnixSeconds;
  } else if (s > kMaxUnixSeconds) {
    t.sec_ = kMaxUnixSeconds;
    t.nanos_ = static_cast<int32_t>(kNanosPerSecond - 1);
  } else {
    t.sec_ = s;
    t.nanos_ = nanos;
  }
  return t;
}

namespace {

// Reads system_clock::now on each call and keeps no state.
class WallClock final : public Clock {
 public:
  std::chrono::system_clock::time_point Now() const override {
    return std::chrono::system_clock::now();
  }
};

}  // namespace

// A function-local static, built once on the first call, even when first calls race.
const Clock& SystemClock() {
  static const WallClock clock;
  return clock;
}

}  // namespace tavrin
