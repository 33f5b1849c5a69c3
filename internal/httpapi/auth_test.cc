/*
 * Drives the account routes end to end through a router built by New over a store fixture, with
 * fake WeChat and TapTap identity providers. AccountRoutesTest::Build makes an account service for
 * game "g1" with the platforms app, wechat and taptap, and a router whose login budget per minute
 * each test can set; Post sends a POST under /v1/games/g1. The tests cover the password session
 * lifecycle, login and code-login refusals, identity binding, token lengths, the shared limiter
 * budget and its concurrency slots, storage failure and userError's table. FakeProvider can hold
 * exchanges so that running logins keep their limiter slots.
 */
#include "internal/httpapi/auth.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/httpapi/frame_test_support.h"
#include "internal/httpapi/server.h"

namespace tavrin::httpapi {
namespace {

using testing::AnswerCode;
using testing::AnswerJSON;
using testing::GameRequest;

// Code -> subject; a refused or unknown code is ErrInvalidCode. Can hold
// every exchange until released, to keep limiter slots busy.
class FakeProvider final : public users::IdentityProvider {
 public:
  // Maps a code to the subject Exchange returns; codes never answered are refused with
  // ErrInvalidCode.
  void Answer(const std::string& code, const std::string& subject) {
    std::lock_guard lock(mu_);
    subjects_[code] = subject;
  }
  // From now on every Exchange blocks until Release, while still counting as called and held.
  void Hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  // The flag is cleared under the lock, then every waiter is woken, both held exchanges and
  // AwaitHeld.
  void Release() {
    {
      std::lock_guard lock(mu_);
      hold_ = false;
    }
    cv_.notify_all();
  }
  // Waits until `n` exchanges are being held.
  void AwaitHeld(int n) {
    // Exchange notifies after each increment of held_, so this wakes once the n-th call is inside.
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return held_ >= n; });
  }
  int calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  // The method is const, so the state it touches is mutable. calls_ counts every exchange, held or
  // not, and is checked against how many requests reached a provider.
  Result<std::string> Exchange(const Context&, std::string_view code) const override {
    std::unique_lock lock(mu_);
    ++calls_;
    ++held_;
    cv_.notify_all();
    // While hold_ is set, the exchange waits here, keeping its request's limiter slot busy.
    cv_.wait(lock, [&] { return !hold_; });
    --held_;
    if (auto it = subjects_.find(std::string(code)); it != subjects_.end()) return it->second;
    return Fail(users::ErrInvalidCode);
  }

 private:
  // The condition variable is shared by Exchange, Release and AwaitHeld.
  mutable std::mutex mu_;  // guards everything below
  mutable std::condition_variable cv_;
  std::map<std::string, std::string> subjects_;
  bool hold_ = false;
  // held_ counts the exchanges currently waiting inside Exchange.
  mutable int held_ = 0;
  mutable int calls_ = 0;
};

class AccountRoutesTest : public testing::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    // 120 logins per minute leaves room for every test that does not rebuild.
    Build(120);
  }

  // Rebuilding replaces both the service and the router, so tests such as the limiter ones start
  // with a fresh budget.
  void Build(int64_t login_per_minute) {
    users::Providers providers = {{"wechat", wechat_}, {"taptap", taptap_}};
    // Platform "app" offers all three methods, while "wechat" and "taptap" offer one each; "web"
    // is not configured, so it answers PLATFORM_DISABLED. "ab" shows up as the start of player
    // ids, and sessions last 24 hours.
    users_ = std::make_shared<const users::UserService>(users::NewAuthService(
        db_, "g1", "ab",
        {{"app", {"password", "wechat", "taptap"}}, {"wechat", {"wechat"}}, {"taptap", {"taptap"}}},
        providers, {{"wechat", "wx-app"}, {"taptap", "tap-app"}}, std::chrono::hours(24)));
    // LoginPerMinute is the only setting changed from the test configuration.
    config::Config c = testing::TestConfig();
    c.LoginPerMinute = login_per_minute;
    auto router = New("1.2.3", users_, c);
    ASSERT_TRUE(router.has_value()) << router.error().message();
    router_ = std::move(*router);
  }

  // The route is a suffix, e.g. "/auth/app/login" is sent as "/v1/games/g1/auth/app/login".
  http::Response Post(std::string_view route, std::string body) {
    http::Request r = GameRequest("POST", "/v1/games/g1" + std::string(route), std::move(body));
    return router_->Serve(r);
  }

  static std::string Password(std::string_view name, std::string_view password) {
    return R"({"loginMethod":"password","loginName":")" + std::string(name) + R"(","password":")" +
           std::string(password) + R"("})";
  }
  static std::string Token(const std::string& token) {
    return R"({"sessionToken":")" + token + R"("})";
  }
  // The session token of a successful login answer.
  static std::string TokenOf(const http::Response& w) {
    EXPECT_EQ(w.status, 200) << w.body;
    const json::Value v = AnswerJSON(w);
    const json::Value* t = v.Find("sessionToken");
    // Answers without a token give "", which then fails later checks instead of crashing.
    return t != nullptr ? t->string() : "";
  }
  static std::string PlayerOf(const http::Response& w) {
    const json::Value v = AnswerJSON(w);
    const json::Value* p = v.Find("player");
    // Answers with no player or no playerId give "".
    return p != nullptr && p->Find("playerId") != nullptr ? p->Find("playerId")->string() : "";
  }

  std::shared_ptr<FakeProvider> wechat_ = std::make_shared<FakeProvider>();
  std::shared_ptr<FakeProvider> taptap_ = std::make_shared<FakeProvider>();
  std::shared_ptr<const users::UserService> users_;
  std::unique_ptr<http::Router> router_;
};

// Register and login each issue a session. Validate returns the player without a token but with
// expiresAt, and logout ends only the token it is given.
TEST_F(AccountRoutesTest, PasswordSessionLifecycle) {
  http::Response reg = Post("/auth/app/register", Password("alice", "correct horse"));
  ASSERT_EQ(reg.status, 200) << reg.body;
  // The Session's declared key order.
  EXPECT_TRUE(reg.body.starts_with(R"({"player":{"platform":"app","playerId":"ab)")) << reg.body;
  EXPECT_NE(reg.body.find(R"("gameId":"g1"},"loginMethod":"password","sessionToken":")"),
            std::string::npos)
      << reg.body;
  const std::string first = TokenOf(reg);
  // Tokens are 64 characters, matching the length sessionAction insists on.
  EXPECT_EQ(first.size(), 64u);

  http::Response login = Post("/auth/app/login", Password("alice", "correct horse"));
  const std::string token = TokenOf(login);
  EXPECT_EQ(PlayerOf(login), PlayerOf(reg));

  http::Response valid = Post("/users/sessions/validate", Token(token));
  EXPECT_EQ(valid.status, 200);
  // A validate answer carries no new token.
  EXPECT_EQ(AnswerJSON(valid).Find("sessionToken"), nullptr);
  EXPECT_EQ(PlayerOf(valid), PlayerOf(reg));
  EXPECT_NE(AnswerJSON(valid).Find("expiresAt"), nullptr);

  http::Response out = Post("/users/sessions/logout", Token(token));
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, "{\"loggedOut\":true}\n");
  http::Response gone = Post("/users/sessions/validate", Token(token));
  EXPECT_EQ(gone.status, 401);
  EXPECT_EQ(gone.body,
            "{\"code\":\"INVALID_SESSION\",\"message\":\"Session is invalid or expired\"}\n");
  // The other session lives on.
  EXPECT_EQ(Post("/users/sessions/validate", Token(first)).status, 200);
}

// Each case is a body that the login or register route refuses, with the status and code it
// expects.
TEST_F(AccountRoutesTest, LoginRefusals) {
  ASSERT_EQ(Post("/auth/app/register", Password("bobby", "s3cret-pass")).status, 200);
  struct Case {
    std::string label;
    std::string route;
    std::string body;
    int status;
    std::string code;
  };
  // "unknown method" on the unconfigured "web" platform gets UNSUPPORTED_LOGIN_METHOD rather than
  // PLATFORM_DISABLED, so the method is judged first. Only the taptap refusal gets its own code,
  // through loginError.
  const Case cases[] = {
      {"wrong password", "/auth/app/login", Password("bobby", "nope"), 401, "INVALID_CREDENTIALS"},
      {"registration by code", "/auth/app/register", R"({"loginMethod":"wechat","code":"c"})", 401,
       "INVALID_CREDENTIALS"},
      {"platform not offered", "/auth/web/login", Password("bobby", "s3cret-pass"), 503,
       "PLATFORM_DISABLED"},
      {"unknown method", "/auth/web/login", R"({"loginMethod":"email"})", 400,
       "UNSUPPORTED_LOGIN_METHOD"},
      {"undeclared key", "/auth/app/login",
       R"({"loginMethod":"password","loginName":"bobby","password":"x","extra":1})", 400,
       "INVALID_REQUEST"},
      {"taptap code refused", "/auth/app/login", R"({"loginMethod":"taptap","code":"bad"})", 400,
       "INVALID_TAPTAP_CODE"},
      {"wechat code refused", "/auth/app/login", R"({"loginMethod":"wechat","code":"bad"})", 400,
       "INVALID_WECHAT_CODE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    http::Response w = Post(c.route, c.body);
    EXPECT_EQ(w.status, c.status) << w.body;
    EXPECT_EQ(AnswerCode(w), c.code);
  }
}

// The same WeChat subject logs in through the wechat platform and through app as two different
// players.
TEST_F(AccountRoutesTest, CodeLoginPlatformsAreSeparate) {
  wechat_->Answer("code-1", "openid-1");
  wechat_->Answer("code-2", "openid-1");
  http::Response direct = Post("/users/wechat-login", R"({"code":"code-1"})");
  ASSERT_EQ(direct.status, 200) << direct.body;
  EXPECT_EQ(AnswerJSON(direct).Find("player")->Find("platform")->string(), "wechat");
  EXPECT_EQ(TokenOf(direct).size(), 64u);

  // "code-2" is used because the provider maps it to the same subject as "code-1".
  http::Response app = Post("/auth/app/login", R"({"loginMethod":"wechat","code":"code-2"})");
  ASSERT_EQ(app.status, 200) << app.body;
  EXPECT_EQ(AnswerJSON(app).Find("player")->Find("platform")->string(), "app");
  EXPECT_NE(PlayerOf(app), PlayerOf(direct));
}

// The first four cases are refused by the handler and the last two by a provider.
TEST_F(AccountRoutesTest, CodeLoginRefusals) {
  // One byte over kMaxCodeBytes.
  const std::string long_code(513, 'c');
  struct Case {
    std::string label;
    std::string route;
    std::string body;
    int status;
    std::string code;
    std::string message;
  };
  const Case cases[] = {
      {"code too long", "/users/wechat-login", R"({"code":")" + long_code + R"("})", 400,
       "INVALID_REQUEST", "A valid platform login code is required"},
      {"trailing space", "/users/wechat-login", R"({"code":"abc "})", 400, "INVALID_REQUEST",
       "A valid platform login code is required"},
      {"empty code", "/users/taptap-login", R"({"code":""})", 400, "INVALID_REQUEST",
       "A valid platform login code is required"},
      {"undeclared key", "/users/wechat-login", R"({"code":"abc","platform":"app"})", 400,
       "INVALID_REQUEST", "Invalid JSON request"},
      {"taptap refuses", "/users/taptap-login", R"({"code":"bad"})", 400, "INVALID_TAPTAP_CODE",
       "Login code is invalid or already used"},
      {"wechat refuses", "/users/wechat-login", R"({"code":"bad"})", 400, "INVALID_WECHAT_CODE",
       "Login code is invalid or already used"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    http::Response w = Post(c.route, c.body);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, "{\"code\":\"" + c.code + "\",\"message\":\"" + c.message + "\"}\n");
  }
  // Only the two refusals reached a provider.
  EXPECT_EQ(wechat_->calls(), 1);
  // Each provider is reached once, by its own "bad" case; the length, space, empty and
  // undeclared-key cases stop in the handler.
  EXPECT_EQ(taptap_->calls(), 1);
}

// Binding WeChat adds it to the listed methods and ends the session; unbinding with a password
// proof removes it and ends the session again.
TEST_F(AccountRoutesTest, BindListUnbind) {
  const std::string token = TokenOf(Post("/auth/app/register", Password("carol", "pass-word-1")));
  http::Response list = Post("/users/identities/list", Token(token));
  EXPECT_EQ(list.body, "{\"loginMethods\":[\"password\"]}\n");

  wechat_->Answer("wx", "openid-carol");
  http::Response bound =
      Post("/users/identities/bind", R"({"sessionToken":")" + token +
                                         R"(","credential":{"loginMethod":"wechat","code":"wx"}})");
  EXPECT_EQ(bound.body, "{\"bound\":true,\"reauthenticate\":true}\n");
  // Bind answers reauthenticate, and the old token no longer validates.
  EXPECT_EQ(AnswerCode(Post("/users/sessions/validate", Token(token))), "INVALID_SESSION");

  // A fresh login is needed for the remaining calls.
  const std::string fresh = TokenOf(Post("/auth/app/login", Password("carol", "pass-word-1")));
  EXPECT_EQ(Post("/users/identities/list", Token(fresh)).body,
            "{\"loginMethods\":[\"password\",\"wechat\"]}\n");

  // A refused TapTap code on bind is answered with the general code.
  http::Response tap = Post(
      "/users/identities/bind",
      R"({"sessionToken":")" + fresh + R"(","credential":{"loginMethod":"taptap","code":"bad"}})");
  EXPECT_EQ(tap.status, 400);
  EXPECT_EQ(AnswerCode(tap), "INVALID_WECHAT_CODE");
  http::Response nested =
      Post("/users/identities/bind", R"({"sessionToken":")" + fresh +
                                         R"(","credential":{"loginMethod":"wechat","extra":"x"}})");
  // The strict credential read refuses the nested undeclared key before the service.
  EXPECT_EQ(AnswerCode(nested), "INVALID_REQUEST");

  http::Response unbound =
      Post("/users/identities/unbind", R"({"sessionToken":")" + fresh +
                                           R"(","loginMethod":"wechat","proof":)" +
                                           Password("carol", "pass-word-1") + "}");
  // Unbind's flags come in sorted key order, like bind's.
  EXPECT_EQ(unbound.body, "{\"reauthenticate\":true,\"unbound\":true}\n");
  EXPECT_EQ(AnswerCode(Post("/users/sessions/validate", Token(fresh))), "INVALID_SESSION");
}

// Only sessionAction checks length in the handler; list, bind and unbind pass the 63-character
// token on, and the service answers INVALID_SESSION.
TEST_F(AccountRoutesTest, ShortTokensAreInvalidSessions) {
  const std::string short_token(63, 'a');
  const std::string proof = R"({"loginMethod":"password","loginName":"x","password":"y"})";
  struct Case {
    std::string route;
    std::string body;
    std::string code;
  };
  // In the last case unbind gets INVALID_CREDENTIALS for method "email", so the service checks the
  // method before the token. Every case answers 401.
  const Case cases[] = {
      {"/users/sessions/validate", Token(short_token), "INVALID_SESSION"},
      {"/users/sessions/logout", Token(short_token), "INVALID_SESSION"},
      {"/users/identities/list", Token(short_token), "INVALID_SESSION"},
      {"/users/identities/bind",
       R"({"sessionToken":")" + short_token + R"(","credential":)" + proof + "}",
       "INVALID_SESSION"},
      {"/users/identities/unbind",
       R"({"sessionToken":")" + short_token + R"(","loginMethod":"password","proof":)" + proof +
           "}",
       "INVALID_SESSION"},
      {"/users/identities/unbind",
       R"({"sessionToken":")" + short_token + R"(","loginMethod":"email","proof":)" + proof + "}",
       "INVALID_CREDENTIALS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route + " " + c.code);
    http::Response w = Post(c.route, c.body);
    EXPECT_EQ(w.status, 401);
    EXPECT_EQ(AnswerCode(w), c.code);
  }
  // Logging out a token never issued is not a failure.
  EXPECT_EQ(Post("/users/sessions/logout", Token(std::string(64, 'f'))).body,
            "{\"loggedOut\":true}\n");
}

TEST_F(AccountRoutesTest, LimiterBudgetIsSharedAndSessionsAreNotLimited) {
  // A budget of two. The list call spends one through limitAuthentication, and the bad code spends
  // the other because codeLogin takes its slot before reading the body.
  Build(2);
  const std::string unknown = Token(std::string(64, 'e'));
  EXPECT_EQ(AnswerCode(Post("/users/identities/list", unknown)), "INVALID_SESSION");
  EXPECT_EQ(AnswerCode(Post("/users/wechat-login", R"({"code":"ab "})")), "INVALID_REQUEST");

  // The third authentication request is refused by the shared budget.
  http::Response refused = Post("/auth/app/login", Password("dave", "whatever"));
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.headers.Get("Retry-After"), "60");
  EXPECT_EQ(refused.body,
            "{\"code\":\"AUTH_LIMIT\",\"message\":\"Authentication rate or concurrency limit "
            "exceeded\"}\n");
  wechat_->Answer("wx", "openid");
  http::Response code = Post("/users/wechat-login", R"({"code":"wx"})");
  EXPECT_EQ(code.status, 429);
  EXPECT_EQ(code.headers.Get("Retry-After"), "60");
  EXPECT_EQ(
      code.body,
      "{\"code\":\"LOGIN_LIMIT\",\"message\":\"Login rate or concurrency limit exceeded\"}\n");
  // The code route is refused by the same spent budget, under its own LOGIN_LIMIT code.
  EXPECT_EQ(wechat_->calls(), 0);  // refused before the provider

  // validate and logout keep answering after the budget is gone, because sessionAction takes no
  // slot.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(AnswerCode(Post("/users/sessions/validate", unknown)), "INVALID_SESSION");
    EXPECT_EQ(Post("/users/sessions/logout", unknown).status, 200);
  }
}

TEST_F(AccountRoutesTest, UnsetBudgetIs120) {
  // Zero gives the default budget: 120 calls pass and the 121st is refused.
  Build(0);
  const std::string unknown = Token(std::string(64, 'e'));
  for (int i = 0; i < 120; ++i) {
    ASSERT_EQ(Post("/users/identities/list", unknown).status, 401) << i;
  }
  EXPECT_EQ(Post("/users/identities/list", unknown).status, 429);
}

TEST_F(AccountRoutesTest, FourRunningLoginsFillTheSlots) {
  wechat_->Answer("wx", "openid-busy");
  // The four logins below block inside Exchange while holding their slots.
  wechat_->Hold();
  std::vector<std::future<http::Response>> running;
  for (int i = 0; i < 4; ++i) {
    running.push_back(std::async(
        std::launch::async, [this] { return Post("/users/wechat-login", R"({"code":"wx"})"); }));
  }
  // Waits until all four are inside the provider, so their slots are certainly taken.
  wechat_->AwaitHeld(4);
  http::Response fifth = Post("/users/identities/list", Token(std::string(64, 'e')));
  // Five requests stay within 120 per minute, so the refusal comes from the four busy slots.
  EXPECT_EQ(fifth.status, 429);
  EXPECT_EQ(AnswerCode(fifth), "AUTH_LIMIT");
  // Session routes take no slot.
  EXPECT_EQ(AnswerCode(Post("/users/sessions/validate", Token(std::string(64, 'e')))),
            "INVALID_SESSION");
  wechat_->Release();
  // Released, each held login completes with the subject "wx" maps to.
  for (auto& f : running) EXPECT_EQ(f.get().status, 200);
  // Slots come back once the handlers end.
  EXPECT_EQ(AnswerCode(Post("/users/identities/list", Token(std::string(64, 'e')))),
            "INVALID_SESSION");
}

TEST_F(AccountRoutesTest, StoreFailureIsStorageUnavailable) {
  // With the store closed, the service error matches no table row.
  db_->Close();
  http::Response w = Post("/auth/app/login", Password("erin", "password-1"));
  EXPECT_EQ(w.status, 503);
  EXPECT_EQ(w.body,
            "{\"code\":\"STORAGE_UNAVAILABLE\",\"message\":\"User storage is temporarily "
            "unavailable\"}\n");
}

TEST(UserError, KindsThroughWrapping) {
  struct Case {
    const ErrorKind* kind;
    int status;
    std::string code;
    std::string message;
  };
  const Case cases[] = {
      {&users::ErrInvalidCode, 400, "INVALID_WECHAT_CODE", "Login code is invalid or already used"},
      {&users::ErrUnsupportedMethod, 400, "UNSUPPORTED_LOGIN_METHOD",
       "Only password, wechat and taptap are supported"},
      {&users::ErrMethodDisabled, 503, "LOGIN_METHOD_DISABLED",
       "Login method is not configured for this platform"},
      {&users::ErrInvalidCredentials, 401, "INVALID_CREDENTIALS", "Invalid login credentials"},
      {&users::ErrIdentityConflict, 409, "IDENTITY_CONFLICT",
       "Login identity conflict or last available method"},
      {&users::ErrRateLimited, 429, "AUTH_LIMIT", "Authentication rate exceeded"},
      {&users::ErrBusy, 503, "AUTH_BUSY", "Authentication is busy"},
      {&users::ErrPlatformDisabled, 503, "PLATFORM_DISABLED", "Login platform is not configured"},
      {&users::ErrTapTapUnavailable, 502, "TAPTAP_UNAVAILABLE",
       "TapTap login is temporarily unavailable"},
      {&users::ErrWechatUnavailable, 502, "WECHAT_UNAVAILABLE",
       "WeChat login is temporarily unavailable"},
      {&users::ErrInvalidSession, 401, "INVALID_SESSION", "Session is invalid or expired"},
      {&kUnknownError, 503, "STORAGE_UNAVAILABLE", "User storage is temporarily unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    http::Response w;
    // Two layers of wrapping around each kind still select its row.
    userError(w, Error::Wrap("authenticate", Error::Wrap("step", Error(*c.kind))));
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, "{\"code\":\"" + c.code + "\",\"message\":\"" + c.message + "\"}\n");
    // Only the 429 row carries Retry-After.
    EXPECT_EQ(w.headers.Get("Retry-After"),
              c.status == 429 ? std::optional<std::string_view>("60") : std::nullopt);
  }
}

TEST(UserError, FirstRowWins) {
  // A refused code that surfaced as bad credentials is still a refused code.
  http::Response w;
  // The outer kind is ErrInvalidCredentials and its cause is ErrInvalidCode. ErrInvalidCode's row
  // comes first, so it wins.
  userError(w,
            Error::WithCause(users::ErrInvalidCredentials, "login", Error(users::ErrInvalidCode)));
  EXPECT_EQ(AnswerCode(w), "INVALID_WECHAT_CODE");
}

}  // namespace
}  // namespace tavrin::httpapi
