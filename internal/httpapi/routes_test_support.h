// Test support of the business and feature route tests: the store fixture of
// frame_test_support.h with a fake clock, players inserted directly, table
// reads, and requests served in-process by a router built with New.
// Test-only code.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/httpapi/frame.h"
#include "internal/httpapi/frame_test_support.h"
#include "internal/httpapi/server.h"
#include "internal/platform/http/request.h"
#include "internal/platform/sql/sql.h"
#include "internal/platform/time/time.h"

namespace tavrin::httpapi::testing {

// 2023-11-14T22:13:20Z
inline constexpr int64_t kT0 = 1700000000;

class RoutesFixture : public StoreFixture {
 protected:
  void Build(Options options, config::Config config = TestConfig()) {
    auto router = New("1.2.3", nullptr, config, std::move(options));
    ASSERT_TRUE(router.has_value()) << router.error().message();
    router_ = std::move(*router);
  }

  // Serves a request with the game token; a body, when given, is sent as
  // application/json.
  http::Response Serve(std::string method, std::string_view target,
                       std::optional<std::string> body = std::nullopt) {
    http::Request r(std::move(method), target);
    r.headers.Add("Authorization", "Bearer " + std::string(kToken));
    if (body) {
      r.headers.Add("Content-Type", "application/json");
      r.SetBody(std::move(*body));
    }
    return router_->Serve(r);
  }

  // A player of the game (or of `game_id`), without an account.
  void AddPlayer(std::string_view player_id, std::string_view game_id = kGameID) {
    Exec("INSERT INTO players(player_id,game_id,created_at,platform) VALUES(?,?,0,'app')",
         {player_id, game_id});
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

  FakeClock clock_ = FakeClock::AtUnixSeconds(kT0);
  std::unique_ptr<http::Router> router_;
};

// The error body every businessError answer carries.
inline std::string BusinessBody(std::string_view code) {
  return "{\"code\":\"" + std::string(code) + "\",\"message\":\"" + std::string(kBusinessMessage) +
         "\"}\n";
}

// `prefix` followed by spaces up to exactly `size` bytes (JSON white space).
inline std::string PadTo(std::string prefix, size_t size) {
  if (prefix.size() < size) prefix.append(size - prefix.size(), ' ');
  return prefix;
}

}  // namespace tavrin::httpapi::testing
