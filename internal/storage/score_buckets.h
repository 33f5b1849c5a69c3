// The kept counts of a leaderboard (`leaderboard_counts`): each score has a
// 64-bit key whose unsigned order is the numeric order of the values, and a
// row (field, level, bucket, n) counts the board's entries whose key shifted
// right by `level` equals `bucket`. Each level splits a bucket of the level
// above into 256, so a rank sums at most 255 rows per level and counts the
// rest in the board's index within one finest bucket.
//
// The counts are written in the same transaction as the scores they count:
// by the score submission, and rebuilt whole by RecountKept (sqlite_store.h).
// Pure functions; part of the `storage` library.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <limits>
#include <string_view>

namespace tavrin::storage {

// The kept levels, finest first; the coarsest one's buckets are the top byte.
inline constexpr std::array<int, 4> kScoreLevels = {32, 40, 48, 56};
inline constexpr int kFinestScoreLevel = kScoreLevels.front();

// Adds `n` to a bucket's count, creating its row; rows left at 0 stay.
inline constexpr std::string_view kAddScoreCount =
    "INSERT INTO leaderboard_counts(field,level,bucket,n) VALUES(?,?,?,?) ON "
    "CONFLICT(field,level,bucket) DO UPDATE SET n=leaderboard_counts.n+excluded.n";

// `v` must not be NaN. -0.0 has the key of 0.0: SQL compares them equal, and
// a tie must fall into one bucket.
constexpr uint64_t ScoreKey(double v) {
  if (v == 0) v = 0;
  const uint64_t b = std::bit_cast<uint64_t>(v);
  return (b >> 63) != 0 ? ~b : (b | uint64_t{1} << 63);
}

// The value whose key is `key`; the key of -0.0 never occurs.
constexpr double ScoreOfKey(uint64_t key) {
  return std::bit_cast<double>((key >> 63) != 0 ? (key & ~(uint64_t{1} << 63)) : ~key);
}

// A key's bucket at `level`: below 2^32, so it fits a signed column.
constexpr int64_t ScoreBucket(uint64_t key, int level) {
  return static_cast<int64_t>(key >> level);
}

// The least and the greatest value whose key falls in the finest bucket of
// `key`. Both are finite for the key of any finite value.
constexpr double FinestBucketLeast(uint64_t key) {
  return ScoreOfKey(key >> kFinestScoreLevel << kFinestScoreLevel);
}
constexpr double FinestBucketGreatest(uint64_t key) {
  const double v = ScoreOfKey(key | ((uint64_t{1} << kFinestScoreLevel) - 1));
  // The bucket just below 0.0's ends at -0.0, whose key is 0.0's: its
  // greatest value is the negative closest to zero.
  return v == 0 ? -std::numeric_limits<double>::denorm_min() : v;
}

}  // namespace tavrin::storage
