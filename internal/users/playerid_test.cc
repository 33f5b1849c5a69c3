/*
 * Checks the player id format against fixed draws and instants: the date is taken in UTC+8, draws
 * of a million and above are drawn again, a bad prefix is refused before any draw, and the secure
 * source gives 13 characters. DrawRandom writes each queued value little-endian into the requested
 * bytes, counts its Fill calls and serves zeros once its queue is empty.
 */
#include "internal/users/playerid.h"

#include <gtest/gtest.h>

#include <deque>

namespace tavrin::users {
namespace {

// Serves 20-bit draws little-endian in 3 bytes, as the id maker reads them.
class DrawRandom final : public crypto::Random {
 public:
  explicit DrawRandom(std::deque<uint32_t> draws) : draws_(std::move(draws)) {}
  void Fill(std::span<uint8_t> out) override {
    ++fills;
    uint32_t v = draws_.empty() ? 0 : draws_.front();
    if (!draws_.empty()) draws_.pop_front();
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
  }
  int fills = 0;

 private:
  std::deque<uint32_t> draws_;
};

Time At(std::string_view rfc3339) { return Time::ParseRFC3339(rfc3339).value(); }

TEST(PlayerIDTest, DateInUTCPlus8AndSixDigits) {
  struct Case {
    const char* prefix;
    const char* time;
    uint32_t draw;
    const char* want;
  };
  // Example: 2026-12-14T20:30Z plus 8 hours is 2026-12-15 04:30, so year digit 6, month 12, day 15
  // and draw 4217 padded to 004217 give ab61215004217.
  const Case cases[] = {
      {"ab", "2026-12-14T20:30:00Z", 4217, "ab61215004217"},
      {"ab", "2029-12-31T16:00:00Z", 1, "ab00101000001"},  // already 2030-01-01 at UTC+8
      {"ab", "2029-12-31T15:59:59Z", 999999, "ab91231999999"},
      {"xyz", "2024-02-29T03:00:00Z", 42, "xyz40229000042"},
      {"ab", "2024-03-01T08:00:00+08:00", 0, "ab40301000000"},  // the instant, not the offset
  };
  for (const auto& c : cases) {
    DrawRandom rng({c.draw});
    auto id = NewPlayerID(c.prefix, At(c.time), rng);
    ASSERT_TRUE(id.has_value()) << c.time;
    EXPECT_EQ(*id, c.want) << c.time;
  }
}

TEST(PlayerIDTest, DrawsOfAMillionAndAboveAreRejected) {
  // 0xFFFFF and 1000000 are out of range; the third draw is used.
  DrawRandom rng({0xFFFFF, 1000000, 42});
  auto id = NewPlayerID("ab", At("2026-12-14T20:30:00Z"), rng);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(*id, "ab61215000042");
  // Three Fill calls, one per draw: two rejected and one kept.
  EXPECT_EQ(rng.fills, 3);
}

TEST(PlayerIDTest, MalformedPrefixRefusedBeforeAnyDraw) {
  for (const char* prefix : {"a", "abcd", "aB", "", "a1",
                             "\xc3\xa4"
                             "b"}) {
    DrawRandom rng({1});
    auto id = NewPlayerID(prefix, At("2026-12-14T20:30:00Z"), rng);
    ASSERT_FALSE(id.has_value()) << prefix;
    EXPECT_EQ(id.error().message(), "game prefix must contain 2 or 3 lowercase ASCII letters");
    // Zero fills proves that the prefix check comes before the draw.
    EXPECT_EQ(rng.fills, 0) << prefix;
  }
}

TEST(PlayerIDTest, SecureSourceGivesDigits) {
  auto id = NewPlayerID("ab", At("2026-12-14T20:30:00Z"));
  ASSERT_TRUE(id.has_value());
  ASSERT_EQ(id->size(), 13u);
  // "ab61215" is the date part for this instant; the remaining 6 characters come from the secure
  // source.
  EXPECT_EQ(id->substr(0, 7), "ab61215");
  for (char c : id->substr(7)) EXPECT_TRUE(c >= '0' && c <= '9');
}

}  // namespace
}  // namespace tavrin::users
