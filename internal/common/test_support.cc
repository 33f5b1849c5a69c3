/*
 * Builds the shared feature configurations and implements the FeatureTest helpers. SetUp opens a
 * fresh store for the backend parameter, and Build wires a Service to that store's database and
 * the fixture's fake clock. The SQL helpers seed and inspect rows directly, outside the service,
 * so tests can check exactly what a call left behind.
 */
#include "internal/common/test_support.h"

#include <chrono>

namespace tavrin::common::testing {

StaminaConfig DefaultStamina() {
  StaminaConfig s;
  s.Initial = 50;
  s.Maximum = 100;
  s.RecoverySeconds = 360;
  s.AllowOverflow = false;
  s.Products["small"] = Product{50, "gem", 10};
  return s;
}

// The AES key is the 32 bytes 0 through 31 in order; the cipher encoding decides whether the
// callback's encrypted field is base64-decoded or taken as raw bytes.
AdsConfig DefaultAds(std::string cipher_encoding) {
  AdsConfig a;
  a.Provider = std::string(kProviderWechat);
  a.TokenEnv = "AD_TOKEN";
  a.AESKeyEnv = "AD_KEY";
  a.CipherEncoding = std::move(cipher_encoding);
  a.ContextSeconds = 900;
  a.CallbackSkewSeconds = 300;
  // Only rw-stamina rewards stamina; the splash placement carries no reward.
  a.Placements = {
      Placement{"rw1", "rewarded", "coin", 1, Reward{"external", "coin", 3}},
      Placement{"rw-stamina", "rewarded", "energy", 2, Reward{"stamina", "stamina", 5}},
      Placement{"sp1", "splash", "", 0, std::nullopt},
  };
  a.Token = "adcb-token-0123456789abcdef";
  a.AESKey.reserve(32);
  for (int i = 0; i < 32; ++i) a.AESKey.push_back(static_cast<char>(i));
  return a;
}

void FeatureTest::SetUp() {
  // Every test starts from a new, empty store on the backend named by its parameter.
  TAVRIN_OPEN_FRESH_STORE(store_, GetParam(), kGame);
  db_ = store_->db();
}

Result<Service> FeatureTest::Build(std::optional<StaminaConfig> stamina,
                                   std::optional<AdsConfig> ads, std::vector<BoardConfig> boards) {
  return New(ctx_, db_, std::string(kGame), std::move(stamina), std::move(ads), std::move(boards),
             clock_);
}

void FeatureTest::AddPlayer(std::string_view player_id, std::string_view game_id) {
  // Players are inserted straight into the table with created_at 0 and platform 'app', without
  // going through the service.
  Exec("INSERT INTO players(player_id,game_id,created_at,platform) VALUES(?,?,0,'app')",
       {player_id, game_id});
}

// A failed statement records a fatal failure, but the ASSERT only returns from this helper; the
// calling test keeps running unless it checks HasFatalFailure.
void FeatureTest::Exec(std::string_view statement, std::vector<sql::Value> args) {
  auto r = db_->Exec(ctx_, statement, sql::Args(args));
  ASSERT_TRUE(r.has_value()) << statement << ": " << r.error().message();
}

int64_t FeatureTest::Int(std::string_view query, std::vector<sql::Value> args) {
  auto row = db_->QueryRow(ctx_, query, sql::Args(args));
  EXPECT_TRUE(row.has_value() && row->has_value()) << query;
  // A failed query or missing row yields -1 after recording a failure, so the caller's comparison
  // fails visibly instead of reading an empty row.
  if (!row.has_value() || !row->has_value()) return -1;
  int64_t v = -1;
  EXPECT_TRUE((*row)->Scan(&v).has_value()) << query;
  return v;
}

std::string FeatureTest::Text(std::string_view query, std::vector<sql::Value> args) {
  auto row = db_->QueryRow(ctx_, query, sql::Args(args));
  EXPECT_TRUE(row.has_value() && row->has_value()) << query;
  if (!row.has_value() || !row->has_value()) return "<none>";
  std::string v;
  EXPECT_TRUE((*row)->Scan(&v).has_value()) << query;
  return v;
}

std::string FeatureTest::Dump() {
  static constexpr std::string_view kTables[] = {
      "players",     "common_rules",    "stamina",       "stamina_logs",      "common_operations",
      "ad_contexts", "ad_transactions", "splash_events", "stamina_purchases", "leaderboard_scores"};
  std::string out;
  for (std::string_view table : kTables) {
    out += std::string(table) + ":\n";
    // Ordering by the first two columns keeps the dump's row order the same on both backends.
    auto rows = db_->Query(ctx_, "SELECT * FROM " + std::string(table) + " ORDER BY 1,2");
    if (!rows) {
      ADD_FAILURE() << rows.error().message();
      return out;
    }
    for (;;) {
      auto more = rows->Next();
      // Stops at the end of the rows and also when fetching the next row fails.
      if (!more || !*more) break;
      const sql::Row& row = rows->row();
      for (size_t i = 0; i < row.size(); ++i) {
        // NULL prints as NULL, text as is, and numbers in decimal; each value is followed by '|'.
        std::visit(
            [&out](const auto& v) {
              using V = std::decay_t<decltype(v)>;
              if constexpr (std::is_same_v<V, std::monostate>) {
                out += "NULL";
              } else if constexpr (std::is_same_v<V, std::string>) {
                out += v;
              } else {
                out += std::to_string(v);
              }
            },
            row[i].variant());
        out += '|';
      }
      out += '\n';
    }
  }
  return out;
}

void FeatureTest::AbortOn(std::string_view event, std::string_view table) {
  ASSERT_OK(store_->InjectFault(event, table));
}

void FeatureTest::ClearAbort(std::string_view event, std::string_view table) {
  ASSERT_OK(store_->ClearFault(event, table));
}

void FeatureTest::SetNow(int64_t unix_seconds) {
  // Sets the fake clock to an absolute Unix second, while Advance moves it forward by a relative
  // amount.
  clock_.Set(std::chrono::system_clock::time_point(std::chrono::seconds(unix_seconds)));
}

void FeatureTest::Advance(int64_t seconds) { clock_.Advance(std::chrono::seconds(seconds)); }

}  // namespace tavrin::common::testing
