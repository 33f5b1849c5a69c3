// Test fixture of the feature tests: a fresh migrated store per test, on
// each backend (test names end in /SQLite and /PostgreSQL),
// players inserted directly, a fake clock, and table dumps that show whether
// a call left any trace.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/service.h"
#include "internal/platform/context/context.h"
#include "internal/platform/errors/error.h"
#include "internal/platform/sql/sql.h"
#include "internal/platform/testing/status_assertions.h"
#include "internal/platform/time/time.h"
#include "internal/storage/test_support.h"

namespace tavrin::common::testing {

inline constexpr std::string_view kGame = "game-a";
inline constexpr int64_t kT0 = 1700000000;

// Stamina of the edge-case tables: maximum 100, recovery every
// 360 seconds, initial 50; one product "small" of 50 for 10 "gem".
StaminaConfig DefaultStamina();
// Two rewarded placements ("rw1" external coin, "rw-stamina" 5 stamina) and
// a splash placement "sp1"; token and key as in the provider test vector.
AdsConfig DefaultAds(std::string cipher_encoding = "base64");

class FeatureTest : public ::testing::TestWithParam<storage::testing::Backend> {
 protected:
  void SetUp() override;

  // Builds a service on the test's database with the fixture clock.
  Result<Service> Build(std::optional<StaminaConfig> stamina, std::optional<AdsConfig> ads = {},
                        std::vector<BoardConfig> boards = {});

  void AddPlayer(std::string_view player_id, std::string_view game_id = kGame);
  void Exec(std::string_view statement, std::vector<sql::Value> args = {});
  int64_t Int(std::string_view query, std::vector<sql::Value> args = {});
  std::string Text(std::string_view query, std::vector<sql::Value> args = {});
  // Every row of every feature table and of players, as text.
  std::string Dump();
  // Makes every insert into (or update of) `table` fail inside the database.
  void AbortOn(std::string_view event, std::string_view table);
  void ClearAbort(std::string_view event, std::string_view table);

  void SetNow(int64_t unix_seconds);
  void Advance(int64_t seconds);

  Context ctx_;
  FakeClock clock_ = FakeClock::AtUnixSeconds(kT0);
  std::unique_ptr<storage::testing::FreshStore> store_;
  std::shared_ptr<sql::DB> db_;
};

}  // namespace tavrin::common::testing
