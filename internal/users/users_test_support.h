// Test support for the account package: a fresh game store of either
// backend, a scripted code-login provider and a service fixture with an
// injected clock. Test-only code.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/platform/context/context.h"
#include "internal/platform/sql/sql.h"
#include "internal/platform/time/time.h"
#include "internal/storage/test_support.h"
#include "internal/users/service.h"

namespace tavrin::users {

// code -> subject or error; an unknown code is refused as ErrInvalidCode.
class FakeProvider final : public IdentityProvider {
 public:
  void Answer(const std::string& code, const std::string& subject) {
    std::lock_guard lock(mu_);
    subjects_[code] = subject;
  }
  // A refusal wins over an answer for the same code, because Exchange checks errors first.
  void Refuse(const std::string& code, const ErrorKind& kind) {
    std::lock_guard lock(mu_);
    errors_[code] = &kind;
  }
  // Runs inside every Exchange, before the answer (on the caller's thread).
  void OnExchange(std::function<void()> hook) {
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
  }
  int calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  // The hook is copied out and run without the lock, so a blocking hook such as the latch in the
  // concurrency case doesn't stall other threads' exchanges. calls counts every exchange, refused
  // ones included.
  Result<std::string> Exchange(const Context&, std::string_view code) const override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      ++calls_;
      hook = hook_;
    }
    if (hook) hook();
    std::lock_guard lock(mu_);
    std::string key(code);
    if (auto it = errors_.find(key); it != errors_.end()) return Fail(*it->second);
    if (auto it = subjects_.find(key); it != subjects_.end()) return it->second;
    return Fail(ErrInvalidCode);
  }

 private:
  mutable std::mutex mu_;  // guards everything below
  std::map<std::string, std::string> subjects_;
  std::map<std::string, const ErrorKind*> errors_;
  std::function<void()> hook_;
  // Mutable so that the const Exchange can count.
  mutable int calls_ = 0;
};

inline Credential PasswordCredential(std::string name, std::string password) {
  Credential c;
  c.LoginMethod = "password";
  c.LoginName = std::move(name);
  c.Password = std::move(password);
  return c;
}

// LoginName and Password stay empty; cases set extra fields afterwards to build mixed credentials.
inline Credential CodeCredential(std::string method, std::string code) {
  Credential c;
  c.LoginMethod = std::move(method);
  c.Code = std::move(code);
  return c;
}

// 2023-11-14T22:13:20.123456789Z.
inline constexpr std::chrono::nanoseconds kStart{1700000000123456789};
// The session lifetime given to every service the fixture builds.
inline constexpr std::chrono::nanoseconds kTTL = std::chrono::hours(2);

// Runs on both backends (test names end in /SQLite and /PostgreSQL).
class AccountsTest : public ::testing::TestWithParam<storage::testing::Backend> {
 protected:
  // Each case gets a fresh store for its backend, bound to game g1.
  void SetUp() override {
    TAVRIN_OPEN_FRESH_STORE(store_, GetParam(), "g1");
    db_ = store_->db();
  }

  static MethodMap DefaultPlatforms() {
    return {{"app", {"password", "wechat", "taptap"}},
            {"wechat", {"wechat", "password"}},
            {"taptap", {"taptap"}}};
  }
  Providers DefaultProviders() const { return {{"wechat", wechat_}, {"taptap", taptap_}}; }

  // Every service is bound to g1 and the fixture clock, with issuers wx-app for wechat and tap-app
  // for taptap.
  UserService Make(MethodMap platforms, Providers providers, PlayerIDGenerator generate = {},
                   std::string prefix = "ab") {
    Seams seams;
    seams.now = [this] { return clock_.NowTime(); };
    seams.generate = std::move(generate);
    return NewAuthService(db_, "g1", std::move(prefix), platforms, providers,
                          {{"wechat", "wx-app"}, {"taptap", "tap-app"}}, kTTL, std::move(seams));
  }
  UserService Make() { return Make(DefaultPlatforms(), DefaultProviders()); }

  // The where text is pasted in as raw SQL. When the query or scan fails, a failure is recorded
  // and -1 is returned.
  int64_t Count(std::string_view table, std::string_view where = "") {
    std::string q = "SELECT COUNT(*) FROM " + std::string(table);
    if (!where.empty()) q += " WHERE " + std::string(where);
    auto row = db_->QueryRow(ctx_, q);
    EXPECT_TRUE(row.has_value() && row->has_value());
    int64_t n = -1;
    if (row && *row) {
      EXPECT_TRUE((*row)->Scan(&n).has_value());
    }
    return n;
  }

  // Text of a single value of the first row.
  std::string Text(std::string_view query) {
    auto row = db_->QueryRow(ctx_, query);
    EXPECT_TRUE(row.has_value() && row->has_value()) << query;
    std::string v;
    if (row && *row) {
      EXPECT_TRUE((*row)->Scan(&v).has_value());
    }
    return v;
  }

  Context ctx_;
  std::unique_ptr<storage::testing::FreshStore> store_;
  std::shared_ptr<sql::DB> db_;
  // kStart is converted to system_clock ticks, so every case begins at the same instant.
  FakeClock clock_{std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(kStart))};
  std::shared_ptr<FakeProvider> wechat_ = std::make_shared<FakeProvider>();
  std::shared_ptr<FakeProvider> taptap_ = std::make_shared<FakeProvider>();
};

}  // namespace tavrin::users
