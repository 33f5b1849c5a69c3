// Test support for the game API: requests as a caller of the game sends
// them, the JSON of an answer, a game configuration and a real SQLite store
// in a temporary directory. Test-only code.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "internal/config/config.h"
#include "internal/platform/context/context.h"
#include "internal/platform/http/request.h"
#include "internal/platform/json/json.h"
#include "internal/platform/sql/sql.h"
#include "internal/storage/sqlite_store.h"

namespace tavrin::httpapi::testing {

inline constexpr std::string_view kGameID = "g1";
inline constexpr std::string_view kToken = "game-token-0123456789abcdef0123456789";

// A configuration as Load completes it, for game "g1" with kToken.
inline config::Config TestConfig() {
  config::Config c;
  c.Listen = "127.0.0.1:8088";
  c.SessionHours = 24;
  c.LoginPerMinute = 120;
  c.Game.ID = std::string(kGameID);
  c.Game.Prefix = "ab";
  c.Game.TokenEnv = "TAVRIN_GAME_TOKEN";
  c.Game.Token = std::string(kToken);
  c.Game.Platforms = {{"app", {"password"}}};
  return c;
}

// A request with the game token, "Content-Type: application/json" and `body`.
inline http::Request GameRequest(std::string method, std::string_view target, std::string body = "",
                                 std::string_view token = kToken) {
  http::Request r(std::move(method), target);
  r.headers.Add("Authorization", "Bearer " + std::string(token));
  r.headers.Add("Content-Type", "application/json");
  r.SetBody(std::move(body));
  return r;
}

// The answer's body as JSON; fails the test unless it is one JSON value and a
// line feed.
inline json::Value AnswerJSON(const http::Response& w) {
  EXPECT_FALSE(w.body.empty());
  if (w.body.empty()) return json::Value();
  EXPECT_EQ(w.body.back(), '\n');
  Result<json::Value> v = json::Parse(w.body);
  EXPECT_TRUE(v.has_value()) << w.body;
  return v ? *v : json::Value();
}

// "code" of an error answer; empty when there is none.
inline std::string AnswerCode(const http::Response& w) {
  const json::Value v = AnswerJSON(w);
  const json::Value* code = v.Find("code");
  return code != nullptr && code->is_string() ? code->string() : "";
}

// A migrated game database for "g1" in a fresh temporary directory.
class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "httpapi-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    auto db = storage::Open(ctx_, (dir_ / "game.db").string(), kGameID);
    ASSERT_TRUE(db.has_value()) << db.error().message();
    db_ = *db;
  }
  void TearDown() override {
    if (db_) db_->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  Context ctx_;
  std::filesystem::path dir_;
  std::shared_ptr<sql::DB> db_;
};

}  // namespace tavrin::httpapi::testing
