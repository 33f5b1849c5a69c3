#include "internal/users/playerid.h"

#include <re2/re2.h>

#include <array>
#include <cstdint>
#include <cstdio>

namespace tavrin::users {
namespace {

constexpr int64_t kShanghaiOffsetSeconds = 28800;

struct CivilDate {
  int64_t year;
  unsigned month;
  unsigned day;
};

// Howard Hinnant's civil_from_days: days since 1970-01-01 to a proleptic
// Gregorian date, independent of any time-zone database.
CivilDate CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Uniform below 1000000: 20-bit draws, those of 1000000 and above rejected,
// so no value is favoured as a modulo would.
uint32_t RandomSixDigits(crypto::Random& rng) {
  for (;;) {
    std::array<uint8_t, 3> b{};
    rng.Fill(b);
    uint32_t v = (static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                  static_cast<uint32_t>(b[2]) << 16) &
                 0xFFFFF;
    if (v < 1000000) return v;
  }
}

}  // namespace

Result<std::string> NewPlayerID(std::string_view prefix, Time t) {
  return NewPlayerID(prefix, t, crypto::SecureRandom());
}

Result<std::string> NewPlayerID(std::string_view prefix, Time t, crypto::Random& rng) {
  static const RE2 kPrefix("[a-z]{2,3}");
  if (!RE2::FullMatch(prefix, kPrefix)) {
    return Fail(Error("game prefix must contain 2 or 3 lowercase ASCII letters"));
  }
  // The secure source ends the process on failure, so the draw cannot fail.
  uint32_t n = RandomSixDigits(rng);
  CivilDate date = CivilFromDays(FloorDiv(t.UnixSeconds() + kShanghaiOffsetSeconds, 86400));
  char digits[64];
  std::snprintf(digits, sizeof digits, "%d%02u%02u%06u", static_cast<int>(date.year % 10),
                date.month, date.day, n);
  return std::string(prefix) + digits;
}

}  // namespace tavrin::users
