// Test fixture of the gift-code and archive tests: a fresh migrated store
// of either backend per test, players made by the account service (code login through a
// provider that answers each code with itself), a fake clock, and the
// service under test wired to both. Test-only code.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/gameplay/gameplay.h"
#include "internal/platform/context/context.h"
#include "internal/platform/sql/sql.h"
#include "internal/platform/testing/status_assertions.h"
#include "internal/platform/time/time.h"
#include "internal/storage/test_support.h"
#include "internal/users/service.h"

namespace tavrin::gameplay::testing {

inline constexpr std::string_view kGame = "game-a";
// 2023-11-14T22:13:20Z
inline constexpr int64_t kT0 = 1700000000;

// The code is the subject: each distinct code logs in a distinct player.
class EchoProvider final : public users::IdentityProvider {
 public:
  Result<std::string> Exchange(const Context&, std::string_view code) const override {
    return std::string(code);
  }
};

// Fills every draw with one byte value, one more at each draw: the first
// claim id is "0101...01", the second "0202...02".
class CountingRandom final : public crypto::Random {
 public:
  void Fill(std::span<uint8_t> out) override {
    std::lock_guard lock(mu_);
    ++next_;
    for (uint8_t& b : out) b = next_;
  }

 private:
  std::mutex mu_;
  uint8_t next_ = 0;
};

// Runs on both backends (test names end in /SQLite and /PostgreSQL).
class GameplayTest : public ::testing::TestWithParam<storage::testing::Backend> {
 protected:
  void SetUp() override {
    TAVRIN_OPEN_FRESH_STORE(store_, GetParam(), kGame);
    db_ = store_->db();
    svc_.DB = db_;
    svc_.GameID = std::string(kGame);
    svc_.clock = &clock_;
    svc_.random = &random_;
  }

  // A new player of the game, made by a WeChat code login.
  std::string NewPlayer() {
    users::Seams seams;
    seams.now = [this] { return clock_.NowTime(); };
    users::UserService accounts =
        users::NewAuthService(db_, std::string(kGame), "tv", {{"wechat", {"wechat"}}},
                              {{"wechat", std::make_shared<EchoProvider>()}},
                              {{"wechat", "wx-app"}}, std::chrono::hours(24), std::move(seams));
    auto session =
        accounts.LoginPlatform(ctx_, kGame, "wechat", "openid-" + std::to_string(++players_));
    if (!session) {
      ADD_FAILURE() << session.error().message();
      return "";
    }
    return session->Player.PlayerID;
  }

  // A player row of another game in the same file: the account service of
  // this game cannot make one.
  std::string ForeignPlayer() {
    Exec("INSERT INTO players(player_id,game_id,created_at,platform) VALUES(?,?,0,'app')",
         {"foreign-1", "game-b"});
    return "foreign-1";
  }

  void Exec(std::string_view statement, std::vector<sql::Value> args = {}) {
    auto r = db_->Exec(ctx_, statement, sql::Args(args));
    ASSERT_TRUE(r.has_value()) << statement << ": " << r.error().message();
  }
  int64_t Int(std::string_view query, std::vector<sql::Value> args = {}) {
    auto row = db_->QueryRow(ctx_, query, sql::Args(args));
    int64_t v = -1;
    EXPECT_TRUE(row.has_value() && row->has_value()) << query;
    if (row && *row) {
      EXPECT_TRUE((*row)->Scan(&v).has_value()) << query;
    }
    return v;
  }
  std::string Text(std::string_view query, std::vector<sql::Value> args = {}) {
    auto row = db_->QueryRow(ctx_, query, sql::Args(args));
    std::string v;
    EXPECT_TRUE(row.has_value() && row->has_value()) << query;
    if (row && *row) {
      EXPECT_TRUE((*row)->Scan(&v).has_value()) << query;
    }
    return v;
  }

  void SetNowMillis(int64_t ms) {
    clock_.Set(std::chrono::system_clock::time_point(std::chrono::milliseconds(ms)));
  }

  Context ctx_;
  FakeClock clock_ = FakeClock::AtUnixSeconds(kT0);
  std::unique_ptr<storage::testing::FreshStore> store_;
  std::shared_ptr<sql::DB> db_;
  CountingRandom random_;
  Service svc_;
  int players_ = 0;
};

}  // namespace tavrin::gameplay::testing
