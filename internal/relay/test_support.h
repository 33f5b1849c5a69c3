// Test support for the relay: a real relay store in a temporary directory, a
// Service over it with two games and a fixed clock, and helpers to seed and
// read rows. Test-only code.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "internal/platform/context/context.h"
#include "internal/platform/sql/sql.h"
#include "internal/platform/time/time.h"
#include "internal/relay/service.h"
#include "internal/storage/sqlite_store.h"

namespace tavrin::relay::testing {

// 2023-11-14T22:13:20Z.
inline constexpr int64_t kNow = 1700000000;
// Each game gets its own token, so a test can tell which game a request was taken for; the two
// differ only in their letter.
inline constexpr std::string_view kTokenA = "relay-token-a-0123456789abcdef0123";
inline constexpr std::string_view kTokenB = "relay-token-b-0123456789abcdef0123";

// Two games of different types that differ in every field. SetUp opens its store in a temporary
// directory, not at DatabasePath.
inline Config TestConfig() {
  Config c;
  c.Listen = "127.0.0.1:8090";
  c.DatabasePath = "/unused";
  c.PlatformURL = "https://platform.invalid/";
  c.Games = {
      Game{.ID = "game-a",
           .TokenEnv = "A_TOKEN",
           .MachineID = "machine-a",
           .SecretEnv = "A_SECRET",
           .Type = "self_game",
           .ApplicationID = 7001,
           .Token = std::string(kTokenA),
           .Secret = "secret-a"},
      Game{.ID = "game-b",
           .TokenEnv = "B_TOKEN",
           .MachineID = "machine-b",
           .SecretEnv = "B_SECRET",
           .Type = "wechat_game",
           .ApplicationID = 7002,
           .Token = std::string(kTokenB),
           .Secret = "secret-b"},
  };
  return c;
}

class RelayFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X's in place, so it needs the string's own writable buffer; an
    // ASSERT failure here ends SetUp and the test body is skipped.
    std::string tmpl = (std::filesystem::temp_directory_path() / "relay-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    auto db =
        storage::Open(ctx_, (dir_ / "relay.db").string(), kStoreGameID, {.pin_event_plans = true});
    ASSERT_TRUE(db.has_value()) << db.error().message();
    service_.DB = *db;
    service_.Config = TestConfig();
    service_.Clock = &clock_;
  }
  // Closes only a store that opened; remove_all takes an error_code so a failed or missing
  // directory raises nothing.
  void TearDown() override {
    if (service_.DB) service_.DB->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Int and Text expect the query to yield a row; when it does not, they record a non-fatal
  // failure and return 0 or an empty string, since ASSERT cannot be used in a function that
  // returns a value.
  int64_t Int(std::string_view query) {
    auto row = service_.DB->QueryRow(ctx_, query);
    EXPECT_TRUE(row.has_value() && row->has_value()) << query;
    int64_t v = 0;
    if (row && *row) {
      EXPECT_TRUE((*row)->Scan(&v).has_value()) << query;
    }
    return v;
  }
  std::string Text(std::string_view query) {
    auto row = service_.DB->QueryRow(ctx_, query);
    EXPECT_TRUE(row.has_value() && row->has_value()) << query;
    std::string v;
    if (row && *row) {
      EXPECT_TRUE((*row)->Scan(&v).has_value()) << query;
    }
    return v;
  }
  void Exec(std::string_view query) {
    auto done = service_.DB->Exec(ctx_, query);
    ASSERT_TRUE(done.has_value()) << query << ": " << done.error().message();
  }

  Context ctx_;
  // Starts at kNow and moves only when a test moves it; service_.Clock points here.
  FakeClock clock_ = FakeClock::AtUnixSeconds(kNow);
  std::filesystem::path dir_;
  Service service_;
};

}  // namespace tavrin::relay::testing
