#include "internal/storage/score_buckets.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace tavrin::storage {
namespace {

// Scores in increasing order, each distinct under SQL's comparison, with
// the neighbours of zero, of the normal range's edge and of bucket edges.
std::vector<double> Ascending() {
  const double tiny = std::numeric_limits<double>::denorm_min();
  const double normal = std::numeric_limits<double>::min();
  return {-1e15,
          -987654321.5,
          std::nextafter(-2.0, -3.0),
          -2.0,
          std::nextafter(-2.0, 0.0),
          -1.0,
          -0.25,
          -1e-300,
          -normal,
          std::nextafter(-normal, 0.0),
          -2 * tiny,
          -tiny,
          0.0,
          tiny,
          2 * tiny,
          std::nextafter(normal, 0.0),
          normal,
          0.1,
          std::nextafter(1.0, 0.0),
          1.0,
          std::nextafter(1.0, 2.0),
          2.0,
          123456789.125,
          std::nextafter(1e15, 0.0),
          1e15};
}

TEST(ScoreBucketsTest, KeysOrderLikeTheValuesAndInvert) {
  const std::vector<double> values = Ascending();
  for (size_t i = 0; i < values.size(); ++i) {
    SCOPED_TRACE(values[i]);
    EXPECT_EQ(ScoreOfKey(ScoreKey(values[i])), values[i]);
    if (i > 0) {
      EXPECT_LT(ScoreKey(values[i - 1]), ScoreKey(values[i]));
    }
    for (int level : kScoreLevels) {
      EXPECT_GE(ScoreBucket(ScoreKey(values[i]), level), 0);
      EXPECT_LT(ScoreBucket(ScoreKey(values[i]), level), int64_t{1} << 32);
    }
  }
  // SQL holds them equal, so they must share every bucket.
  EXPECT_EQ(ScoreKey(-0.0), ScoreKey(0.0));
  EXPECT_EQ(ScoreKey(1.0), 0xBFF0000000000000u);
  EXPECT_EQ(ScoreKey(-2.0), 0x3FFFFFFFFFFFFFFFu);
}

// The range a rank counts in the index must hold exactly the values of the
// finest bucket: finite ends that share it, around the value itself.
TEST(ScoreBucketsTest, FinestBucketEndsAreFiniteAndShareTheBucket) {
  for (double v : Ascending()) {
    SCOPED_TRACE(v);
    const uint64_t key = ScoreKey(v);
    const double least = FinestBucketLeast(key);
    const double greatest = FinestBucketGreatest(key);
    EXPECT_TRUE(std::isfinite(least));
    EXPECT_TRUE(std::isfinite(greatest));
    EXPECT_LE(least, v);
    EXPECT_GE(greatest, v);
    EXPECT_EQ(ScoreKey(least) >> kFinestScoreLevel, key >> kFinestScoreLevel);
    EXPECT_EQ(ScoreKey(greatest) >> kFinestScoreLevel, key >> kFinestScoreLevel);
  }
  // The bucket below zero's ends short of -0.0, which SQL takes for 0.0.
  const double tiny = std::numeric_limits<double>::denorm_min();
  EXPECT_EQ(FinestBucketGreatest(ScoreKey(-tiny)), -tiny);
  EXPECT_EQ(FinestBucketLeast(ScoreKey(tiny)), 0.0);
}

}  // namespace
}  // namespace tavrin::storage
