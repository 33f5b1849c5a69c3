/*
 * Tests the router that New builds without the gameplay or common modules. The tests cover health
 * and readiness without a token, the capabilities document, and the guard, 501, 503, 404 and 405
 * answers of the routes. They also check readiness against a real store that is then closed, and
 * the same router served by the HTTP server over loopback. Every request is served in-process
 * through Router::Serve, except in the last test.
 */
#include "internal/httpapi/server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "internal/httpapi/frame_test_support.h"
#include "internal/platform/http/server.h"
#include "internal/platform/httpclient/client.h"
#include "internal/platform/log/log.h"
#include "internal/platform/thread/thread.h"

namespace tavrin::httpapi {
namespace {

using testing::AnswerCode;
using testing::GameRequest;
using testing::kToken;
using testing::TestConfig;

// A failed build is recorded as a non-fatal failure, and the helper then returns null.
std::unique_ptr<http::Router> Build(std::shared_ptr<const users::UserService> users,
                                    const config::Config& config, Options options = {}) {
  auto router = New("1.2.3", std::move(users), config, std::move(options));
  EXPECT_TRUE(router.has_value()) << router.error().message();
  return router ? std::move(*router) : nullptr;
}

// The expected capabilities body when no module or user service is present: every flag is false,
// the methods object is empty, and the game id is the g1 of TestConfig. The body ends with the
// newline that the writer appends.
const std::string kCapabilitiesNone =
    R"({"apiVersion":"v1","capabilities":{"ads":false,"archives":false,"gifts":false,)"
    R"("leaderboards":false,"stamina":false,"sync":false,"taptapLogin":false,"users":false,)"
    R"("wechatLogin":false},"gameId":"g1","platformLoginMethods":{},"serviceVersion":"1.2.3",)"
    R"("transportEnabled":false})"
    "\n";

TEST(New, HealthAndReadinessNeedNoToken) {
  auto router = Build(nullptr, TestConfig());
  http::Request health("GET", "/healthz");
  http::Response w = router->Serve(health);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "{\"status\":\"alive\",\"version\":\"1.2.3\"}\n");
  EXPECT_EQ(w.headers.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(w.headers.Get("Cache-Control"), "no-store");

  http::Request ready("GET", "/readyz");
  w = router->Serve(ready);
  // Without a user service the readiness check fails before any store is reached.
  EXPECT_EQ(w.status, 503);
  EXPECT_EQ(w.body, "{\"code\":\"NOT_READY\",\"message\":\"User storage is unavailable\"}\n");
}

TEST(New, CapabilitiesWithoutModules) {
  auto router = Build(nullptr, TestConfig());
  http::Request r = GameRequest("GET", "/v1/games/g1/capabilities");
  http::Response w = router->Serve(r);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, kCapabilitiesNone);
}

// A worker alone turns sync on while transport stays off. The second build has a RelayURL but no
// worker and shows the reverse.
TEST(New, SyncWithoutRelayURLIsNoTransport) {
  config::Config c = TestConfig();
  auto worker = std::make_shared<sync::Worker>();
  auto router = Build(nullptr, c, Options{.Worker = worker});
  http::Request r = GameRequest("GET", "/v1/games/g1/capabilities");
  const json::Value v = testing::AnswerJSON(router->Serve(r));
  EXPECT_TRUE(v.Find("capabilities")->Find("sync")->boolean());
  EXPECT_FALSE(v.Find("transportEnabled")->boolean());

  c.Sync.RelayURL = "https://relay.example/";
  // The worker is deliberately left out of this build, so sync must read false.
  router = Build(nullptr, c);
  http::Request again = GameRequest("GET", "/v1/games/g1/capabilities");
  const json::Value w = testing::AnswerJSON(router->Serve(again));
  EXPECT_FALSE(w.Find("capabilities")->Find("sync")->boolean());
  EXPECT_TRUE(w.Find("transportEnabled")->boolean());
}

TEST(New, RoutesWithoutModules) {
  auto router = Build(nullptr, TestConfig());
  struct Case {
    std::string label;
    std::string method;
    std::string target;
    bool token;
    int status;
    std::string code;  // of a JSON answer
  };
  // Each case states whether the game token is sent, and expects either the JSON error code of a
  // handler or the router's own plain-text answer.
  const Case cases[] = {
      {"guard first", "POST", "/v1/games/g1/events", false, 401, "UNAUTHORIZED"},
      {"absent module", "POST", "/v1/games/g1/events", true, 501, "NOT_IMPLEMENTED"},
      {"absent archive read", "GET", "/v1/games/g1/archives/p1/0", true, 501, "NOT_IMPLEMENTED"},
      {"absent archive write", "PUT", "/v1/games/g1/archives/p1/0", true, 501, "NOT_IMPLEMENTED"},
      {"absent reservation", "POST", "/v1/games/g1/gifts/reservations", true, 501,
       "NOT_IMPLEMENTED"},
      {"absent confirmation", "POST", "/v1/games/g1/gifts/reservations/c1/confirm", true, 501,
       "NOT_IMPLEMENTED"},
      {"capabilities need the token", "GET", "/v1/games/g1/capabilities", false, 401,
       "UNAUTHORIZED"},
      {"no account service", "POST", "/v1/games/g1/auth/app/login", true, 503, "NOT_READY"},
      {"no account service, code login", "POST", "/v1/games/g1/users/wechat-login", true, 503,
       "NOT_READY"},
      {"no account service, sessions", "POST", "/v1/games/g1/users/sessions/validate", true, 503,
       "NOT_READY"},
      {"no account service, guard first", "POST", "/v1/games/g1/users/identities/list", false, 401,
       "UNAUTHORIZED"},
      {"read that does not exist", "GET", "/v1/games/g1/events/e1", true, 404, ""},
      {"other method only", "GET", "/v1/games/g1/events", true, 405, ""},
      {"no feature routes", "GET", "/v1/games/g1/stamina/players/p1", true, 404, ""},
      {"unknown path", "GET", "/nowhere", false, 404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Requests without a token are built bare, so the game guard rejects them before any handler
    // runs.
    http::Request r = c.token ? GameRequest(c.method, c.target) : http::Request(c.method, c.target);
    http::Response w = router->Serve(r);
    EXPECT_EQ(w.status, c.status);
    // An empty code means the router answered by itself, and that answer is plain text rather than
    // JSON.
    if (!c.code.empty()) {
      EXPECT_EQ(AnswerCode(w), c.code);
    } else {
      EXPECT_EQ(w.headers.Get("Content-Type"), "text/plain; charset=utf-8");
    }
    // /events has only its POST route registered, so Allow lists just POST.
    if (c.status == 405) {
      EXPECT_EQ(w.headers.Get("Allow"), "POST");
    }
  }
}

// Password login and the session routes report a missing user service through different handlers,
// and the two use different messages.
TEST(New, AccountServiceAbsentMessagesDiffer) {
  auto router = Build(nullptr, TestConfig());
  http::Request limited = GameRequest("POST", "/v1/games/g1/auth/app/login", "{}");
  EXPECT_EQ(router->Serve(limited).body,
            "{\"code\":\"NOT_READY\",\"message\":\"User storage unavailable\"}\n");
  http::Request session = GameRequest("POST", "/v1/games/g1/users/sessions/logout", "{}");
  EXPECT_EQ(router->Serve(session).body,
            "{\"code\":\"NOT_READY\",\"message\":\"User module is unavailable\"}\n");
}

class ReadyTest : public testing::StoreFixture {};

TEST_F(ReadyTest, PingsTheAccountStore) {
  // The account service runs over the fixture's store with the app password method; sessions last
  // 24 hours.
  auto users = std::make_shared<const users::UserService>(users::NewAuthService(
      db_, "g1", "ab", {{"app", {"password"}}}, {}, {}, std::chrono::hours(24)));
  auto router = Build(users, TestConfig());
  http::Request r("GET", "/readyz");
  http::Response w = router->Serve(r);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "{\"status\":\"ready\"}\n");

  // The router is reused, so only the closed store can explain the change from 200 to 503.
  db_->Close();
  http::Request again("GET", "/readyz");
  EXPECT_EQ(router->Serve(again).status, 503);
}

// The router served by the real HTTP server on a loopback port.
TEST(New, OverLoopback) {
  auto router = Build(nullptr, TestConfig());
  log::CaptureSink sink;
  log::Logger logger(sink);
  http::Options opts;
  // Port 0 lets the system pick a free port, which is read back through port() below.
  opts.listen = "127.0.0.1:0";
  opts.io_threads = 1;
  auto server = http::Server::New(opts, *router, logger);
  ASSERT_TRUE(server.has_value()) << server.error().message();
  // Listen happens before the serving thread starts, so the port is bound and known before the
  // client connects.
  ASSERT_TRUE((*server)->Listen());
  thread::Thread serving([&] { (void)(*server)->Serve(); });

  httpclient::Options copts;
  copts.schemes = {"http"};
  copts.timeout = std::chrono::seconds(10);
  httpclient::Client client(copts);
  const std::string base = "http://127.0.0.1:" + std::to_string((*server)->port());

  auto health = client.Do(Context(), {.method = "GET", .url = base + "/healthz"});
  ASSERT_TRUE(health.has_value()) << health.error().message();
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, "{\"status\":\"alive\",\"version\":\"1.2.3\"}\n");

  auto caps =
      client.Do(Context(), {.method = "GET",
                            .url = base + "/v1/games/g1/capabilities",
                            .headers = {{"Authorization", "Bearer " + std::string(kToken)}}});
  ASSERT_TRUE(caps.has_value()) << caps.error().message();
  EXPECT_EQ(caps->status, 200);
  EXPECT_EQ(caps->body, kCapabilitiesNone);
  // The header is checked on the wire to show that it reaches clients, not only Router::Serve.
  EXPECT_EQ(caps->Header("Cache-Control"), "no-store");

  // Shutdown, with a five-second deadline, makes Serve return, so the thread can be joined; the
  // test then waits for any handler still running.
  ASSERT_TRUE((*server)->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5)));
  serving.join();
  (*server)->WaitHandlers();
}

}  // namespace
}  // namespace tavrin::httpapi
