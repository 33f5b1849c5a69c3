/*
 * Tests SaveArchive and LoadArchive of the gameplay Service on each storage backend: inputs
 * refused before the store, version steps and conflicts, a player outside the game told apart from
 * a stale version, and two saves racing on one version. Each test makes its own player with
 * NewPlayer and checks the archives rows directly with SQL to show what was or was not written.
 */
#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <vector>

#include "internal/events/events.h"
#include "internal/gameplay/gameplay.h"
#include "internal/gameplay/gameplay_test_support.h"
#include "internal/platform/thread/thread.h"

namespace tavrin::gameplay {
namespace {

using events::ErrConflict;
using events::ErrInvalid;
using events::ErrNotFound;
using testing::GameplayTest;

// A JSON string literal of exactly `n` bytes.
std::string JSONStringOf(size_t n) { return "\"" + std::string(n - 2, 'a') + "\""; }

// Refused cases all reuse slot "main", since they never reach the store; each accepted case has
// its own slot at expected version 0, so each inserts a fresh row at version 1.
TEST_P(GameplayTest, SaveArchiveBounds) {
  const std::string player = NewPlayer();
  struct Case {
    std::string name;
    std::string player;
    std::string slot;
    int64_t expected;
    std::string data;
    bool ok;
  };
  // "version 2^63-2" is one above kMaxExpectedVersion (2^63-3), and JSONStringOf(1048577) is one
  // byte over kMaxData (1048576).
  const std::vector<Case> cases = {
      {"empty player", "", "main", 0, "{}", false},
      {"empty slot", player, "", 0, "{}", false},
      {"slot of 65 characters", player, std::string(65, 's'), 0, "{}", false},
      {"slot with a dot", player, "main.1", 0, "{}", false},
      {"negative version", player, "main", -1, "{}", false},
      {"version 2^63-2", player, "main", 9223372036854775806, "{}", false},
      {"data null", player, "main", 0, "null", false},
      {"data empty", player, "main", 0, "", false},
      {"data only white space", player, "main", 0, "  ", false},
      {"data not JSON", player, "main", 0, "{\"a\":", false},
      {"two values", player, "main", 0, "1 2", false},
      {"data invalid UTF-8", player, "main", 0, "\"\xff\"", false},
      {"data one byte over 1 MiB", player, "main", 0, JSONStringOf(1048577), false},
      {"data exactly 1 MiB", player, "s1", 0, JSONStringOf(1048576), true},
      {"the text null", player, "s2", 0, "\"null\"", true},
      {"zero", player, "s3", 0, "0", true},
      {"empty list", player, "s4", 0, "[]", true},
      {"empty object", player, "s5", 0, "{}", true},
      {"white space around", player, "s6", 0, " {} ", true},
      {"slot of 64 characters", player, std::string(64, 'S'), 0, "{}", true},
      {"slot with every allowed character", player, "aZ09_-", 0, "{}", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = svc_.SaveArchive(ctx_, c.player, c.slot, c.expected, c.data);
    if (!c.ok) {
      EXPECT_KIND(got, ErrInvalid);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->Version, 1);
    ASSERT_OK_AND_ASSIGN(Archive loaded, svc_.LoadArchive(ctx_, c.player, c.slot));
    EXPECT_EQ(loaded.Data, c.data);
  }
  // Eight rows, one per accepted case, so no refused case wrote anything.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM archives"), 8);
}

TEST_P(GameplayTest, SaveArchiveVersions) {
  const std::string player = NewPlayer();
  const std::string doc = "{ \"hp\" : 1.50, \"tag\": \"<a&b>\" }";
  ASSERT_OK_AND_ASSIGN(Archive first, svc_.SaveArchive(ctx_, player, "main", 0, doc));
  EXPECT_EQ(first.Version, 1);
  EXPECT_EQ(*ArchiveJSON(first), R"({"playerId":")" + player +
                                     R"(","slot":"main","version":1,)"
                                     R"("data":{"hp":1.50,"tag":"\u003ca\u0026b\u003e"}})");
  EXPECT_EQ(Text("SELECT data FROM archives WHERE slot='main'"), doc);

  // Expected version 0 on a filled slot: the insert does nothing on conflict, changes 0 rows, and
  // the player is a member, so the answer is ErrConflict.
  EXPECT_KIND(svc_.SaveArchive(ctx_, player, "main", 0, "{}"), ErrConflict);
  ASSERT_OK_AND_ASSIGN(Archive second, svc_.SaveArchive(ctx_, player, "main", 1, "[2]"));
  EXPECT_EQ(second.Version, 2);
  EXPECT_KIND(svc_.SaveArchive(ctx_, player, "main", 1, "[3]"), ErrConflict);
  // A version above the stored 2 also matches no row in the update.
  EXPECT_KIND(svc_.SaveArchive(ctx_, player, "main", 5, "[3]"), ErrConflict);

  ASSERT_OK_AND_ASSIGN(Archive loaded, svc_.LoadArchive(ctx_, player, "main"));
  EXPECT_EQ(loaded.Version, 2);
  EXPECT_EQ(loaded.Data, "[2]");
  EXPECT_EQ(loaded.PlayerID, player);
  EXPECT_EQ(loaded.Slot, "main");

  // The largest expected version still has room for the one after it.
  Exec("UPDATE archives SET version=9223372036854775805 WHERE slot='main'");
  // 9223372036854775805 is kMaxExpectedVersion, the largest accepted; the save stores 2^63-2
  // without overflowing.
  ASSERT_OK_AND_ASSIGN(Archive last,
                       svc_.SaveArchive(ctx_, player, "main", 9223372036854775805, "{}"));
  EXPECT_EQ(last.Version, 9223372036854775806);
  EXPECT_EQ(Int("SELECT version FROM archives WHERE slot='main'"), 9223372036854775806);
}

TEST_P(GameplayTest, SaveArchiveTellsStrangersFromStaleVersions) {
  const std::string player = NewPlayer();
  const std::string foreign = ForeignPlayer();
  // A player of another game makes the insert select no players row and fails the membership
  // query, giving ErrNotFound.
  EXPECT_KIND(svc_.SaveArchive(ctx_, foreign, "main", 0, "{}"), ErrNotFound);
  EXPECT_KIND(svc_.SaveArchive(ctx_, "tv-nobody", "main", 0, "{}"), ErrNotFound);
  // A member with a never-saved slot and version 1 updates no row but passes the membership query,
  // so ErrConflict; the same call with a foreign player on the next line gives ErrNotFound.
  EXPECT_KIND(svc_.SaveArchive(ctx_, player, "never", 1, "{}"), ErrConflict);
  EXPECT_KIND(svc_.SaveArchive(ctx_, foreign, "never", 1, "{}"), ErrNotFound);
  EXPECT_KIND(svc_.LoadArchive(ctx_, player, "never"), ErrNotFound);
  // LoadArchive checks no form, so an invalid slot is simply not found.
  EXPECT_KIND(svc_.LoadArchive(ctx_, "tv-nobody", "a.b"), ErrNotFound);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM archives"), 0);
}

TEST_P(GameplayTest, ConcurrentSavesOfOneVersionHaveOneWinner) {
  const std::string player = NewPlayer();
  ASSERT_OK(svc_.SaveArchive(ctx_, player, "main", 0, "0"));
  for (int64_t version = 1; version <= 20; ++version) {
    std::latch start(2);
    // Both results start as failures, so a thread that never stored its result cannot count as a
    // winner.
    Result<Archive> results[2] = {Fail(ErrInvalid), Fail(ErrInvalid)};
    std::vector<thread::Thread> savers;
    for (int i = 0; i < 2; ++i) {
      savers.emplace_back([&, i] {
        start.arrive_and_wait();
        results[i] = svc_.SaveArchive(ctx_, player, "main", version, std::to_string(i));
      });
    }
    savers.clear();
    // Only one can win, because the version test is in the update's WHERE clause.
    const int winners = results[0].has_value() + results[1].has_value();
    ASSERT_EQ(winners, 1) << "round " << version;
    const Result<Archive>& loser = results[0].has_value() ? results[1] : results[0];
    EXPECT_KIND(loser, ErrConflict);
    const Archive& won = results[0].has_value() ? *results[0] : *results[1];
    EXPECT_EQ(won.Version, version + 1);
    ASSERT_OK_AND_ASSIGN(Archive stored, svc_.LoadArchive(ctx_, player, "main"));
    // The stored data matching the winner's ("0" or "1") shows the loser wrote nothing.
    EXPECT_EQ(stored.Data, won.Data);
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, GameplayTest, storage::testing::kBothBackends,
                         storage::testing::BackendName);

}  // namespace
}  // namespace tavrin::gameplay
