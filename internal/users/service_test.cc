/*
 * Exercises the account service against a fresh store on each backend: record JSON writing and
 * reading, the order in which requests are refused, password registration and login, the per-name
 * attempt window, code logins through scripted providers, session issue and purge, and player-id
 * generation. Each AccountsTest case builds a service with the fixture's Make, drives it through
 * Authenticate, RegisterPassword, LoginPlatform, Validate or Logout, and then checks the error
 * kind or counts rows with Count and Text. The fixture clock starts at kStart and moves only when
 * a case advances or sets it, so stored millisecond times such as 1700000000123 follow directly
 * from it.
 */
#include "internal/users/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>

#include "internal/platform/thread/thread.h"
#include "internal/users/password.h"
#include "internal/users/users_test_support.h"

namespace tavrin::users {
namespace {

using std::chrono::milliseconds;

// Runs the callback on a fresh json::Writer and returns the finished text. A failed Finish is
// recorded as a test failure and yields an empty string, so the caller's EXPECT_EQ fails too
// instead of reading a missing value.
std::string Written(const std::function<void(json::Writer&)>& write) {
  json::Writer w;
  write(w);
  auto out = std::move(w).Finish();
  EXPECT_TRUE(out.has_value());
  return out.value_or("");
}

// True only for exactly 64 lowercase hex digits, the shape every issued session token is checked
// against here; uppercase letters fail.
bool IsHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// ---- Records ----

TEST(RecordsTest, SessionWithAndWithoutToken) {
  Session s;
  s.Player = Player{"app", "ab61215004217", "g1"};
  s.LoginMethod = "password";
  s.SessionToken = "tok";
  // A nanosecond expiry is written with its full fraction: 1700007200123456789 ns prints as
  // .123456789.
  s.ExpiresAt = Time::FromUnixNanos(1700007200123456789);
  EXPECT_EQ(Written([&](json::Writer& w) { WriteSession(w, s); }),
            R"({"player":{"platform":"app","playerId":"ab61215004217","gameId":"g1"},)"
            R"("loginMethod":"password","sessionToken":"tok",)"
            R"("expiresAt":"2023-11-15T00:13:20.123456789Z"})");
  // With the token cleared, the sessionToken key is left out entirely rather than written empty.
  s.SessionToken.clear();
  // A whole-second time prints with no fractional part at all, as the second expected text shows.
  s.ExpiresAt = Time::FromUnixMilli(1700007200000);
  EXPECT_EQ(Written([&](json::Writer& w) { WriteSession(w, s); }),
            R"({"player":{"platform":"app","playerId":"ab61215004217","gameId":"g1"},)"
            R"("loginMethod":"password","expiresAt":"2023-11-15T00:13:20Z"})");
}

TEST(RecordsTest, CredentialLeavesOutEmptyFields) {
  EXPECT_EQ(Written([](json::Writer& w) { WriteCredential(w, CodeCredential("wechat", "c<1")); }),
            R"({"loginMethod":"wechat","code":"c\u003c1"})");
  EXPECT_EQ(Written([](json::Writer& w) {
              WriteCredential(w, PasswordCredential("Player_One", "secret12"));
            }),
            R"({"loginMethod":"password","loginName":"Player_One","password":"secret12"})");
}

TEST(RecordsTest, ReadCredentialStrictAndLenient) {
  // Under default options the upper-case key LOGINMETHOD still fills LoginMethod, the null
  // password leaves Password empty and the extra key x is accepted.
  auto v = json::Parse(R"({"LOGINMETHOD":"password","loginName":"n","password":null,"x":1})");
  ASSERT_TRUE(v.has_value());
  Credential c;
  ASSERT_TRUE(ReadCredential(*v, &c).has_value());
  EXPECT_EQ(c.LoginMethod, "password");
  EXPECT_EQ(c.LoginName, "n");
  EXPECT_EQ(c.Password, "");

  Credential strict;
  json::DecodeOptions opts;
  opts.disallow_unknown_fields = true;
  // The same document is refused once unknown fields are disallowed, with an error of kind
  // json::kTypeError.
  auto st = ReadCredential(*v, &strict, opts);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(json::kTypeError));

  // A number where code expects a string fails even under default options.
  auto wrong = json::Parse(R"({"code":5})");
  Credential c2;
  EXPECT_FALSE(ReadCredential(*wrong, &c2).has_value());
}

TEST(RecordsTest, ErrorKindsKeepTheirTextsAndSurviveWrapping) {
  struct Case {
    const ErrorKind* kind;
    const char* text;
  };
  const Case cases[] = {
      {&ErrUnsupportedMethod, "unsupported login method"},
      {&ErrMethodDisabled, "login method is not enabled"},
      {&ErrInvalidCredentials, "invalid login credentials"},
      {&ErrIdentityConflict, "login identity conflict"},
      {&ErrRateLimited, "authentication rate limited"},
      {&ErrBusy, "authentication busy"},
      {&ErrTapTapUnavailable, "TapTap service unavailable"},
      {&ErrPlatformDisabled, "login platform is not enabled"},
      {&ErrInvalidCode, "invalid login code"},
      {&ErrWechatUnavailable, "WeChat service unavailable"},
      {&ErrInvalidSession, "invalid or expired session"},
  };
  // Each kind must keep its message text, still match after Error::Wrap adds context, and match no
  // other kind in the table, so wrapping never changes which kind an error reports.
  for (const auto& c : cases) {
    Error e(*c.kind);
    EXPECT_EQ(e.message(), c.text);
    Error wrapped = Error::Wrap("account", e);
    EXPECT_TRUE(wrapped.Is(*c.kind)) << c.text;
    for (const auto& other : cases) {
      if (other.kind != c.kind) {
        EXPECT_FALSE(wrapped.Is(*other.kind)) << c.text;
      }
    }
  }
}

// ---- Methods ----

TEST_P(AccountsTest, MethodsListUsableMethodsSorted) {
  MethodMap platforms = {{"app", {"wechat", "password"}},
                         {"wechat", {"wechat"}},
                         {"taptap", {"sms"}},
                         {"web", {"password"}}};
  // With only a wechat provider the output is sorted by name. Platforms taptap and web don't
  // appear at all, while wechat keeps an empty list when its one method has no provider.
  auto with = Make(platforms, {{"wechat", wechat_}});
  EXPECT_EQ(Written([&](json::Writer& w) { WriteMethods(w, with.Methods()); }),
            R"({"app":["password","wechat"],"wechat":["wechat"]})");
  auto without = Make(platforms, {});
  EXPECT_EQ(Written([&](json::Writer& w) { WriteMethods(w, without.Methods()); }),
            R"({"app":["password"],"wechat":[]})");
}

// ---- Order of checks ----

TEST_P(AccountsTest, RefusalsComeInOrderAndTouchNothing) {
  // "taptap" is listed for the platform taptap but has no provider here.
  MethodMap platforms = {{"app", {"password", "wechat"}},
                         {"wechat", {"wechat"}},
                         {"taptap", {"taptap"}},
                         {"odd", {"sms"}}};
  // Only wechat has a provider, so the taptap method is listed for platform taptap but unusable.
  auto svc = Make(platforms, {{"wechat", wechat_}});
  struct Case {
    const char* name;
    const char* platform;
    Credential credential;
    const ErrorKind* want;
  };
  auto code = [](std::string method, std::string c) { return CodeCredential(method, c); };
  Credential with_code = PasswordCredential("player_one", "password1");
  with_code.Code = "x";
  // U+FFFD marks where a reader replaced bad bytes. With PasswordFolded set, the password is
  // refused even though the text itself is valid UTF-8.
  Credential folded = PasswordCredential("player_one", "p\uFFFDssw\uFFFDrd");
  folded.PasswordFolded = true;
  Credential code_and_name = code("wechat", "c1");
  code_and_name.LoginName = "player_one";
  // Each case passes the checks before the one it trips, so the table also pins the order: method
  // name, then platform, then listing and provider, then the shape of the password, name or code
  // fields.
  const Case cases[] = {
      {"unknown method before unknown platform", "nowhere", code("sms", "c1"),
       &ErrUnsupportedMethod},
      {"unknown platform", "nowhere", code("wechat", "c1"), &ErrPlatformDisabled},
      {"platform without a known method", "odd", code("wechat", "c1"), &ErrPlatformDisabled},
      {"method not listed", "wechat", PasswordCredential("player_one", "password1"),
       &ErrMethodDisabled},
      {"method without provider", "taptap", code("taptap", "c1"), &ErrMethodDisabled},
      {"password of 7 bytes", "app", PasswordCredential("player_one", "1234567"),
       &ErrInvalidCredentials},
      {"password of 129 bytes", "app", PasswordCredential("player_one", std::string(129, 'p')),
       &ErrInvalidCredentials},
      {"password with a code", "app", with_code, &ErrInvalidCredentials},
      {"password not UTF-8", "app", PasswordCredential("player_one", "p\xe4ssw\xf6rd"),
       &ErrInvalidCredentials},
      {"password with a NUL", "app", PasswordCredential("player_one", std::string("pass\0word", 9)),
       &ErrInvalidCredentials},
      {"password the reader folded", "app", folded, &ErrInvalidCredentials},
      {"name of 3", "app", PasswordCredential("abc", "password1"), &ErrInvalidCredentials},
      {"name of 33", "app", PasswordCredential(std::string(33, 'a'), "password1"),
       &ErrInvalidCredentials},
      {"name with a dash", "app", PasswordCredential("player-one", "password1"),
       &ErrInvalidCredentials},
      {"empty code", "wechat", code("wechat", ""), &ErrInvalidCode},
      {"code of 513", "wechat", code("wechat", std::string(513, 'c')), &ErrInvalidCode},
      {"code with trailing space", "wechat", code("wechat", "c1 "), &ErrInvalidCode},
      {"code with trailing line feed", "wechat", code("wechat", "c1\n"), &ErrInvalidCode},
      {"code with leading ideographic space", "wechat",
       code("wechat",
            "\xe3\x80\x80"
            "c1"),
       &ErrInvalidCode},
      {"code with a login name", "wechat", code_and_name, &ErrInvalidCode},
  };
  for (const auto& c : cases) {
    auto r = svc.Authenticate(ctx_, "g1", c.platform, c.credential);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(r.error().Is(*c.want)) << c.name << ": " << r.error().message();
  }
  // None of these refusals reached the provider, wrote an attempt bucket or created a player, so
  // shape checks run before counting and before any exchange.
  EXPECT_EQ(wechat_->calls(), 0);
  EXPECT_EQ(Count("auth_buckets"), 0);
  EXPECT_EQ(Count("players"), 0);
}

TEST_P(AccountsTest, WrongGameOrWrongMethodForRegistration) {
  auto svc = Make();
  wechat_->Answer("c1", "openid-1");
  // The service was made for g1, so a password login for g2 fails, and its kind is ErrInvalidCode.
  auto a = svc.Authenticate(ctx_, "g2", "app", PasswordCredential("player_one", "password1"));
  ASSERT_FALSE(a.has_value());
  EXPECT_TRUE(a.error().Is(ErrInvalidCode));
  auto b = svc.LoginPlatform(ctx_, "g2", "wechat", "c1");
  ASSERT_FALSE(b.has_value());
  EXPECT_TRUE(b.error().Is(ErrInvalidCode));
  // A registration for the wrong game fails as ErrInvalidCredentials instead.
  auto c = svc.RegisterPassword(ctx_, "g2", "app", PasswordCredential("player_one", "password1"));
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error().Is(ErrInvalidCredentials));
  // RegisterPassword accepts only password credentials; this code credential is refused without
  // calling the provider.
  auto d = svc.RegisterPassword(ctx_, "g1", "wechat", CodeCredential("wechat", "c1"));
  ASSERT_FALSE(d.has_value());
  EXPECT_TRUE(d.error().Is(ErrInvalidCredentials));
  EXPECT_EQ(wechat_->calls(), 0);
  EXPECT_EQ(Count("auth_buckets"), 0);
}

// ---- Passwords ----

TEST_P(AccountsTest, RegisterThenLoginAnyLetterCase) {
  auto svc = Make();
  auto reg = svc.RegisterPassword(ctx_, "g1", "app", PasswordCredential("Player_One", "password"));
  ASSERT_TRUE(reg.has_value()) << reg.error().message();
  EXPECT_EQ(reg->Player.Platform, "app");
  EXPECT_EQ(reg->Player.GameID, "g1");
  EXPECT_EQ(reg->LoginMethod, "password");
  EXPECT_TRUE(IsHex64(reg->SessionToken));

  // The login name is stored lowercased, which is why player_ONE below reaches the account
  // registered as Player_One.
  EXPECT_EQ(Text("SELECT login_name FROM password_accounts"), "player_one");
  EXPECT_EQ(Text("SELECT issuer FROM login_identities"), "local-password");
  // The identity row keeps only a hash as its subject, never the name itself.
  EXPECT_EQ(Text("SELECT subject_hash FROM login_identities"),
            "114021493b710ade0ae11a8db80e75341a2bad5782c51ccbd1f87011c11d32f2");
  EXPECT_EQ(Text("SELECT platform FROM players"), "app");

  auto login = svc.Authenticate(ctx_, "g1", "app", PasswordCredential("player_ONE", "password"));
  ASSERT_TRUE(login.has_value()) << login.error().message();
  EXPECT_EQ(login->Player.PlayerID, reg->Player.PlayerID);
  // Every login issues a new token rather than reusing an earlier one.
  EXPECT_NE(login->SessionToken, reg->SessionToken);
  // Earlier sessions stay valid.
  EXPECT_TRUE(svc.Validate(ctx_, "g1", reg->SessionToken).has_value());

  // A wrong password and an unknown name both give ErrInvalidCredentials, so a caller can't tell
  // which of the two failed.
  auto wrong = svc.Authenticate(ctx_, "g1", "app", PasswordCredential("player_one", "passwore"));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_TRUE(wrong.error().Is(ErrInvalidCredentials));
  auto missing = svc.Authenticate(ctx_, "g1", "app", PasswordCredential("nobody", "password"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(ErrInvalidCredentials));
  // Refused logins write no session.
  EXPECT_EQ(Count("sessions"), 2);
}

TEST_P(AccountsTest, PasswordLengthBoundsAndDuplicateNames) {
  auto svc = Make();
  // Passwords of 8 and 128 bytes are accepted; 7 and 129 were refused in the refusal-order case.
  ASSERT_TRUE(
      svc.RegisterPassword(ctx_, "g1", "app", PasswordCredential("eight", "12345678")).has_value());
  ASSERT_TRUE(
      svc.RegisterPassword(ctx_, "g1", "app", PasswordCredential("long_one", std::string(128, 'p')))
          .has_value());
  EXPECT_TRUE(
      svc.Authenticate(ctx_, "g1", "app", PasswordCredential("long_one", std::string(128, 'p')))
          .has_value());

  // Duplicate detection ignores letter case: EIGHT collides with eight on the same platform.
  auto dup = svc.RegisterPassword(ctx_, "g1", "app", PasswordCredential("EIGHT", "other-password"));
  ASSERT_FALSE(dup.has_value());
  EXPECT_TRUE(dup.error().Is(ErrIdentityConflict));
  // The same name on another platform is another account.
  auto other = svc.RegisterPassword(ctx_, "g1", "wechat", PasswordCredential("eight", "87654321"));
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->Player.Platform, "wechat");
  // Three players and three accounts: eight and long_one on app, and eight on wechat.
  EXPECT_EQ(Count("players"), 3);
  EXPECT_EQ(Count("password_accounts"), 3);
}

// Without a registration every attempt fails on credentials. Thirty attempts one second apart stay
// inside one window, and the 31st is refused as ErrRateLimited.
TEST_P(AccountsTest, AttemptWindowBoundaryPerName) {
  auto svc = Make();
  auto attempt = [&](std::string_view platform) {
    return svc.Authenticate(ctx_, "g1", platform, PasswordCredential("Player_One", "password1"));
  };
  for (int i = 1; i <= 30; ++i) {
    auto r = attempt("app");
    ASSERT_FALSE(r.has_value());
    ASSERT_TRUE(r.error().Is(ErrInvalidCredentials)) << "attempt " << i;
    clock_.Advance(milliseconds(1000));
  }
  auto r31 = attempt("app");
  ASSERT_FALSE(r31.has_value());
  EXPECT_TRUE(r31.error().Is(ErrRateLimited));

  // The bucket of game, platform, method and name.
  const char* bucket = "9b160fb688890af5a61ddb6513f4e9b9d402aa97991b93643e4577339e4b21c1";
  // kStart in milliseconds: 1700000000123456789 / 1000000 = 1700000000123, the window start that
  // the first attempt stored.
  const int64_t start = kStart.count() / 1000000;
  // The refused 31st attempt is still counted: attempts reaches 31 while window_at stays at the
  // first attempt.
  EXPECT_EQ(Count("auth_buckets", "bucket='" + std::string(bucket) +
                                      "' AND attempts=31 AND "
                                      "window_at=" +
                                      std::to_string(start)),
            1);

  // Another platform counts apart.
  auto elsewhere = attempt("wechat");
  ASSERT_FALSE(elsewhere.has_value());
  EXPECT_TRUE(elsewhere.error().Is(ErrInvalidCredentials));

  // 900000 ms after the window's first attempt is still inside it.
  clock_.Set(std::chrono::system_clock::time_point(milliseconds(start + 900000)));
  auto edge = attempt("app");
  ASSERT_FALSE(edge.has_value());
  EXPECT_TRUE(edge.error().Is(ErrRateLimited));

  // One millisecond past the 900000 ms window, the bucket restarts with window_at = start + 900001
  // and attempts = 1, so the password is judged again.
  clock_.Set(std::chrono::system_clock::time_point(milliseconds(start + 900001)));
  auto fresh = attempt("app");
  ASSERT_FALSE(fresh.has_value());
  EXPECT_TRUE(fresh.error().Is(ErrInvalidCredentials));
  EXPECT_EQ(Count("auth_buckets", "bucket='" + std::string(bucket) +
                                      "' AND attempts=1 AND "
                                      "window_at=" +
                                      std::to_string(start + 900001)),
            1);
}

TEST_P(AccountsTest, BusyWhenBothSlotsAreHeldAfterCounting) {
  auto svc = Make();
  ASSERT_TRUE(svc.RegisterPassword(ctx_, "g1", "app", PasswordCredential("player_one", "password1"))
                  .has_value());
  {
    // Holding both password slots makes both the login and the registration below fail as ErrBusy.
    // The slots are released when a and b leave this block.
    auto a = TryPasswordSlot();
    auto b = TryPasswordSlot();
    ASSERT_TRUE(a && b);
    auto login = svc.Authenticate(ctx_, "g1", "app", PasswordCredential("player_one", "password1"));
    ASSERT_FALSE(login.has_value());
    EXPECT_TRUE(login.error().Is(ErrBusy));
    auto reg =
        svc.RegisterPassword(ctx_, "g1", "app", PasswordCredential("player_two", "password1"));
    ASSERT_FALSE(reg.has_value());
    EXPECT_TRUE(reg.error().Is(ErrBusy));
  }
  // Registration, the busy login and the busy registration were all counted.
  EXPECT_EQ(Count("auth_buckets", "attempts=2"), 1);
  // One bucket holds player_one's registration and busy login (2), the other player_two's busy
  // registration (1), and the busy registration created no player.
  EXPECT_EQ(Count("auth_buckets", "attempts=1"), 1);
  EXPECT_EQ(Count("players"), 1);
  // Once the slots are free the same login succeeds, so a busy refusal leaves the account
  // untouched.
  EXPECT_TRUE(svc.Authenticate(ctx_, "g1", "app", PasswordCredential("player_one", "password1"))
                  .has_value());
}

// ---- Code logins ----

TEST_P(AccountsTest, CodeLoginCreatesOnFirstUseThenFindsThePlayer) {
  auto svc = Make();
  wechat_->Answer("c1", "openid-1");
  // Both codes map to the same openid, so the second login finds the player that the first one
  // created.
  wechat_->Answer("c2", "openid-1");
  auto first = svc.LoginPlatform(ctx_, "g1", "wechat", "c1");
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->Player.Platform, "wechat");
  EXPECT_EQ(first->LoginMethod, "wechat");
  EXPECT_EQ(Text("SELECT issuer FROM login_identities"), "wx-app");
  // The issuer for wechat comes from the issuer map that Make passes in, not from the method name.
  EXPECT_EQ(Text("SELECT subject_hash FROM login_identities"),
            "f3b283a88883b0a24f931a210b7368471bc7427d27eb43f7904a58380aa0097d");

  auto again = svc.LoginPlatform(ctx_, "g1", "wechat", "c2");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->Player.PlayerID, first->Player.PlayerID);
  EXPECT_NE(again->SessionToken, first->SessionToken);

  // The same openid on the platform app is another identity and player.
  auto on_app = svc.Authenticate(ctx_, "g1", "app", CodeCredential("wechat", "c1"));
  ASSERT_TRUE(on_app.has_value());
  EXPECT_EQ(on_app->Player.Platform, "app");
  EXPECT_NE(on_app->Player.PlayerID, first->Player.PlayerID);
  EXPECT_EQ(Count("players"), 2);
  // No openid is stored.
  EXPECT_EQ(Count("login_identities", "subject_hash='openid-1' OR issuer='openid-1'"), 0);
}

TEST_P(AccountsTest, IssuerFallsBackToTheMethodName) {
  Seams seams;
  seams.now = [this] { return clock_.NowTime(); };
  // The issuer configured for taptap is empty, so the stored issuer falls back to the method name.
  auto svc = NewAuthService(db_, "g1", "ab", {{"taptap", {"taptap"}}}, {{"taptap", taptap_}},
                            {{"taptap", ""}}, kTTL, seams);
  taptap_->Answer("t1", "tap-openid");
  ASSERT_TRUE(svc.LoginPlatform(ctx_, "g1", "taptap", "t1").has_value());
  EXPECT_EQ(Text("SELECT issuer FROM login_identities"), "taptap");
}

TEST_P(AccountsTest, CodeAndSubjectLimits) {
  auto svc = Make();
  wechat_->Answer(std::string(512, 'c'), "openid-1");
  wechat_->Answer("long", std::string(257, 'o'));
  wechat_->Answer("edge", std::string(256, 'o'));
  wechat_->Answer("empty", "");
  wechat_->Refuse("down", ErrWechatUnavailable);
  taptap_->Refuse("down", ErrTapTapUnavailable);

  // A 512-byte code is accepted, and so is a 256-byte subject from the provider.
  EXPECT_TRUE(svc.LoginPlatform(ctx_, "g1", "wechat", std::string(512, 'c')).has_value());
  EXPECT_TRUE(svc.LoginPlatform(ctx_, "g1", "wechat", "edge").has_value());
  struct Case {
    const char* method;
    const char* code;
    const ErrorKind* want;
  };
  // The provider's 257-byte and empty subjects and its unknown code all become ErrInvalidCode. The
  // provider's own unavailable kinds pass through unchanged.
  const Case cases[] = {
      {"wechat", "long", &ErrInvalidCode},       {"wechat", "empty", &ErrInvalidCode},
      {"wechat", "unknown", &ErrInvalidCode},    {"wechat", "down", &ErrWechatUnavailable},
      {"taptap", "down", &ErrTapTapUnavailable},
  };
  for (const auto& c : cases) {
    auto r = svc.LoginPlatform(ctx_, "g1", c.method, c.code);
    ASSERT_FALSE(r.has_value()) << c.code;
    EXPECT_TRUE(r.error().Is(*c.want)) << c.code;
  }
  // Provider failures create and count nothing.
  EXPECT_EQ(Count("players"), 2);
  // Not even the two successful code logins wrote an attempt bucket; only password attempts are
  // counted.
  EXPECT_EQ(Count("auth_buckets"), 0);
}

// ---- Sessions from logins ----

TEST_P(AccountsTest, SessionTokenExpiryAndStoredForm) {
  auto svc = Make();
  wechat_->Answer("c1", "openid-1");
  auto s = svc.LoginPlatform(ctx_, "g1", "wechat", "c1");
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(IsHex64(s->SessionToken));
  // Expiry is kStart plus the two-hour kTTL, kept to the nanosecond in the session a login
  // returns.
  EXPECT_EQ(s->ExpiresAt.RFC3339(), "2023-11-15T00:13:20.123456789Z");
  // Stored times are in milliseconds: created 1700000000123, plus 7200000 gives expires
  // 1700007200123. The token is kept only as its hash.
  EXPECT_EQ(
      Count("sessions", "token_hash='" + hashToken(s->SessionToken) +
                            "' AND expires_at=1700007200123 AND created_at=1700000000123 "
                            "AND login_method='wechat' AND game_id='g1' AND revoked_at IS NULL"),
      1);
  EXPECT_EQ(Count("sessions", "token_hash='" + s->SessionToken + "'"), 0);
  EXPECT_EQ(Count("players", "created_at=1700000000123"), 1);

  auto v = svc.Validate(ctx_, "g1", s->SessionToken);
  ASSERT_TRUE(v.has_value());
  // Validate returns no token, and the expiry comes back at stored millisecond precision: .123
  // rather than .123456789.
  EXPECT_EQ(v->SessionToken, "");
  EXPECT_EQ(v->ExpiresAt.RFC3339(), "2023-11-15T00:13:20.123Z");
  EXPECT_EQ(v->Player.PlayerID, s->Player.PlayerID);
  EXPECT_EQ(v->Player.Platform, "wechat");
}

TEST_P(AccountsTest, NewSessionRemovesEveryExpiredOne) {
  auto svc = Make();
  wechat_->Answer("c1", "openid-1");
  wechat_->Answer("c2", "openid-2");
  auto old = svc.LoginPlatform(ctx_, "g1", "wechat", "c1");
  ASSERT_TRUE(old.has_value());
  // The first session expires at start + 2h. The two one-hour advances put the clock exactly at
  // that expiry, which already counts as expired.
  clock_.Advance(std::chrono::hours(1));
  auto revoked = svc.LoginPlatform(ctx_, "g1", "wechat", "c2");
  ASSERT_TRUE(revoked.has_value());
  // Logout marks this session revoked, but the purge leaves it because it has not expired.
  ASSERT_TRUE(svc.Logout(ctx_, "g1", revoked->SessionToken).has_value());

  // The first one has expired (exactly at its expiry); the revoked one has not.
  clock_.Advance(std::chrono::hours(1));
  ASSERT_TRUE(svc.LoginPlatform(ctx_, "g1", "wechat", "c2").has_value());
  EXPECT_EQ(Count("sessions", "token_hash='" + hashToken(old->SessionToken) + "'"), 0);
  EXPECT_EQ(Count("sessions", "token_hash='" + hashToken(revoked->SessionToken) + "'"), 1);
  // Two rows remain: the revoked session and the newest login's.
  EXPECT_EQ(Count("sessions"), 2);
}

// After a mass expiry a login removes one step of the oldest expired
// sessions, never all of them; the ones left behind still never validate.
TEST_P(AccountsTest, EachNewSessionPurgesOneStepOldestFirst) {
  auto svc = Make();
  wechat_->Answer("c1", "openid-1");
  auto first = svc.LoginPlatform(ctx_, "g1", "wechat", "c1");
  ASSERT_TRUE(first.has_value());
  const int64_t now = 1700000000123;
  // Rows old-1 onward expire at 1001 upward; with the one expiring exactly at now that makes
  // expired + 1 stale rows, more than two purge steps.
  const int64_t expired = 2 * kPurgeStep + 10;
  ASSERT_TRUE(db_->Exec(ctx_,
                        "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE i<?) "
                        "INSERT INTO sessions(token_hash,player_id,game_id,login_method,"
                        "expires_at,created_at) SELECT 'old-'||i,?,'g1','wechat',1000+i,0 FROM c",
                        {expired, first->Player.PlayerID})
                  .has_value());
  // The newest expired one (exactly at its expiry) outlives the first steps.
  const std::string lingering(64, 'a');
  ASSERT_TRUE(db_->Exec(ctx_,
                        "INSERT INTO sessions(token_hash,player_id,game_id,login_method,"
                        "expires_at,created_at) VALUES(?,?,'g1','wechat',?,0)",
                        {hashToken(lingering), first->Player.PlayerID, now})
                  .has_value());
  const std::string stale = "expires_at<=" + std::to_string(now);

  ASSERT_TRUE(svc.LoginPlatform(ctx_, "g1", "wechat", "c1").has_value());
  // One step removes the kPurgeStep rows with the smallest expires_at, 1001 through 1000 +
  // kPurgeStep, and leaves expired + 1 - kPurgeStep.
  EXPECT_EQ(Count("sessions", stale), expired + 1 - kPurgeStep);
  EXPECT_EQ(Count("sessions", "expires_at<=" + std::to_string(1000 + kPurgeStep)), 0);
  EXPECT_EQ(Count("sessions", "token_hash='" + hashToken(lingering) + "'"), 1);
  // The lingering row is still stored but already expired, so Validate refuses it.
  auto v = svc.Validate(ctx_, "g1", lingering);
  ASSERT_FALSE(v.has_value());
  EXPECT_TRUE(v.error().Is(ErrInvalidSession));

  ASSERT_TRUE(svc.LoginPlatform(ctx_, "g1", "wechat", "c1").has_value());
  EXPECT_EQ(Count("sessions", stale), expired + 1 - 2 * kPurgeStep);
  ASSERT_TRUE(svc.LoginPlatform(ctx_, "g1", "wechat", "c1").has_value());
  // After two steps 11 rows remain, fewer than one step, so the third login removes all of them.
  EXPECT_EQ(Count("sessions", stale), 0);
  // The live ones: the first login's and the three since.
  EXPECT_EQ(Count("sessions"), 4);
}

// ---- Player ids ----

TEST_P(AccountsTest, CollidingIdIsRolledBackAndTriedAgain) {
  // The generator hands out the first login's id twice. The second login's first insert therefore
  // collides, is rolled back and retried with the third id.
  std::vector<std::string> ids = {"ab61215000001", "ab61215000001", "ab61215000002"};
  std::atomic<size_t> next{0};
  auto svc = Make(DefaultPlatforms(), DefaultProviders(),
                  [&](std::string_view, Time) -> Result<std::string> { return ids[next++]; });
  wechat_->Answer("c1", "openid-1");
  wechat_->Answer("c2", "openid-2");
  ASSERT_TRUE(svc.LoginPlatform(ctx_, "g1", "wechat", "c1").has_value());
  auto second = svc.LoginPlatform(ctx_, "g1", "wechat", "c2");
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(second->Player.PlayerID, "ab61215000002");
  // Three generator calls: one for the first login and two for the second.
  EXPECT_EQ(next.load(), 3u);
  EXPECT_EQ(Count("players"), 2);
  // The collided attempt left no identity row under the reused id.
  EXPECT_EQ(Count("login_identities", "player_id='ab61215000001'"), 1);
  EXPECT_EQ(Count("login_identities", "player_id='ab61215000002'"), 1);
  EXPECT_EQ(Count("sessions"), 2);
}

TEST_P(AccountsTest, ThirtyTwoCollisionsExhaustAndLeaveNothing) {
  int calls = 0;
  auto svc = Make(DefaultPlatforms(), DefaultProviders(),
                  [&](std::string_view, Time) -> Result<std::string> {
                    ++calls;
                    return std::string("ab61215000001");
                  });
  wechat_->Answer("c1", "openid-1");
  wechat_->Answer("c2", "openid-2");
  ASSERT_TRUE(svc.LoginPlatform(ctx_, "g1", "wechat", "c1").has_value());
  // Reset so that only the registration's tries are counted.
  calls = 0;
  auto r = svc.RegisterPassword(ctx_, "g1", "app", PasswordCredential("player_one", "password1"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "player ID generation exhausted");
  // Every try collides with the first player's id. After 32 of them the registration fails, and
  // its transaction leaves no rows in any table.
  EXPECT_EQ(calls, 32);
  EXPECT_EQ(Count("players"), 1);
  EXPECT_EQ(Count("login_identities"), 1);
  EXPECT_EQ(Count("password_accounts"), 0);
  EXPECT_EQ(Count("sessions"), 1);
}

TEST_P(AccountsTest, MalformedPrefixFailsTheLogin) {
  // The service is built even with prefix A; the bad prefix shows up only when a login fails, and
  // no player row is written.
  auto svc = Make(DefaultPlatforms(), DefaultProviders(), {}, "A");
  wechat_->Answer("c1", "openid-1");
  auto r = svc.LoginPlatform(ctx_, "g1", "wechat", "c1");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "game prefix must contain 2 or 3 lowercase ASCII letters");
  EXPECT_EQ(Count("players"), 0);
}

TEST_P(AccountsTest, ConcurrentFirstLoginsMakeOnePlayer) {
  auto svc = Make();
  wechat_->Answer("c1", "openid-1");
  wechat_->Answer("c2", "openid-1");
  // Both exchanges finish before either login reaches its transaction.
  std::latch both(2);
  // The latch holds each exchange until both threads are inside it, so both logins try to create a
  // player for openid-1 at the same time.
  wechat_->OnExchange([&] { both.arrive_and_wait(); });
  Result<Session> a = Fail(Error("unset")), b = Fail(Error("unset"));
  thread::Thread ta([&] { a = svc.LoginPlatform(ctx_, "g1", "wechat", "c1"); });
  thread::Thread tb([&] { b = svc.LoginPlatform(ctx_, "g1", "wechat", "c2"); });
  ta.join();
  tb.join();
  ASSERT_TRUE(a.has_value()) << a.error().message();
  ASSERT_TRUE(b.has_value()) << b.error().message();
  // Both logins return the same player, and exactly one player and one identity exist, with a
  // session for each login.
  EXPECT_EQ(a->Player.PlayerID, b->Player.PlayerID);
  EXPECT_EQ(Count("players"), 1);
  EXPECT_EQ(Count("login_identities"), 1);
  EXPECT_EQ(Count("sessions"), 2);
}

TEST_P(AccountsTest, ConfiguredProvidersWithoutWechatRefuseWechatLogins) {
  // With the first two arguments empty, only a taptap provider is built; with all four empty, none
  // is.
  Providers providers = ConfiguredProviders("", "", "tap-app", "tap-secret");
  ASSERT_EQ(providers.size(), 1u);
  ASSERT_TRUE(providers.contains("taptap"));
  auto svc = Make(DefaultPlatforms(), providers);
  auto r = svc.LoginPlatform(ctx_, "g1", "wechat", "c1");
  ASSERT_FALSE(r.has_value());
  // Platform wechat lists the wechat method, but no provider exists for it, so the login is
  // ErrMethodDisabled.
  EXPECT_TRUE(r.error().Is(ErrMethodDisabled));
  EXPECT_TRUE(ConfiguredProviders("", "", "", "").empty());
}

TEST_P(AccountsTest, ReadyPingsTheDatabase) {
  auto svc = Make();
  EXPECT_TRUE(svc.Ready(ctx_).has_value());
  db_->Close();
  EXPECT_FALSE(svc.Ready(ctx_).has_value());
}

TEST_P(AccountsTest, DatabaseFailureIsReturnedAsIs) {
  auto svc = Make();
  wechat_->Answer("c1", "openid-1");
  db_->Close();
  auto r = svc.LoginPlatform(ctx_, "g1", "wechat", "c1");
  ASSERT_FALSE(r.has_value());
  // The database error keeps its sql::kClosed kind instead of being mapped to one of the service's
  // kinds.
  EXPECT_TRUE(r.error().Is(sql::kClosed));
}

}  // namespace
// Every TEST_P case above runs once per backend in kBothBackends, and BackendName supplies each
// suffix.
INSTANTIATE_TEST_SUITE_P(Backends, AccountsTest, storage::testing::kBothBackends,
                         storage::testing::BackendName);

}  // namespace tavrin::users
