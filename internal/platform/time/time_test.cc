/*
 * Tests of Time. Parameterised tables check that each accepted RFC 3339 text gives its instant,
 * nanoseconds and offset, writes back as stated and survives a trip through UTC, and that each
 * refused text fails with kBadTime. Further tests cover comparison across offsets, the zero time,
 * flooring before 1970, truncation, carry and borrow in Add, clamping, and a day-by-day walk over
 * three 400-year cycles. The last tests check that FakeClock moves only when told and that
 * SystemClock gives UTC.
 */
#include "internal/platform/time/time.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <ostream>
#include <string>

namespace tavrin {
namespace {

using namespace std::chrono_literals;

// Expected parse of one text: its instant in Unix seconds, the nanoseconds, the offset east of UTC
// and the text it writes back.
struct ValidCase {
  const char* name;
  const char* text;
  int64_t unix_seconds;
  int32_t nanos;
  int32_t offset;
  const char* written;  // what RFC3339() gives back
};
// GoogleTest prints a parameter with this overload, so failures show the input text instead of raw
// struct bytes.
void PrintTo(const ValidCase& c, std::ostream* os) { *os << c.text; }

class ParseValidTest : public testing::TestWithParam<ValidCase> {};

// The second parse checks that the UTC form of each accepted instant is itself accepted, which
// only holds because parsing refuses instants outside the years.
TEST_P(ParseValidTest, ReadsInstantOffsetAndWritesBack) {
  const ValidCase& c = GetParam();
  Result<Time> t = Time::ParseRFC3339(c.text);
  ASSERT_TRUE(t.has_value()) << c.text;
  EXPECT_EQ(t->UnixSeconds(), c.unix_seconds);
  EXPECT_EQ(t->Nanosecond(), c.nanos);
  EXPECT_EQ(t->OffsetSeconds(), c.offset);
  EXPECT_EQ(t->RFC3339(), c.written);
  // Its UTC text is inside the supported years too.
  Result<Time> utc = Time::ParseRFC3339(t->UTC().RFC3339());
  ASSERT_TRUE(utc.has_value()) << t->UTC().RFC3339();
  EXPECT_EQ(*utc, *t);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseValidTest,
    testing::Values(
        ValidCase{"Utc", "2000-02-29T00:00:00Z", 951782400, 0, 0, "2000-02-29T00:00:00Z"},
        ValidCase{"PositiveOffsetWithMillis", "2024-02-29T12:34:56.789+08:00", 1709181296,
                  789000000, 28800, "2024-02-29T12:34:56.789+08:00"},
        ValidCase{"HalfHourNegativeOffset", "2024-03-10T08:00:00-05:30", 1710077400, 0, -19800,
                  "2024-03-10T08:00:00-05:30"},
        ValidCase{"LargeOffset", "2024-03-10T08:00:00+14:00", 1710007200, 0, 50400,
                  "2024-03-10T08:00:00+14:00"},
        ValidCase{"NegativeOffsetCrossesYear", "2023-12-31T20:00:00-05:00", 1704070800, 0, -18000,
                  "2023-12-31T20:00:00-05:00"},
        ValidCase{"BeforeEpoch", "1969-07-20T20:17:40Z", -14182940, 0, 0, "1969-07-20T20:17:40Z"},
        ValidCase{"NineDigits", "2000-02-29T00:00:00.000000001Z", 951782400, 1, 0,
                  "2000-02-29T00:00:00.000000001Z"},
        ValidCase{"TrailingZerosDropped", "2000-02-29T00:00:00.1200Z", 951782400, 120000000, 0,
                  "2000-02-29T00:00:00.12Z"},
        ValidCase{"ZeroFractionDropped", "2000-02-29T00:00:00.000Z", 951782400, 0, 0,
                  "2000-02-29T00:00:00Z"},
        ValidCase{"LongFractionTruncated", "2000-02-29T00:00:00.123456789999Z", 951782400,
                  123456789, 0, "2000-02-29T00:00:00.123456789Z"},
        ValidCase{"MinusZeroOffsetIsUtc", "2000-02-29T00:00:00-00:00", 951782400, 0, 0,
                  "2000-02-29T00:00:00Z"},
        ValidCase{"FirstSupported", "0000-01-01T00:00:00Z", -62167219200, 0, 0,
                  "0000-01-01T00:00:00Z"},
        ValidCase{"YearZeroIsLeap", "0000-02-29T00:00:00Z", -62167219200 + 59 * 86400, 0, 0,
                  "0000-02-29T00:00:00Z"},
        ValidCase{"LastSupported", "9999-12-31T23:59:59.999999999Z", 253402300799, 999999999, 0,
                  "9999-12-31T23:59:59.999999999Z"},
        ValidCase{"LastDayAheadOfUtc", "9999-12-31T23:59:59+23:59", 253402300799 - 86340, 0, 86340,
                  "9999-12-31T23:59:59+23:59"},
        ValidCase{"FirstDayBehindUtc", "0000-01-01T00:00:00-23:59", -62167219200 + 86340, 0, -86340,
                  "0000-01-01T00:00:00-23:59"}),
    [](const testing::TestParamInfo<ValidCase>& info) { return info.param.name; });

struct BadCase {
  const char* name;
  const char* text;
};
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.text; }

class ParseRefusedTest : public testing::TestWithParam<BadCase> {};

// The streamed message is evaluated only when the assertion fails, that is when `t` holds a value,
// so t->RFC3339() is never called on an error.
TEST_P(ParseRefusedTest, IsBadTime) {
  Result<Time> t = Time::ParseRFC3339(GetParam().text);
  ASSERT_FALSE(t.has_value()) << GetParam().text << " read as " << t->RFC3339();
  EXPECT_TRUE(t.error().Is(kBadTime));
}

// The last rows are written inside the years, but after the offset is subtracted their instants
// fall outside them. Example: 9999-12-31T23:59:59-23:59 lies 86340 s past the last supported
// second.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseRefusedTest,
    testing::Values(
        BadCase{"Empty", ""}, BadCase{"Hour24", "2024-01-01T24:00:00Z"},
        BadCase{"Minute60", "2024-01-01T00:60:00Z"}, BadCase{"LeapSecond", "2024-01-01T23:59:60Z"},
        BadCase{"February30", "2024-02-30T00:00:00Z"},
        BadCase{"February29NonLeap", "2023-02-29T00:00:00Z"},
        BadCase{"February29Century", "1900-02-29T00:00:00Z"},
        BadCase{"April31", "2024-04-31T00:00:00Z"}, BadCase{"Month13", "2024-13-01T00:00:00Z"},
        BadCase{"Month0", "2024-00-01T00:00:00Z"}, BadCase{"Day0", "2024-01-00T00:00:00Z"},
        BadCase{"MissingOffset", "2024-01-01T00:00:00"}, BadCase{"LowerT", "2024-01-01t00:00:00Z"},
        BadCase{"LowerZ", "2024-01-01T00:00:00z"},
        BadCase{"SpaceSeparator", "2024-01-01 00:00:00Z"},
        BadCase{"OffsetHour24", "2024-01-01T00:00:00+24:00"},
        BadCase{"OffsetMinute60", "2024-01-01T00:00:00+08:60"},
        BadCase{"OffsetWithoutColon", "2024-01-01T00:00:00+0800"},
        BadCase{"OffsetHoursOnly", "2024-01-01T00:00:00+08"},
        BadCase{"ZAndOffset", "2024-01-01T00:00:00Z+08:00"},
        BadCase{"TrailingSpace", "2024-01-01T00:00:00Z "},
        BadCase{"ExtraAfterOffset", "2024-01-01T00:00:00+08:00x"},
        BadCase{"LeadingSpace", " 2024-01-01T00:00:00Z"},
        BadCase{"PointWithoutDigits", "2024-01-01T00:00:00.Z"},
        BadCase{"CommaFraction", "2024-01-01T00:00:00,5Z"},
        BadCase{"ShortMonth", "2024-1-01T00:00:00Z"},
        BadCase{"SignedField", "2024-+1-01T00:00:00Z"},
        BadCase{"FiveDigitYear", "10000-01-01T00:00:00Z"},
        // Written in range, but the instant falls outside the supported years.
        BadCase{"LastDayBehindUtc", "9999-12-31T23:59:59-23:59"},
        BadCase{"LastMinuteBehindUtc", "9999-12-31T23:59:00.5-00:01"},
        BadCase{"FirstDayAheadOfUtc", "0000-01-01T00:00:00+23:59"},
        BadCase{"FirstMinuteAheadOfUtc", "0000-01-01T00:00:59.999+00:01"},
        BadCase{"NegativeYear", "-001-01-01T00:00:00Z"}, BadCase{"DateOnly", "2024-01-01"}),
    [](const testing::TestParamInfo<BadCase>& info) { return info.param.name; });

// Equality and ordering ignore the offset; only the written texts differ.
TEST(TimeTest, ComparesInstantsAcrossOffsets) {
  Time shanghai = *Time::ParseRFC3339("2024-01-01T10:00:00+08:00");
  Time utc = *Time::ParseRFC3339("2024-01-01T02:00:00Z");
  EXPECT_EQ(shanghai, utc);
  EXPECT_NE(shanghai.RFC3339(), utc.RFC3339());

  // Later local text, earlier instant.
  Time early = *Time::ParseRFC3339("2024-01-01T09:00:00+08:00");
  EXPECT_LT(early, utc);
  EXPECT_GT(*Time::ParseRFC3339("2024-01-01T02:00:00.000000001Z"), shanghai);
}

// 01:00+08:00 is 17:00 of the previous day in UTC, and the half second is written as ".5".
TEST(TimeTest, UtcKeepsInstantAndDropsOffset) {
  Time t = *Time::ParseRFC3339("2024-01-01T01:00:00.5+08:00");
  Time u = t.UTC();
  EXPECT_EQ(u, t);
  EXPECT_EQ(u.OffsetSeconds(), 0);
  EXPECT_EQ(u.RFC3339(), "2023-12-31T17:00:00.5Z");
}

// The default Time is second -62135596800, which is 0001-01-01T00:00:00Z. Any text naming that
// instant is zero; one nanosecond later is not.
TEST(TimeTest, ZeroTime) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.RFC3339(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(zero.UnixSeconds(), -62135596800);
  EXPECT_TRUE(Time::ParseRFC3339("0001-01-01T00:00:00Z")->IsZero());
  // Zero is an instant, whatever offset it was written with.
  EXPECT_TRUE(Time::ParseRFC3339("0001-01-01T08:00:00+08:00")->IsZero());
  EXPECT_FALSE(Time::ParseRFC3339("0001-01-01T00:00:00.000000001Z")->IsZero());
  EXPECT_FALSE(Time::FromUnixSeconds(0).IsZero());
}

// Before 1970 every accessor floors. -1 ns is second -1 plus 999999999 ns. -1500 ms is second -2
// plus half a second. ".9995" truncates to 999 ms, so UnixMilli is -1000 + 999 = -1.
TEST(TimeTest, UnixMilliFloorsBeforeEpoch) {
  Time t = Time::FromUnixNanos(-1);
  EXPECT_EQ(t.UnixSeconds(), -1);
  EXPECT_EQ(t.Nanosecond(), 999999999);
  EXPECT_EQ(t.UnixMilli(), -1);
  EXPECT_EQ(t.UnixNanos(), -1);
  EXPECT_EQ(t.RFC3339(), "1969-12-31T23:59:59.999999999Z");

  Time m = Time::FromUnixMilli(-1500);
  EXPECT_EQ(m.UnixSeconds(), -2);
  EXPECT_EQ(m.UnixMilli(), -1500);
  EXPECT_EQ(m.RFC3339(), "1969-12-31T23:59:58.5Z");

  EXPECT_EQ(Time::ParseRFC3339("1969-12-31T23:59:59.9995Z")->UnixMilli(), -1);
}

TEST(TimeTest, FromSystemKeepsNanoseconds) {
  std::chrono::system_clock::time_point tp(1700000000123456789ns);
  Time t = Time::FromSystem(tp);
  EXPECT_EQ(t.UnixNanos(), 1700000000123456789);
  EXPECT_EQ(t.UnixMilli(), 1700000000123);
  EXPECT_EQ(t.RFC3339(), "2023-11-14T22:13:20.123456789Z");
}

// Truncation keeps "+08:00". -1 ns truncates down to -1 ms, not up to 0.
TEST(TimeTest, TruncationKeepsOffset) {
  Time t = *Time::ParseRFC3339("2024-01-01T10:00:00.123456789+08:00");
  EXPECT_EQ(t.TruncateToMilli().RFC3339(), "2024-01-01T10:00:00.123+08:00");
  EXPECT_EQ(t.TruncateToSecond().RFC3339(), "2024-01-01T10:00:00+08:00");
  EXPECT_EQ(Time::FromUnixNanos(-1).TruncateToMilli().UnixNanos(), -1000000);
}

// 0.5 s minus 700 ms borrows a second, plus 700 ms carries one, and minus 500 ms lands exactly on
// 0. The last case adds across midnight into a leap day and keeps the -01:00 offset.
TEST(TimeTest, AddCarriesAndBorrowsNanoseconds) {
  Time t = Time::FromUnixNanos(500'000'000);
  EXPECT_EQ(t.Add(-700ms).UnixNanos(), -200'000'000);
  EXPECT_EQ(t.Add(700ms).UnixNanos(), 1'200'000'000);
  EXPECT_EQ(t.Add(-500ms).UnixNanos(), 0);
  Time s = *Time::ParseRFC3339("2024-02-28T23:30:00-01:00");
  EXPECT_EQ(s.Add(1h).RFC3339(), "2024-02-29T00:30:00-01:00");
}

// One second past the last supported second clamps to the last instant with 999999999 ns, while
// the millisecond just before it stays ".999". Going below the first instant clamps with zero
// nanoseconds, including 0.5 s minus 1 s.
TEST(TimeTest, OutOfRangeClampsToSupportedYears) {
  EXPECT_EQ(Time::FromUnixSeconds(std::numeric_limits<int64_t>::max()).RFC3339(),
            "9999-12-31T23:59:59.999999999Z");
  EXPECT_EQ(Time::FromUnixMilli(253402300800000).RFC3339(), "9999-12-31T23:59:59.999999999Z");
  EXPECT_EQ(Time::FromUnixMilli(253402300799999).RFC3339(), "9999-12-31T23:59:59.999Z");
  EXPECT_EQ(Time::FromUnixMilli(std::numeric_limits<int64_t>::min()).RFC3339(),
            "0000-01-01T00:00:00Z");
  Time last = *Time::ParseRFC3339("9999-12-31T23:59:59Z");
  EXPECT_EQ(last.Add(48h).RFC3339(), "9999-12-31T23:59:59.999999999Z");
  Time first = *Time::ParseRFC3339("0000-01-01T00:00:00.5Z");
  EXPECT_EQ(first.Add(-1s).RFC3339(), "0000-01-01T00:00:00Z");
}

// Walks day by day from a known date, against a calendar that simply counts
// days forward: each day must be written as that date and read back to its
// instant. Stops at `end_year`-01-01 or at the last supported day.
void WalkDays(int64_t s, int year, int64_t end_year) {
  // Each start value must be the Unix second of January 1 of the year passed with it, since the
  // first check writes year-01-01.
  int month = 1, day = 1;
  // Ends on the first day not walked: year equals end_year, or 10000 once s passes the last
  // supported second.
  for (; year < end_year && s <= 253402300799; s += 86400) {
    char want[48];
    std::snprintf(want, sizeof want, "%04d-%02d-%02dT00:00:00Z", year, month, day);
    const std::string got = Time::FromUnixSeconds(s).RFC3339();
    if (got != want) FAIL() << "wrote " << got << " for " << want;
    Result<Time> back = Time::ParseRFC3339(got);
    if (!back.has_value() || back->UnixSeconds() != s) FAIL() << "cannot read back " << got;

    // The leap rule is written out again so this counter does not rely on the code it checks.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    const int month_days[] = {31, leap ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (++day > month_days[month - 1]) {
      day = 1;
      if (++month > 12) {
        month = 1;
        ++year;
      }
    }
  }
  // min covers the last walk, which ends on the range limit and reaches year 10000 at the same
  // moment.
  EXPECT_EQ(year, std::min<int64_t>(end_year, 10000));
}

// Two full 400-year cycles from year 0 (the era below zero included), the
// epoch's cycle, and the last cycle up to the end of the supported range.
TEST(TimeTest, EveryDayMatchesADayCounter) {
  // Each call walks from January 1 of its year to the end year. The three walks together cover
  // years 0 to 800, 1601 to 2001 and 9600 to 9999.
  WalkDays(-62167219200, 0, 800);
  WalkDays(-11644473600, 1601, 2001);
  WalkDays(240779520000, 9600, 10000);
}

// Two reads give the same value until Advance or Set changes it. Setting -1 ms gives UnixMilli -1
// through floor division.
TEST(ClockTest, FakeClockMovesOnlyWhenTold) {
  FakeClock clock = FakeClock::AtUnixSeconds(1700000000);
  EXPECT_EQ(clock.NowUnixMilli(), 1700000000000);
  EXPECT_EQ(clock.NowUnixMilli(), 1700000000000);
  clock.Advance(1500ms);
  EXPECT_EQ(clock.NowTime().RFC3339(), "2023-11-14T22:13:21.5Z");
  clock.Set(std::chrono::system_clock::time_point(-1ms));
  EXPECT_EQ(clock.NowUnixMilli(), -1);
}

// Only the offset and a lower bound are checkable against a real clock.
TEST(ClockTest, SystemClockIsUtcNow) {
  Time t = SystemClock().NowTime();
  EXPECT_EQ(t.OffsetSeconds(), 0);
  EXPECT_GT(t, *Time::ParseRFC3339("2024-01-01T00:00:00Z"));
}

}  // namespace
}  // namespace tavrin
