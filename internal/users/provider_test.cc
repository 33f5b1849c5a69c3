#include "internal/users/provider.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "internal/platform/testing/certs.h"
#include "internal/platform/testing/fake_server.h"
#include "internal/users/service.h"
#include "internal/users/taptap.h"
#include "internal/users/wechat.h"

namespace tavrin::users {
namespace {

using namespace std::chrono_literals;
using testutil::CertAuthority;
using testutil::FakeAnswer;
using testutil::FakeServer;

// Both providers are routed on the same server by path, so one Answer serves either of them.
constexpr std::string_view kWechatPath = "/sns/jscode2session";
constexpr std::string_view kTapTapPath = "/auth/v1/jscode2session";

TEST(FormEncodeTest, KeepsUnreservedAndEscapesTheRest) {
  // Space becomes '+' while a literal '+' and '/' are escaped, so the two stay distinct after
  // decoding.
  EXPECT_EQ(FormEncode("a b+c/"), "a+b%2Bc%2F");
  EXPECT_EQ(FormEncode("AZaz09-_.~"), "AZaz09-_.~");
  EXPECT_EQ(FormEncode("x&appid=other#?%"), "x%26appid%3Dother%23%3F%25");
  // NUL, 0xFF and multi-byte UTF-8 are escaped byte by byte in upper-case hex.
  EXPECT_EQ(FormEncode(std::string("\x00\xff\xe4\xb8\xad", 5)), "%00%FF%E4%B8%AD");
  EXPECT_EQ(FormEncode(""), "");
}

TEST(ProvidersTest, FixedEndpointsAndConfiguredSet) {
  Providers both = ConfiguredProviders("wx-app", "wx-secret", "tap-app", "tap-secret");
  ASSERT_EQ(both.size(), 2u);
  auto wechat = std::dynamic_pointer_cast<const Wechat>(both.at("wechat"));
  auto taptap = std::dynamic_pointer_cast<const TapTap>(both.at("taptap"));
  ASSERT_TRUE(wechat && taptap);
  EXPECT_EQ(wechat->endpoint(), "https://api.weixin.qq.com/sns/jscode2session");
  EXPECT_EQ(taptap->endpoint(), "https://cloud-miniapp.tapapis.cn/auth/v1/jscode2session");
  EXPECT_EQ(wechat->AppID, "wx-app");
  EXPECT_EQ(taptap->Secret, "tap-secret");
  EXPECT_EQ(wechat->Client->options().timeout, 5000ms);
  EXPECT_EQ(taptap->Client->options().max_body, 65536u);
  // Distinct client pointers: ConfiguredProviders gives each provider its own client.
  EXPECT_NE(wechat->Client, taptap->Client);

  // The TapTap secret is set but its id is empty, so only WeChat is built.
  Providers wechat_only = ConfiguredProviders("wx-app", "", "", "tap-secret");
  ASSERT_EQ(wechat_only.size(), 1u);
  EXPECT_TRUE(wechat_only.contains("wechat"));
}

class ExchangeTest : public ::testing::Test {
 protected:
  // ca_ is declared before server_, so it already exists when the server's certificate is issued.
  ExchangeTest() : server_(ca_.Issue({"IP:127.0.0.1"})) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "users-exchange-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    testutil::WriteFileOrDie(dir_ / "ca.pem", ca_.cert_pem());
    // Must come after ca.pem is written, because NewClient reads dir_ to point ca_file at that
    // file.
    client_ = NewClient(5000ms);
    // Secrets with a space, '&' and '/' make the query encoding visible in each request.
    wechat_ = NewWechatForTest("wx-app", "wx secret&1", server_.Url(kWechatPath), client_);
    taptap_ = NewTapTapForTest("tap-app", "tap/secret", server_.Url(kTapTapPath), client_);
  }
  // Runs before the members are destroyed; the error code keeps a failed removal from throwing.
  ~ExchangeTest() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // A provider client that trusts only the test authority and no proxy.
  std::shared_ptr<const httpclient::Client> NewClient(std::chrono::milliseconds timeout) {
    httpclient::Options opts = ProviderClientOptions();
    opts.timeout = timeout;
    opts.ca_file = (dir_ / "ca.pem").string();
    opts.proxy_env.emplace();
    return std::make_shared<const httpclient::Client>(opts);
  }

  void Answer(FakeAnswer answer) {
    // The same answer goes on both paths, so one table row drives both providers.
    server_.Route(std::string(kWechatPath), answer);
    server_.Route(std::string(kTapTapPath), answer);
  }

  // Checks the last request: a bare GET whose query is exactly the four
  // parameters in sorted order, form encoded.
  void ExpectExchangeRequest(std::string_view path, std::string_view query) {
    auto requests = server_.requests();
    ASSERT_FALSE(requests.empty());
    const auto& r = requests.back();
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.path, path);
    EXPECT_EQ(r.query, query);
    EXPECT_EQ(r.body, "");
  }

  std::filesystem::path dir_;
  CertAuthority ca_;
  FakeServer server_;
  std::shared_ptr<const httpclient::Client> client_;
  std::shared_ptr<Wechat> wechat_;
  std::shared_ptr<TapTap> taptap_;
  Context ctx_;
};

TEST_F(ExchangeTest, QueryIsSortedAndFormEncoded) {
  Answer({.body = R"({"openid":"o-1","session_key":"k"})"});
  // The code "a b+c/" appears as js_code=a+b%2Bc%2F and the secret "wx secret&1" as wx+secret%261.
  auto w = wechat_->Exchange(ctx_, "a b+c/");
  ASSERT_TRUE(w.has_value()) << w.error().message();
  EXPECT_EQ(*w, "o-1");
  ExpectExchangeRequest(
      kWechatPath,
      "appid=wx-app&grant_type=authorization_code&js_code=a+b%2Bc%2F&secret=wx+secret%261");

  // A code cannot add or replace parameters.
  auto t = taptap_->Exchange(ctx_, "x&appid=other");
  ASSERT_TRUE(t.has_value());
  ExpectExchangeRequest(kTapTapPath,
                        "appid=tap-app&grant_type=authorization_code&js_code=x%26appid%3Dother&"
                        "secret=tap%2Fsecret");
  // Exactly one request for each Exchange call.
  EXPECT_EQ(server_.requests().size(), 2u);
}

TEST_F(ExchangeTest, EndpointQueryParametersAreKeptAndOverridden) {
  // The endpoint already carries z, appid and b. z and b are kept, appid=old is replaced by the
  // configured id, and b's "x+y" is unescaped to "x y" and then re-encoded the same way.
  auto p = NewWechatForTest(
      "wx-app", "s", server_.Url(std::string(kWechatPath) + "?z=1&appid=old&b=x+y"), client_);
  Answer({.body = R"({"openid":"o-1","session_key":"k"})"});
  ASSERT_TRUE(p->Exchange(ctx_, "c").has_value());
  ExpectExchangeRequest(kWechatPath,
                        "appid=wx-app&b=x+y&grant_type=authorization_code&js_code=c&secret=s&z=1");
}

TEST_F(ExchangeTest, AnswersTable) {
  struct Outcome {
    const char* openid;  // null when an error is expected
    const ErrorKind* kind;
  };
  const Outcome ok{"o-1", nullptr};
  const Outcome refused{nullptr, &ErrInvalidCode};
  // The expected kind comes from the side: ErrWechatUnavailable or ErrTapTapUnavailable.
  const Outcome down{nullptr, nullptr};  // the provider's own unavailability
  const std::string success = R"({"openid":"o-1","session_key":"k"})";
  // Pads the success body with trailing spaces to an exact total size, for the 65536 and 65537
  // byte limits.
  auto padded = [&](size_t size) { return success + std::string(size - success.size(), ' '); };
  struct Case {
    const char* name;
    FakeAnswer answer;
    Outcome wechat;
    Outcome taptap;
  };
  // 40163 is refused only by WeChat and 1040029 only by TapTap, so the two rules differ while
  // 40029 is shared. An errcode given as text, as a fraction, with an exponent or beyond int64
  // must read as unavailable. So must an errcode of 0 without a usable openid and session_key.
  const Case cases[] = {
      {"success", {.body = success}, ok, ok},
      {"errcode 0 and extra keys",
       {.body = R"({"errcode":0,"errmsg":"ok","openid":"o-1","session_key":"k","unionid":"u",)"
                R"("nested":{"a":[1,null]}})"},
       ok,
       ok},
      {"other letter case", {.body = R"({"OPENID":"o-1","Session_Key":"k","ErrCode":0})"}, ok, ok},
      {"null errcode", {.body = R"({"openid":"o-1","session_key":"k","errcode":null})"}, ok, ok},
      {"content type not looked at",
       {.headers = {{"Content-Type", "text/plain"}}, .body = success},
       ok,
       ok},
      {"40029", {.body = R"({"errcode":40029,"errmsg":"invalid code"})"}, refused, refused},
      {"40029 beside an openid",
       {.body = R"({"errcode":40029,"openid":"o-1","session_key":"k"})"},
       refused,
       refused},
      {"40163", {.body = R"({"errcode":40163})"}, refused, down},
      {"1040029", {.body = R"({"errcode":1040029})"}, down, refused},
      {"other errcode", {.body = R"({"errcode":45011,"errmsg":"busy"})"}, down, down},
      {"negative errcode", {.body = R"({"errcode":-1})"}, down, down},
      {"errcode as text", {.body = R"({"errcode":"40029"})"}, down, down},
      {"errcode with fraction", {.body = R"({"errcode":40029.0})"}, down, down},
      {"errcode with exponent", {.body = R"({"errcode":4.0029e4})"}, down, down},
      {"errcode beyond int64", {.body = R"({"errcode":9223372036854775808})"}, down, down},
      {"empty session_key", {.body = R"({"openid":"o-1","session_key":""})"}, down, down},
      {"missing session_key", {.body = R"({"openid":"o-1"})"}, down, down},
      {"empty openid", {.body = R"({"openid":"","session_key":"k"})"}, down, down},
      {"null openid", {.body = R"({"openid":null,"session_key":"k"})"}, down, down},
      {"openid as number", {.body = R"({"openid":5,"session_key":"k"})"}, down, down},
      {"openid of 257 bytes",
       {.body = R"({"openid":")" + std::string(257, 'o') + R"(","session_key":"k"})"},
       down,
       down},
      {"array", {.body = R"([{"openid":"o-1","session_key":"k"}])"}, down, down},
      {"string", {.body = R"("o-1")"}, down, down},
      {"null", {.body = "null"}, down, down},
      {"not JSON", {.body = "openid=o-1"}, down, down},
      {"text after the object", {.body = success + " {}"}, down, down},
      {"empty body", {.body = ""}, down, down},
      {"status 404", {.status = 404, .body = success}, down, down},
      {"status 500", {.status = 500, .body = success}, down, down},
      {"body of 65536 bytes", {.body = padded(65536)}, ok, ok},
      {"body of 65537 bytes", {.body = padded(65537)}, down, down},
      {"connection dropped mid-body", {.body = padded(4096), .drop_mid_body = true}, down, down},
  };
  for (const auto& c : cases) {
    // Each case replaces the routes, so answers from earlier cases do not carry over.
    Answer(c.answer);
    struct Side {
      const IdentityProvider* provider;
      const Outcome& want;
      const ErrorKind& unavailable;
    };
    const Side sides[] = {{wechat_.get(), c.wechat, ErrWechatUnavailable},
                          {taptap_.get(), c.taptap, ErrTapTapUnavailable}};
    for (const auto& side : sides) {
      auto got = side.provider->Exchange(ctx_, "code-1");
      if (side.want.openid != nullptr) {
        ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
        EXPECT_EQ(*got, side.want.openid) << c.name;
        continue;
      }
      ASSERT_FALSE(got.has_value()) << c.name;
      // A null kind in the outcome means the provider's own unavailability error.
      const ErrorKind& want = side.want.kind ? *side.want.kind : side.unavailable;
      EXPECT_TRUE(got.error().Is(want)) << c.name << ": " << got.error().message();
      // The fixed text alone: no cause, so no URL or secret travels with it.
      EXPECT_EQ(got.error().message(), want.text()) << c.name;
      EXPECT_EQ(got.error().cause(), nullptr) << c.name;
    }
  }
}

// 256 bytes is the largest accepted openid; the table shows 257 refused.
TEST_F(ExchangeTest, OpenIDOf256BytesIsAccepted) {
  const std::string openid(256, 'o');
  Answer({.body = R"({"openid":")" + openid + R"(","session_key":"k"})"});
  EXPECT_EQ(wechat_->Exchange(ctx_, "c").value_or(""), openid);
}

TEST_F(ExchangeTest, RedirectIsNotFollowed) {
  // The 302 carries a valid body and points at a second route; the exchange must act only on the
  // 302.
  Answer({.status = 302,
          .headers = {{"Location", server_.Url("/second")}},
          .body = R"({"openid":"o-1","session_key":"k"})"});
  server_.Route("/second", {.body = R"({"openid":"o-2","session_key":"k"})"});
  auto w = wechat_->Exchange(ctx_, "c");
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(w.error().Is(ErrWechatUnavailable));
  auto t = taptap_->Exchange(ctx_, "c");
  ASSERT_FALSE(t.has_value());
  EXPECT_TRUE(t.error().Is(ErrTapTapUnavailable));
  // Zero hits on /second shows that neither provider followed the redirect.
  EXPECT_EQ(server_.Hits("/second"), 0u);
}

TEST_F(ExchangeTest, SlowAnswerTimesOut) {
  // A 200 ms client against an answer delayed by 30 s, so the timeout ends the exchange.
  auto quick = NewClient(200ms);
  auto w = NewWechatForTest("wx-app", "s", server_.Url(kWechatPath), quick);
  auto t = NewTapTapForTest("tap-app", "s", server_.Url(kTapTapPath), quick);
  Answer({.body = R"({"openid":"o-1","session_key":"k"})", .delay = 30s});
  auto rw = w->Exchange(ctx_, "c");
  ASSERT_FALSE(rw.has_value());
  EXPECT_TRUE(rw.error().Is(ErrWechatUnavailable));
  auto rt = t->Exchange(ctx_, "c");
  ASSERT_FALSE(rt.has_value());
  EXPECT_TRUE(rt.error().Is(ErrTapTapUnavailable));
}

TEST_F(ExchangeTest, CancelledCallerEndsTheExchange) {
  Answer({.body = R"({"openid":"o-1","session_key":"k"})", .hold = true});
  // The context is cancelled before Exchange is called, and the result must be the provider's
  // unavailability error.
  auto [ctx, cancel] = ctx_.WithCancel();
  cancel();
  auto r = wechat_->Exchange(ctx, "c");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrWechatUnavailable));
}

TEST_F(ExchangeTest, UntrustedCertificateIsUnavailable) {
  // A server whose certificate comes from a different authority; the client trusts only the
  // fixture's authority.
  CertAuthority other;
  FakeServer stranger(other.Issue({"IP:127.0.0.1"}));
  stranger.Route(std::string(kWechatPath), {.body = R"({"openid":"o-1","session_key":"k"})"});
  auto p = NewWechatForTest("wx-app", "s", stranger.Url(kWechatPath), client_);
  auto r = p->Exchange(ctx_, "c");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrWechatUnavailable));
  // Zero hits: the handshake fails before any request is recorded.
  EXPECT_EQ(stranger.Hits(kWechatPath), 0u);
}

TEST_F(ExchangeTest, PlainHTTPEndpointIsRefused) {
  FakeServer plain;
  plain.Route(std::string(kWechatPath), {.body = R"({"openid":"o-1","session_key":"k"})"});
  auto p = NewWechatForTest("wx-app", "s", plain.Url(kWechatPath), client_);
  auto r = p->Exchange(ctx_, "c");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrWechatUnavailable));
  // Zero hits: the https-only scheme setting from ProviderClientOptions stops the request before
  // the server sees it.
  EXPECT_EQ(plain.Hits(kWechatPath), 0u);
}

}  // namespace
}  // namespace tavrin::users
