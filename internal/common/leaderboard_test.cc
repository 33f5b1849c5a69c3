/*
 * Exercises SubmitScore, Rank and Leaderboard on each storage backend. The tests cover validation
 * bounds, revision conflicts, repeated event ids, tie order, paging and exact value round trips,
 * and check ranks against a direct count. The fixture seeds eight players and two boards, "time"
 * ascending and "score" descending. The largest test also rebuilds the kept bucket counts to show
 * that no write leaves them out of step with the scores.
 */
#include "internal/common/leaderboard.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "internal/common/service.h"
#include "internal/common/test_support.h"
#include "internal/events/events.h"
#include "internal/storage/sqlite_store.h"

namespace tavrin::common {
namespace {

using testing::FeatureTest;
using testing::kT0;

class FeatureLeaderboardTest : public FeatureTest {
 protected:
  void SetUp() override {
    FeatureTest::SetUp();
    // Returns early when the base fixture skipped this backend or failed, leaving svc_ empty.
    if (IsSkipped() || HasFatalFailure()) return;
    for (const char* p : {"a", "b", "c", "d", "e", "f", "g", "h"}) AddPlayer(p);
    // Two boards in opposite orders, so the tests that loop over both fields cover each direction.
    auto svc = Build(std::nullopt, std::nullopt,
                     {BoardConfig{"time", "asc"}, BoardConfig{"score", "desc"}});
    ASSERT_TRUE(svc.has_value());
    svc_.emplace(std::move(*svc));
  }
  // Revision defaults to 1, the lowest that CheckScore accepts.
  Result<Score> Submit(std::string_view event, std::string_view player, std::string_view field,
                       double value, int64_t revision = 1) {
    return svc_->SubmitScore(ctx_, event, player, field, value, revision);
  }
  // Optional because Service's only constructor takes its parts; it is filled in SetUp.
  std::optional<Service> svc_;
};

TEST_P(FeatureLeaderboardTest, Limits) {
  struct Case {
    std::string name;
    double value;
    int64_t revision;
    bool ok;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // At the boundaries, ±1e15 pass while 1e15 + 0.125, the next double above, fails. Non-finite
  // values and revisions outside 1..2^53-1 also fail.
  const std::vector<Case> cases = {
      {"1e15", 1e15, 1, true},
      {"-1e15", -1e15, 1, true},
      {"just above 1e15", 1000000000000000.125, 1, false},
      {"just below -1e15", -1000000000000000.125, 1, false},
      {"1e15 and a quarter", 1000000000000000.25, 1, false},
      {"NaN", std::nan(""), 1, false},
      {"infinity", inf, 1, false},
      {"minus infinity", -inf, 1, false},
      {"revision 0", 1, 0, false},
      {"revision -1", 1, -1, false},
      {"revision 2^53", 1, 9007199254740992, false},
      {"revision 2^53 - 1", 1, 9007199254740991, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh event id per case, so no case is answered from an earlier case's record.
    const std::string event = "ev-" + std::to_string(n++);
    auto r = Submit(event, "a", "time", c.value, c.revision);
    if (c.ok) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->Value, c.value);
      // The next accepted case reuses player a at revision 1 with another value, which would
      // conflict with a kept row.
      Exec("DELETE FROM leaderboard_scores");
    } else {
      EXPECT_KIND(r, events::ErrInvalid);
    }
  }
  // An unknown board is ErrInvalid on submit, from CheckScore, but ErrNotFound on reads. The -1, 0
  // page arguments show that the board check comes before the range check.
  EXPECT_KIND(Submit("ev-x", "a", "unknown", 1), events::ErrInvalid);
  EXPECT_KIND(svc_->Rank(ctx_, "unknown", "a"), events::ErrNotFound);
  EXPECT_KIND(svc_->Leaderboard(ctx_, "unknown", -1, 0), events::ErrNotFound);
  // After the cleanup, a has no entry on time.
  EXPECT_KIND(svc_->Rank(ctx_, "time", "a"), events::ErrNotFound);
  // Passes CheckScore and fails at the player lookup inside the operation.
  EXPECT_KIND(Submit("ev-y", "nobody", "time", 1), events::ErrNotFound);
  // Board names match exactly, so case matters.
  EXPECT_KIND(Submit("ev-z", "a", "TIME", 1), events::ErrInvalid);
}

TEST_P(FeatureLeaderboardTest, Revisions) {
  ASSERT_TRUE(Submit("s1", "a", "score", 100, 5).has_value());
  // Moves the clock so updated_at shows which submissions wrote.
  SetNow(kT0 + 10);
  EXPECT_KIND(Submit("s2", "a", "score", 100, 4), events::ErrConflict);
  EXPECT_KIND(Submit("s3", "a", "score", 90, 5), events::ErrConflict);
  // Neither refused submission touched the row.
  EXPECT_EQ(Int("SELECT updated_at FROM leaderboard_scores"), kT0);
  ASSERT_TRUE(Submit("s4", "a", "score", 100, 5).has_value());
  // The same revision with the same value is accepted, and updated_at is rewritten.
  EXPECT_EQ(Int("SELECT updated_at FROM leaderboard_scores"), kT0 + 10);
  // A newer revision wins even when it is worse.
  ASSERT_OK_AND_ASSIGN(Score s, Submit("s5", "a", "score", 10, 6));
  EXPECT_EQ(s.Value, 10);
  EXPECT_EQ(s.Revision, 6);
  // Revisions replace the entry rather than add rows.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM leaderboard_scores"), 1);
}

TEST_P(FeatureLeaderboardTest, RepeatedEvent) {
  ASSERT_OK_AND_ASSIGN(Score first, Submit("e1", "a", "score", 50));
  ASSERT_TRUE(Submit("e2", "b", "score", 70).has_value());
  // Same event id and request: answered from the record with rank 1, although b's 70 now ranks
  // ahead, as the live Rank below shows.
  ASSERT_OK_AND_ASSIGN(Score again, Submit("e1", "a", "score", 50));
  EXPECT_EQ(again, first);
  EXPECT_EQ(again.Rank, 1);
  ASSERT_OK_AND_ASSIGN(Score now, svc_->Rank(ctx_, "score", "a"));
  EXPECT_EQ(now.Rank, 2);
  // Reusing e1 with any part changed (value, revision, board or player) is a conflict.
  EXPECT_KIND(Submit("e1", "a", "score", 51), events::ErrConflict);
  EXPECT_KIND(Submit("e1", "a", "score", 50, 2), events::ErrConflict);
  EXPECT_KIND(Submit("e1", "a", "time", 50), events::ErrConflict);
  EXPECT_KIND(Submit("e1", "c", "score", 50), events::ErrConflict);
}

TEST_P(FeatureLeaderboardTest, TiesBreakByPlayerID) {
  for (const char* field : {"time", "score"}) {
    SCOPED_TRACE(field);
    Exec("DELETE FROM leaderboard_scores");
    const std::string f(field);
    // c arrives first, yet b ranks ahead by player id.
    ASSERT_TRUE(Submit(f + "-c", "c", f, 7).has_value());
    ASSERT_TRUE(Submit(f + "-b", "b", f, 7).has_value());
    EXPECT_EQ(svc_->Rank(ctx_, f, "b")->Rank, 1);
    EXPECT_EQ(svc_->Rank(ctx_, f, "c")->Rank, 2);
    // A better value comes before both: lower when ascending, higher when descending.
    ASSERT_TRUE(Submit(f + "-d", "d", f, f == "time" ? 6 : 8).has_value());
    EXPECT_EQ(svc_->Rank(ctx_, f, "d")->Rank, 1);
    EXPECT_EQ(svc_->Rank(ctx_, f, "b")->Rank, 2);
    EXPECT_EQ(svc_->Rank(ctx_, f, "c")->Rank, 3);
  }
}

TEST_P(FeatureLeaderboardTest, RanksAgreeWithPages) {
  const std::vector<std::pair<std::string, double>> entries = {
      {"a", 3}, {"b", 1.5}, {"c", 3}, {"d", -2}, {"e", 3}, {"f", 1.5}, {"g", 9}, {"h", -0.25}};
  for (const char* field : {"time", "score"}) {
    SCOPED_TRACE(field);
    for (const auto& [player, value] : entries) {
      ASSERT_TRUE(Submit(std::string(field) + player, player, field, value).has_value());
    }
    std::vector<Score> all;
    // Offsets 0, 3 and 6 with limit 3 read pages of 3, 3 and 2 entries.
    for (int64_t offset = 0; offset < 8; offset += 3) {
      ASSERT_OK_AND_ASSIGN(std::vector<Score> page, svc_->Leaderboard(ctx_, field, offset, 3));
      all.insert(all.end(), page.begin(), page.end());
    }
    ASSERT_EQ(all.size(), entries.size());
    for (size_t i = 0; i < all.size(); ++i) {
      EXPECT_EQ(all[i].Rank, static_cast<int64_t>(i) + 1);
      ASSERT_OK_AND_ASSIGN(Score r, svc_->Rank(ctx_, field, all[i].PlayerID));
      // Rank must return the same Score as the page row, rank included.
      EXPECT_EQ(r, all[i]);
    }
    std::string order;
    for (const Score& s : all) order += s.PlayerID;
    // Ascending time gives d -2, h -0.25, b and f at 1.5, a c e at 3, then g at 9. Descending
    // score reverses the values but keeps each tie in player order: g, a c e, b f, h, d.
    EXPECT_EQ(order, std::string(field) == "time" ? "dhbfaceg" : "gacebfhd");
  }
}

TEST_P(FeatureLeaderboardTest, Paging) {
  const char* players[] = {"a", "b", "c", "d", "e", "f", "g", "h"};
  for (int i = 0; i < 8; ++i) {
    // Values 100 down to 93 on the descending board, so a ranks first and h last.
    ASSERT_TRUE(Submit(std::string("p") + players[i], players[i], "score", 100 - i).has_value());
  }
  ASSERT_OK_AND_ASSIGN(std::vector<Score> page, svc_->Leaderboard(ctx_, "score", 5, 2));
  ASSERT_EQ(page.size(), 2u);
  // Offset 5 with limit 2 gives the sixth and seventh entries, f at 95 and g at 94.
  EXPECT_EQ(page[0].PlayerID, "f");
  EXPECT_EQ(page[0].Rank, 6);
  EXPECT_EQ(page[1].PlayerID, "g");
  EXPECT_EQ(page[1].Rank, 7);
  ASSERT_OK_AND_ASSIGN(std::vector<Score> past, svc_->Leaderboard(ctx_, "score", 8, 10));
  // Offset 8 is just past the last of eight entries, so the page is empty and writes as [].
  EXPECT_TRUE(past.empty());
  json::Writer w;
  WriteJSON(w, past);
  EXPECT_EQ(*std::move(w).Finish(), "[]");
  // Offset 1000000 and limit 100 are the largest accepted; one more of either is ErrInvalid, as
  // are a negative offset and limit 0.
  ASSERT_TRUE(svc_->Leaderboard(ctx_, "score", 1000000, 100).has_value());
  EXPECT_KIND(svc_->Leaderboard(ctx_, "score", 1000001, 10), events::ErrInvalid);
  EXPECT_KIND(svc_->Leaderboard(ctx_, "score", -1, 10), events::ErrInvalid);
  EXPECT_KIND(svc_->Leaderboard(ctx_, "score", 0, 0), events::ErrInvalid);
  EXPECT_KIND(svc_->Leaderboard(ctx_, "score", 0, 101), events::ErrInvalid);
}

TEST_P(FeatureLeaderboardTest, StoredValuesReadBackExactly) {
  // Each value is submitted twice under one event id, and the second is answered from the record.
  // Both answers and the stored row must give back the identical double.
  for (double v : {14.930370034302477, 0.1, -1e-7, 999999999999999.9, 5e-324}) {
    // Clears the rows so the one-entry page holds this value. The operation records stay, so each
    // value uses its own event id.
    Exec("DELETE FROM leaderboard_scores");
    ASSERT_OK_AND_ASSIGN(Score s, Submit("x" + std::to_string(v), "a", "score", v));
    ASSERT_OK_AND_ASSIGN(Score again, Submit("x" + std::to_string(v), "a", "score", v));
    EXPECT_EQ(again.Value, v);
    ASSERT_OK_AND_ASSIGN(std::vector<Score> page, svc_->Leaderboard(ctx_, "score", 0, 1));
    EXPECT_EQ(page.at(0).Value, v);
  }
}

// Every rank against the plain count of the entries before the player, on
// values that straddle the kept levels' bucket edges, share a finest bucket,
// tie, or sit at zero and the extremes; then again after resubmissions that
// move players up, down and across buckets. The kept counts must also equal
// a rebuild from the scores, so no write lets them drift.
TEST_P(FeatureLeaderboardTest, RanksEqualTheCountOfEntriesBefore) {
  // The smallest positive double.
  const double tiny = std::numeric_limits<double>::denorm_min();
  struct Entry {
    std::string player;
    double value;
  };
  const std::vector<Entry> first = {
      {"p-max", 1e15},
      {"p-min", -1e15},
      {"p-zero", 0.0},
      {"p-negzero", -0.0},  // ties with 0.0
      {"p-tiny", tiny},
      {"p-negtiny", -tiny},  // the bucket just below zero's, which ends at -0.0
      {"p-minnormal", std::numeric_limits<double>::min()},
      {"p-negsmall", -1e-300},
      {"p-one", 1.0},  // first key of its buckets up to 2^48 wide
      {"p-below-one", std::nextafter(1.0, 0.0)},
      {"p-above-one", std::nextafter(1.0, 2.0)},  // same finest bucket as 1.0
      {"p-one-ish", 1.0 + 1e-12},                 // and this one
      {"p-two", 2.0},                             // first key of a top-byte bucket
      {"p-below-two", std::nextafter(2.0, 0.0)},
      {"p-neg-two", -2.0},
      {"p-neg-below-two", std::nextafter(-2.0, 0.0)},  // across every level from -2.0
      {"p-neg-beyond-two", std::nextafter(-2.0, -3.0)},
      {"p-tenth", 0.1},
      {"p-quarter", -0.25},
      {"t-b", 1.5},
      {"t-a", 1.5},  // a tie broken by the player id, not by arrival
      {"t-c", 1.5},
      {"p-big", 123456789.125},
      {"p-negbig", -987654321.5},
  };
  // Better, worse, within the finest bucket, onto a tie, through zero, and
  // the same value at a newer revision.
  const std::vector<Entry> moves = {
      {"p-max", -1e15},          {"p-min", 1e15},      {"p-one", 1.0 + 2e-12}, {"t-c", 0.0},
      {"p-tiny", 1.5},           {"p-zero", -tiny},    {"p-two", -0.0},        {"p-neg-two", 2.0},
      {"p-negbig", 987654321.5}, {"p-quarter", -0.25},
  };
  for (const Entry& e : first) AddPlayer(e.player);

  for (const char* field : {"time", "score"}) {
    SCOPED_TRACE(field);
    const std::string f(field);
    const bool asc = f == "time";
    // Rank by definition: one plus the entries with a strictly better value, or an equal value and
    // a smaller player id.
    const std::string better_than =
        std::string("SELECT COUNT(*)+1 FROM leaderboard_scores WHERE field=? AND (value") +
        (asc ? "<" : ">") + "? OR (value=? AND player_id<?))";
    auto check = [&](const std::string& stage) {
      SCOPED_TRACE(stage);
      // Limit 100 fits all 24 players in one page.
      ASSERT_OK_AND_ASSIGN(std::vector<Score> page, svc_->Leaderboard(ctx_, f, 0, 100));
      // Moves reuse the same players, so the board always holds one entry per player in first.
      ASSERT_EQ(page.size(), first.size());
      for (const Score& at : page) {
        SCOPED_TRACE(at.PlayerID);
        ASSERT_OK_AND_ASSIGN(Score s, svc_->Rank(ctx_, f, at.PlayerID));
        EXPECT_EQ(s.Rank, Int(better_than, {f, s.Value, s.Value, at.PlayerID}));
        EXPECT_EQ(s, at);
      }
      // A separate transaction, rolled back at the end, so the rebuild leaves nothing for the next
      // stage to see.
      auto tx = db_->Begin(ctx_);
      ASSERT_TRUE(tx.has_value()) << tx.error().message();
      auto kept = [&] {
        std::vector<std::string> out;
        // Buckets at zero, which moves leave behind, are filtered out so that only nonzero counts
        // are compared.
        auto rows = (*tx)->Query(ctx_,
                                 "SELECT level,bucket,n FROM leaderboard_counts WHERE field=? AND "
                                 "n!=0 ORDER BY level,bucket",
                                 {f});
        EXPECT_TRUE(rows.has_value()) << rows.error().message();
        while (rows && rows->Next().value_or(false)) {
          int64_t level = 0, bucket = 0, n = 0;
          EXPECT_TRUE(rows->row().Scan(&level, &bucket, &n).has_value());
          out.push_back(std::to_string(level) + ":" + std::to_string(bucket) + ":" +
                        std::to_string(n));
        }
        return out;
      };
      const std::vector<std::string> before = kept();
      // Rebuilds the counts from the scores in this transaction; the nonzero rows must match those
      // the writes kept.
      ASSERT_OK(storage::RecountKept(ctx_, **tx));
      EXPECT_EQ(kept(), before) << "kept counts drifted from the scores";
      ASSERT_OK((*tx)->Rollback());
    };
    for (const Entry& e : first) {
      // Event ids carry the field and the round, so every submission is fresh.
      ASSERT_OK_AND_ASSIGN(Score s, Submit(f + "-1-" + e.player, e.player, f, e.value));
      EXPECT_EQ(s.Rank, Int(better_than, {f, e.value, e.value, e.player}));
    }
    check("first submissions");
    for (const Entry& e : moves) {
      // Revision 2 makes each move newer than the first round. p-quarter's move keeps its value,
      // which must leave the counts unchanged.
      ASSERT_OK_AND_ASSIGN(Score s, Submit(f + "-2-" + e.player, e.player, f, e.value, 2));
      EXPECT_EQ(s.Rank, Int(better_than, {f, e.value, e.value, e.player}));
    }
    check("resubmissions");
  }
}

// Runs every test once per backend in kBothBackends, named by BackendName.
INSTANTIATE_TEST_SUITE_P(Backends, FeatureLeaderboardTest, storage::testing::kBothBackends,
                         storage::testing::BackendName);

}  // namespace
}  // namespace tavrin::common
