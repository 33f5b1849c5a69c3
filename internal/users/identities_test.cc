/*
 * Exercises UserService's session checks and identity binding on both storage backends, using fake
 * WeChat and TapTap exchanges whose codes map to fixed subjects. Tests create players by code
 * login, then drive Validate, Logout, IdentityMethods, BindIdentity and UnbindIdentity. They check
 * error kinds, row counts in login_identities, password_accounts and sessions, and which sessions
 * survive. Some tests build a second service over the same database with fewer platforms or
 * providers, to show that configuration alone can end sessions or block an unbind.
 */
#include <gtest/gtest.h>

#include "internal/users/password.h"
#include "internal/users/service.h"
#include "internal/users/users_test_support.h"

namespace tavrin::users {
namespace {

using std::chrono::milliseconds;

// Adds fixed code answers and two helpers to AccountsTest.
class IdentitiesTest : public AccountsTest {
 protected:
  void SetUp() override {
    AccountsTest::SetUp();
    // Stops if the base setup skipped this backend or failed, before the fakes are touched.
    if (IsSkipped() || HasFatalFailure()) return;
    // w1 and w1b both give openid-1, so one player can log in twice or prove itself with a second
    // code; w2 and w3 give other openids.
    wechat_->Answer("w1", "openid-1");
    wechat_->Answer("w1b", "openid-1");
    wechat_->Answer("w2", "openid-2");
    wechat_->Answer("w3", "openid-3");
    taptap_->Answer("t1", "tap-1");
  }

  // A player on `platform` logged in with its WeChat code; its session.
  Session WechatPlayer(const UserService& svc, std::string_view platform, std::string code) {
    // Logs in on game g1. On failure the test records it and gets an empty Session, so later steps
    // fail rather than crash.
    auto s = svc.Authenticate(ctx_, "g1", platform, CodeCredential("wechat", code));
    EXPECT_TRUE(s.has_value()) << s.error().message();
    return s.value_or(Session{});
  }

  // Asserts failure first, then the error kind; the label appears in both messages so each table
  // row names itself.
  static void ExpectKind(const Status& st, const ErrorKind& kind, const char* what) {
    ASSERT_FALSE(st.has_value()) << what;
    EXPECT_TRUE(st.error().Is(kind)) << what << ": " << st.error().message();
  }
};

// ---- Validate and Logout ----

TEST_P(IdentitiesTest, TokenShapeAndGameAreCheckedWithoutTheDatabase) {
  auto svc = Make();
  Session s = WechatPlayer(svc, "wechat", "w1");
  // With the database closed, any query fails with sql::kClosed, so getting ErrInvalidSession
  // proves the check ran before the database was reached.
  db_->Close();
  struct Case {
    const char* name;
    const char* game;
    std::string token;
  };
  // 63 and 65 characters fall on either side of the 64-character token length; the third case is a
  // real token under another game id.
  const Case cases[] = {
      {"63 characters", "g1", std::string(63, 'a')},
      {"65 characters", "g1", std::string(65, 'a')},
      {"other game", "g2", s.SessionToken},
  };
  for (const auto& c : cases) {
    auto v = svc.Validate(ctx_, c.game, c.token);
    ASSERT_FALSE(v.has_value()) << c.name;
    EXPECT_TRUE(v.error().Is(ErrInvalidSession)) << c.name;
    ExpectKind(svc.Logout(ctx_, c.game, c.token), ErrInvalidSession, c.name);
  }
  // A well-formed token does reach the (closed) database.
  ExpectKind(svc.Logout(ctx_, "g1", s.SessionToken), sql::kClosed, "closed");
}

TEST_P(IdentitiesTest, SessionStates) {
  auto svc = Make();
  Session s = WechatPlayer(svc, "wechat", "w1");
  // 64 characters pass the shape check, so this token reaches the database and matches no row.
  const std::string never_issued(64, 'f');

  auto unknown = svc.Validate(ctx_, "g1", never_issued);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(unknown.error().Is(ErrInvalidSession));
  // Logging out an unknown token succeeds: the update matches no row, and that is not an error.
  EXPECT_TRUE(svc.Logout(ctx_, "g1", never_issued).has_value());

  // Valid up to the millisecond before its expiry; expired at it.
  const int64_t expiry_ms = (kStart + kTTL).count() / 1000000;
  // One millisecond before expiry the session is live; at expiry_ms itself, expires_at>now fails.
  clock_.Set(std::chrono::system_clock::time_point(milliseconds(expiry_ms - 1)));
  EXPECT_TRUE(svc.Validate(ctx_, "g1", s.SessionToken).has_value());
  clock_.Set(std::chrono::system_clock::time_point(milliseconds(expiry_ms)));
  auto expired = svc.Validate(ctx_, "g1", s.SessionToken);
  ASSERT_FALSE(expired.has_value());
  EXPECT_TRUE(expired.error().Is(ErrInvalidSession));

  // Revoked: refused at once, and logging out again still succeeds.
  clock_.Set(std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(kStart)));
  // A fresh session from w1b, which has the same openid, taken after the clock is set back to
  // kStart.
  Session live = WechatPlayer(svc, "wechat", "w1b");
  ASSERT_TRUE(svc.Validate(ctx_, "g1", live.SessionToken).has_value());
  ASSERT_TRUE(svc.Logout(ctx_, "g1", live.SessionToken).has_value());
  auto revoked = svc.Validate(ctx_, "g1", live.SessionToken);
  ASSERT_FALSE(revoked.has_value());
  EXPECT_TRUE(revoked.error().Is(ErrInvalidSession));
  // The count shows exactly one session carries that revocation time: the one logged out twice,
  // whose first time was kept.
  EXPECT_TRUE(svc.Logout(ctx_, "g1", live.SessionToken).has_value());
  EXPECT_EQ(Count("sessions", "revoked_at=1700000000123"), 1);
}

TEST_P(IdentitiesTest, SessionEndsWhenItsMethodIsNoLongerOffered) {
  auto svc = Make();
  Session s = WechatPlayer(svc, "wechat", "w1");
  ASSERT_TRUE(svc.Validate(ctx_, "g1", s.SessionToken).has_value());

  // Two services over the same database: one lacks the WeChat provider, and the other offers only
  // passwords on the wechat platform. Each refuses the session the default service issued.
  auto no_provider = Make(DefaultPlatforms(), {{"taptap", taptap_}});
  auto without_method = Make({{"wechat", {"password"}}}, DefaultProviders());
  for (const UserService* other : {&no_provider, &without_method}) {
    auto v = other->Validate(ctx_, "g1", s.SessionToken);
    ASSERT_FALSE(v.has_value());
    EXPECT_TRUE(v.error().Is(ErrInvalidSession));
  }
}

// ---- Identity list and bind ----

TEST_P(IdentitiesTest, BindPasswordThenListAndRelogin) {
  auto svc = Make();
  Session s = WechatPlayer(svc, "wechat", "w1");
  // A second session of the same player, to show that binding ends sessions beyond the one used.
  Session other_session = WechatPlayer(svc, "wechat", "w1b");
  auto before = svc.IdentityMethods(ctx_, s.SessionToken);
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(*before, std::vector<std::string>{"wechat"});

  // The mixed-case name is matched and stored as player_one, as the later login and row count
  // show.
  ASSERT_TRUE(svc.BindIdentity(ctx_, s.SessionToken, PasswordCredential("Player_One", "password1"))
                  .has_value());
  // Every session of the player has ended, the one used included.
  for (const auto& token : {s.SessionToken, other_session.SessionToken}) {
    auto v = svc.Validate(ctx_, "g1", token);
    ASSERT_FALSE(v.has_value());
    EXPECT_TRUE(v.error().Is(ErrInvalidSession));
  }
  // A fresh login is needed because the bind revoked both sessions.
  auto login =
      svc.Authenticate(ctx_, "g1", "wechat", PasswordCredential("player_one", "password1"));
  ASSERT_TRUE(login.has_value()) << login.error().message();
  EXPECT_EQ(login->Player.PlayerID, s.Player.PlayerID);
  auto after = svc.IdentityMethods(ctx_, login->SessionToken);
  ASSERT_TRUE(after.has_value());
  // Methods come back in name order.
  EXPECT_EQ(*after, (std::vector<std::string>{"password", "wechat"}));
  EXPECT_EQ(Count("password_accounts", "login_name='player_one' AND platform='wechat'"), 1);
}

TEST_P(IdentitiesTest, BindOwnIdentityChangesNothing) {
  auto svc = Make();
  Session s = WechatPlayer(svc, "wechat", "w1");
  // w1b resolves to the player's own openid, so the bind commits unchanged and the session stays
  // live.
  ASSERT_TRUE(svc.BindIdentity(ctx_, s.SessionToken, CodeCredential("wechat", "w1b")).has_value());
  EXPECT_TRUE(svc.Validate(ctx_, "g1", s.SessionToken).has_value());

  ASSERT_TRUE(svc.BindIdentity(ctx_, s.SessionToken, PasswordCredential("player_one", "first-pass"))
                  .has_value());
  // The password bind revoked s, so the next step needs a new session.
  auto relogin = svc.Authenticate(ctx_, "g1", "wechat", CodeCredential("wechat", "w1"));
  ASSERT_TRUE(relogin.has_value());
  // The name is already the player's: the old password stays, sessions live.
  ASSERT_TRUE(
      svc.BindIdentity(ctx_, relogin->SessionToken, PasswordCredential("PLAYER_ONE", "second-pass"))
          .has_value());
  // The no-op password bind did not revoke the session.
  EXPECT_TRUE(svc.Validate(ctx_, "g1", relogin->SessionToken).has_value());
  EXPECT_TRUE(svc.Authenticate(ctx_, "g1", "wechat", PasswordCredential("player_one", "first-pass"))
                  .has_value());
  // The second password was never stored.
  auto second =
      svc.Authenticate(ctx_, "g1", "wechat", PasswordCredential("player_one", "second-pass"));
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().Is(ErrInvalidCredentials));
}

TEST_P(IdentitiesTest, BindRefusals) {
  auto svc = Make();
  Session a = WechatPlayer(svc, "wechat", "w1");
  Session b = WechatPlayer(svc, "wechat", "w2");
  ASSERT_TRUE(svc.BindIdentity(ctx_, b.SessionToken, PasswordCredential("player_b", "password1"))
                  .has_value());
  // A player on the taptap platform, which does not offer passwords, as the fourth case relies on.
  Session on_taptap = *svc.LoginPlatform(ctx_, "g1", "taptap", "t1");

  struct Case {
    const char* name;
    std::string token;
    Credential credential;
    const ErrorKind* want;
  };
  // In order, the cases are: another player's openid, a second openid for a method already held,
  // another player's login name in other case, a method the platform lacks, and a malformed token.
  const Case cases[] = {
      {"openid of another player", a.SessionToken, CodeCredential("wechat", "w2"),
       &ErrIdentityConflict},
      {"second identity of a method", a.SessionToken, CodeCredential("wechat", "w3"),
       &ErrIdentityConflict},
      {"login name of another player", a.SessionToken, PasswordCredential("Player_B", "password2"),
       &ErrIdentityConflict},
      {"method the player's platform does not offer", on_taptap.SessionToken,
       PasswordCredential("tapper", "password1"), &ErrMethodDisabled},
      {"63-character token", std::string(63, 'a'), CodeCredential("wechat", "w3"),
       &ErrInvalidSession},
  };
  // Each refusal must happen before any write or revocation.
  for (const auto& c : cases)
    ExpectKind(svc.BindIdentity(ctx_, c.token, c.credential), *c.want, c.name);
  // Nothing changed and the sessions used are still live.
  EXPECT_TRUE(svc.Validate(ctx_, "g1", a.SessionToken).has_value());
  EXPECT_TRUE(svc.Validate(ctx_, "g1", on_taptap.SessionToken).has_value());
  // Four identities: the wechat ones of a and b, b's password, and the taptap player's.
  EXPECT_EQ(Count("login_identities"), 4);
  EXPECT_EQ(Count("password_accounts"), 1);
}

TEST_P(IdentitiesTest, SessionEndedDuringTheProofIsRefused) {
  auto svc = Make();
  // A player on the app platform, where a TapTap bind is offered.
  Session s = WechatPlayer(svc, "app", "w1");
  // The exchange runs between the first validation and the transaction.
  taptap_->OnExchange([&] { ASSERT_TRUE(svc.Logout(ctx_, "g1", s.SessionToken).has_value()); });
  ExpectKind(svc.BindIdentity(ctx_, s.SessionToken, CodeCredential("taptap", "t1")),
             ErrInvalidSession, "bind");
  // Only the original wechat identity remains; the taptap identity was never attached.
  EXPECT_EQ(Count("login_identities"), 1);
}

// ---- Unbind ----

TEST_P(IdentitiesTest, UnbindPasswordFreesTheName) {
  auto svc = Make();
  Session s = WechatPlayer(svc, "wechat", "w1");
  ASSERT_TRUE(svc.BindIdentity(ctx_, s.SessionToken, PasswordCredential("player_one", "password1"))
                  .has_value());
  auto login = svc.Authenticate(ctx_, "g1", "wechat", CodeCredential("wechat", "w1"));
  ASSERT_TRUE(login.has_value());
  // A second live session of the same player, to show that unbinding ends all of them.
  Session spare = *svc.Authenticate(ctx_, "g1", "wechat", CodeCredential("wechat", "w1b"));

  ASSERT_TRUE(svc.UnbindIdentity(ctx_, login->SessionToken, "password",
                                 PasswordCredential("player_one", "password1"))
                  .has_value());
  for (const auto& token : {login->SessionToken, spare.SessionToken}) {
    EXPECT_FALSE(svc.Validate(ctx_, "g1", token).has_value());
  }
  // Unbinding the password removed both the account and its identity, leaving only wechat.
  EXPECT_EQ(Count("password_accounts"), 0);
  EXPECT_EQ(Count("login_identities"), 1);
  auto fresh =
      svc.RegisterPassword(ctx_, "g1", "wechat", PasswordCredential("player_one", "password9"));
  ASSERT_TRUE(fresh.has_value());
  EXPECT_NE(fresh->Player.PlayerID, s.Player.PlayerID);
}

TEST_P(IdentitiesTest, UnbindWechatProvenByItsOwnCode) {
  auto svc = Make();
  Session s = WechatPlayer(svc, "app", "w1");
  // Binding TapTap revokes s, so the unbind runs on a new TapTap session.
  ASSERT_TRUE(svc.BindIdentity(ctx_, s.SessionToken, CodeCredential("taptap", "t1")).has_value());
  auto login = svc.Authenticate(ctx_, "g1", "app", CodeCredential("taptap", "t1"));
  ASSERT_TRUE(login.has_value());
  // The proof is a fresh WeChat code for the same openid, which is the very method being removed.
  ASSERT_TRUE(
      svc.UnbindIdentity(ctx_, login->SessionToken, "wechat", CodeCredential("wechat", "w1b"))
          .has_value());
  EXPECT_FALSE(svc.Validate(ctx_, "g1", login->SessionToken).has_value());

  auto relogin = svc.Authenticate(ctx_, "g1", "app", CodeCredential("taptap", "t1"));
  ASSERT_TRUE(relogin.has_value());
  EXPECT_EQ(relogin->Player.PlayerID, s.Player.PlayerID);
  auto list = svc.IdentityMethods(ctx_, relogin->SessionToken);
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(*list, std::vector<std::string>{"taptap"});
  // The openid is free again: its next login makes a new player.
  auto wechat = svc.Authenticate(ctx_, "g1", "app", CodeCredential("wechat", "w1"));
  ASSERT_TRUE(wechat.has_value());
  // With the openid unbound, logging in with w1 creates a different player.
  EXPECT_NE(wechat->Player.PlayerID, s.Player.PlayerID);
}

TEST_P(IdentitiesTest, UnbindRefusals) {
  auto svc = Make();
  // Player A on app: wechat and password. Player B on app: wechat only.
  Session a = WechatPlayer(svc, "app", "w1");
  ASSERT_TRUE(svc.BindIdentity(ctx_, a.SessionToken, PasswordCredential("player_a", "password1"))
                  .has_value());
  // A second session for player A, taken after the password bind revoked a.
  Session a2 = WechatPlayer(svc, "app", "w1");
  Session b = WechatPlayer(svc, "app", "w2");
  // The same database served by a configuration whose app offers only passwords.
  auto password_only = Make({{"app", {"password"}}}, DefaultProviders());
  // Logs in A by password through that configuration.
  Session a3 =
      *password_only.Authenticate(ctx_, "g1", "app", PasswordCredential("player_a", "password1"));

  struct Case {
    const char* name;
    const UserService* svc;
    std::string token;
    std::string target;
    Credential proof;
    const ErrorKind* want;
  };
  // The first row fails on its method before its 63-character token is looked at. For a3, A still
  // holds wechat, but that service does not offer it, so no usable method would remain.
  const Case cases[] = {
      {"target not a method, bad token too", &svc, std::string(63, 'a'), "sms",
       CodeCredential("wechat", "w1"), &ErrInvalidCredentials},
      {"proof of another player", &svc, a2.SessionToken, "wechat", CodeCredential("wechat", "w2"),
       &ErrInvalidCredentials},
      {"proof of no player", &svc, a2.SessionToken, "wechat", CodeCredential("wechat", "w3"),
       &ErrInvalidCredentials},
      {"wrong password proof", &svc, a2.SessionToken, "wechat",
       PasswordCredential("player_a", "password2"), &ErrInvalidCredentials},
      {"method not bound", &svc, a2.SessionToken, "taptap", CodeCredential("wechat", "w1"),
       &ErrIdentityConflict},
      {"only method", &svc, b.SessionToken, "wechat", CodeCredential("wechat", "w2"),
       &ErrIdentityConflict},
      {"only other method not offered", &password_only, a3.SessionToken, "password",
       PasswordCredential("player_a", "password1"), &ErrIdentityConflict},
      {"bad token", &svc, std::string(64, 'a'), "wechat", CodeCredential("wechat", "w1"),
       &ErrInvalidSession},
  };
  for (const auto& c : cases) {
    ExpectKind(c.svc->UnbindIdentity(ctx_, c.token, c.target, c.proof), *c.want, c.name);
  }
  // Three identities still stand (A's wechat and password, and B's wechat), since no case deleted
  // anything.
  EXPECT_EQ(Count("login_identities"), 3);
  EXPECT_EQ(Count("password_accounts"), 1);
  // Sessions used by the failed unbinds stay live.
  EXPECT_TRUE(svc.Validate(ctx_, "g1", a2.SessionToken).has_value());
  EXPECT_TRUE(svc.Validate(ctx_, "g1", b.SessionToken).has_value());
}

// Each test runs once per storage backend.
INSTANTIATE_TEST_SUITE_P(Backends, IdentitiesTest, storage::testing::kBothBackends,
                         storage::testing::BackendName);

}  // namespace
}  // namespace tavrin::users
