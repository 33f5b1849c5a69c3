// Test support of the business and feature route tests: the store fixture of
// frame_test_support.h with a fake clock, players inserted directly, table
// reads, requests served in-process by a router built with New, and the
// feature settings the route tests share.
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

#include "internal/common/service.h"
#include "internal/gameplay/gameplay.h"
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

  // Every module and feature on, so every route is registered.
  void BuildEveryRoute() {
    auto gameplay = std::make_shared<gameplay::Service>();
    gameplay->DB = db_;
    gameplay->GameID = std::string(kGameID);
    gameplay->clock = &clock_;
    common::StaminaConfig stamina;
    stamina.Maximum = 10;
    stamina.RecoverySeconds = 60;
    common::AdsConfig ads;
    common::Placement splash;
    splash.ID = "splash";
    splash.Type = "splash";
    ads.Placements.push_back(splash);
    auto features = common::New(ctx_, db_, std::string(kGameID), stamina, ads,
                                {{.Field = "score", .Order = "desc"}}, clock_);
    ASSERT_TRUE(features.has_value()) << features.error().message();
    Options options;
    options.Gameplay = gameplay;
    options.Common = std::make_shared<const common::Service>(std::move(*features));
    Build(std::move(options));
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

inline constexpr std::string_view kAdToken = "adcb-token-0123456789abcdef";

// Stamina from 50 up to 100, a point every 360 s; product "small": 50 for 10 "gem".
inline common::StaminaConfig Stamina() {
  common::StaminaConfig s;
  s.Initial = 50;
  s.Maximum = 100;
  s.RecoverySeconds = 360;
  s.Products["small"] = common::Product{50, "gem", 10};
  return s;
}

// Placement "rw1": one "coin" from the provider, 3 "gem" granted outside.
inline common::Placement Rewarded() {
  common::Placement p;
  p.ID = "rw1";
  p.Type = "rewarded";
  p.ProviderItem = "coin";
  p.ProviderAmount = 1;
  p.Reward = common::Reward{"external", "gem", 3};
  return p;
}

// WeChat ads with kAdToken and the key bytes 0..31; contexts live 900 s.
inline common::AdsConfig Ads(std::vector<common::Placement> placements) {
  common::AdsConfig a;
  a.Provider = std::string(common::kProviderWechat);
  a.TokenEnv = "AD_TOKEN";
  a.AESKeyEnv = "AD_KEY";
  a.CipherEncoding = "base64";
  a.ContextSeconds = 900;
  a.CallbackSkewSeconds = 300;
  a.Placements = std::move(placements);
  a.Token = std::string(kAdToken);
  for (int i = 0; i < 32; ++i) a.AESKey.push_back(static_cast<char>(i));
  return a;
}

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
