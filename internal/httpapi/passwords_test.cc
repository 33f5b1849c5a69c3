// A password is the bytes that were sent: text the body reader would fold to
// U+FFFD, or that holds a NUL, is refused on every route that takes one, on
// both stores.
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/httpapi/frame_test_support.h"
#include "internal/httpapi/server.h"
#include "internal/storage/test_support.h"
#include "internal/users/service.h"

namespace tavrin::httpapi {
namespace {

using storage::testing::Backend;

// Every code is good: its subject is "openid-" and the code.
class AnyCode final : public users::IdentityProvider {
 public:
  Result<std::string> Exchange(const Context&, std::string_view code) const override {
    return "openid-" + std::string(code);
  }
};

class PasswordBytesTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    TAVRIN_OPEN_FRESH_STORE(store_, GetParam(), testing::kGameID);
    auto users = std::make_shared<const users::UserService>(users::NewAuthService(
        store_->db(), std::string(testing::kGameID), "ab", {{"app", {"password", "wechat"}}},
        {{"wechat", std::make_shared<AnyCode>()}}, {}, std::chrono::hours(24)));
    config::Config c = testing::TestConfig();
    c.LoginPerMinute = 100000;
    auto router = New("1.2.3", users, c);
    ASSERT_TRUE(router.has_value()) << router.error().message();
    router_ = std::move(*router);
  }

  // "STATUS CODE" of the answer ("200 " on success).
  std::string Post(std::string_view route, const std::string& body) {
    http::Request r = testing::GameRequest("POST", "/v1/games/g1" + std::string(route), body);
    http::Response w = router_->Serve(r);
    return std::to_string(w.status) + " " + (w.status == 200 ? "" : testing::AnswerCode(w));
  }
  std::string TokenOf(std::string_view route, const std::string& body) {
    http::Request r = testing::GameRequest("POST", "/v1/games/g1" + std::string(route), body);
    http::Response w = router_->Serve(r);
    EXPECT_EQ(w.status, 200) << w.body;
    const json::Value answer = testing::AnswerJSON(w);
    const json::Value* t = answer.Find("sessionToken");
    return t != nullptr ? t->string() : "";
  }

  int64_t Count(std::string_view query) {
    auto row = store_->db()->QueryRow(Context(), query, {});
    int64_t n = -1;
    EXPECT_TRUE(row.has_value() && row->has_value()) << query;
    if (row && *row) {
      EXPECT_TRUE((*row)->Scan(&n).has_value()) << query;
    }
    return n;
  }

  // `password` is the literal as it stands between the quotes of the body:
  // raw bytes and escapes alike.
  static std::string Credential(std::string_view name, std::string_view password) {
    return R"({"loginMethod":"password","loginName":")" + std::string(name) + R"(","password":")" +
           std::string(password) + R"("})";
  }

  std::unique_ptr<storage::testing::FreshStore> store_;
  std::unique_ptr<http::Router> router_;
};

struct Unusable {
  const char* name;
  std::string_view sent;    // the JSON literal
  std::string_view folded;  // what the reader makes of it; empty: not folded
  const char* answer;       // to a registration or login that sends it
};

const Unusable kUnusable[] = {
    {"Latin-1 bytes", "p\xe4ssw\xf6rd-\xe4\xe4", "p\uFFFDssw\uFFFDrd-\uFFFD\uFFFD",
     "401 INVALID_CREDENTIALS"},
    {"other bytes, same fold", "p\xffssw\xferd-\x80\x81", "p\uFFFDssw\uFFFDrd-\uFFFD\uFFFD",
     "401 INVALID_CREDENTIALS"},
    {"GBK bytes", "\xc3\xdc\xc2\xeb-mima", "\uFFFD\uFFFD\uFFFD\uFFFD-mima",
     "401 INVALID_CREDENTIALS"},
    {"encoded surrogates", "\xed\xa0\xbd\xed\xb4\x91-key",
     "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD-key", "401 INVALID_CREDENTIALS"},
    {"overlong slash", "\xc0\xafpassword", "\uFFFD\uFFFDpassword", "401 INVALID_CREDENTIALS"},
    {"high surrogates", R"(\ud800\ud800\ud800\ud800)", "\uFFFD\uFFFD\uFFFD\uFFFD",
     "401 INVALID_CREDENTIALS"},
    {"low surrogates", R"(\udc00\udc00\udc00\udc00)", "\uFFFD\uFFFD\uFFFD\uFFFD",
     "401 INVALID_CREDENTIALS"},
    {"reversed pair", R"(\udd11\ud83d-password)", "\uFFFD\uFFFD-password",
     "401 INVALID_CREDENTIALS"},
    {"high before a letter", R"(password\ud83dx)", "password\uFFFDx", "401 INVALID_CREDENTIALS"},
    {"escaped NUL", R"(pass\u0000word)", "", "401 INVALID_CREDENTIALS"},
    // Not JSON at all: the body is refused before any password is read.
    {"raw NUL", std::string_view("pass\0word", 9), "", "400 INVALID_REQUEST"},
};

// Each unusable password against the account that its folded text opens:
// it neither logs in there nor registers an account of its own.
TEST_P(PasswordBytesTest, BytesThatAreNotTextNeverReachAnAccount) {
  int64_t accounts = 0;
  for (size_t i = 0; i < std::size(kUnusable); ++i) {
    const Unusable& c = kUnusable[i];
    SCOPED_TRACE(c.name);
    const std::string held = "held_" + std::to_string(i);
    if (!c.folded.empty()) {
      // A real U+FFFD typed by a player is text and stays allowed.
      ASSERT_EQ(Post("/auth/app/register", Credential(held, c.folded)), "200 ");
      ++accounts;
      EXPECT_EQ(Post("/auth/app/login", Credential(held, c.sent)), c.answer);
      EXPECT_EQ(Post("/auth/app/login", Credential(held, c.folded)), "200 ");
    }
    const std::string fresh = "fresh_" + std::to_string(i);
    EXPECT_EQ(Post("/auth/app/register", Credential(fresh, c.sent)), c.answer);
    EXPECT_EQ(Post("/auth/app/login", Credential(fresh, c.sent)), c.answer);
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM password_accounts"), accounts);
  // Refused like a password of the wrong length: before the attempt counts.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM auth_buckets"), accounts);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM auth_buckets WHERE attempts=2"), accounts);
}

// Text of any script works, and an escape names the same bytes as the
// character written out.
TEST_P(PasswordBytesTest, TextOfAnyScriptIsThePassword) {
  struct Case {
    const char* name;
    std::string_view registered;
    std::string_view logged_in;
  };
  const Case cases[] = {
      {"CJK", "密码是安全的", R"(\u5bc6\u7801\u662f\u5b89\u5168\u7684)"},
      {"Cyrillic", "пароль-надёжный", R"(\u043fароль-над\u0451жный)"},
      {"emoji escaped, then raw", R"(\ud83d\udd11\ud83d\udd12)", "🔑🔒"},
      {"emoji raw, then escaped", "🗝️-ключ", R"(\ud83d\udddd\ufe0f-ключ)"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string name = "script_" + std::to_string(i);
    ASSERT_EQ(Post("/auth/app/register", Credential(name, c.registered)), "200 ");
    EXPECT_EQ(Post("/auth/app/login", Credential(name, c.logged_in)), "200 ");
  }
  // One code point away is another password.
  EXPECT_EQ(Post("/auth/app/login", Credential("script_1", "пароль-надежный")),
            "401 INVALID_CREDENTIALS");
}

// Bind takes a password as a new login method and unbind as the proof of
// the player: both refuse what registration refuses, and accept its text.
TEST_P(PasswordBytesTest, BindAndUnbindReadPasswordsAlike) {
  const std::string coded = TokenOf("/auth/app/login", R"({"loginMethod":"wechat","code":"c1"})");
  auto bind = [&](const std::string& token, std::string_view password) {
    return Post("/users/identities/bind", R"({"sessionToken":")" + token + R"(","credential":)" +
                                              Credential("bound_name", password) + "}");
  };
  EXPECT_EQ(bind(coded, "p\xe4ssw\xf6rd-\xe4\xe4"), "401 INVALID_CREDENTIALS");
  EXPECT_EQ(bind(coded, R"(\ud800\ud800\ud800\ud800)"), "401 INVALID_CREDENTIALS");
  ASSERT_EQ(bind(coded, "p\uFFFDssw\uFFFDrd-\uFFFD\uFFFD"), "200 ");

  const std::string fresh =
      TokenOf("/auth/app/login", Credential("bound_name", "p\uFFFDssw\uFFFDrd-\uFFFD\uFFFD"));
  auto unbind = [&](std::string_view password) {
    return Post("/users/identities/unbind", R"({"sessionToken":")" + fresh +
                                                R"(","loginMethod":"wechat","proof":)" +
                                                Credential("bound_name", password) + "}");
  };
  EXPECT_EQ(unbind("p\xffssw\xferd-\x80\x81"), "401 INVALID_CREDENTIALS");
  EXPECT_EQ(unbind(R"(\udc00\udc00\udc00\udc00-x)"), "401 INVALID_CREDENTIALS");
  EXPECT_EQ(unbind("p\uFFFDssw\uFFFDrd-\uFFFD\uFFFD"), "200 ");
}

INSTANTIATE_TEST_SUITE_P(Backends, PasswordBytesTest, storage::testing::kBothBackends,
                         storage::testing::BackendName);

}  // namespace
}  // namespace tavrin::httpapi
