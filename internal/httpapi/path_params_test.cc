/*
 * Runs the game routes on each storage backend against text that no stored row can hold: path
 * values, query values and body strings with a NUL or with bytes that are not UTF-8. The fixture
 * wires the users, gameplay, sync worker and common services to one fresh store and one fake
 * clock, builds the router, then seeds player "a", archive "a"/"s1" and one gameplay command. Fill
 * and Target turn router patterns into request targets, and each test checks exact answers, with
 * the same expectations on both stores.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/common/service.h"
#include "internal/gameplay/gameplay.h"
#include "internal/httpapi/frame_test_support.h"
#include "internal/httpapi/routes_test_support.h"
#include "internal/httpapi/server.h"
#include "internal/platform/crypto/crypto.h"
#include "internal/platform/http/request.h"
#include "internal/platform/time/time.h"
#include "internal/storage/test_support.h"
#include "internal/sync/worker.h"
#include "internal/users/service.h"

namespace tavrin::httpapi {
namespace {

using storage::testing::Backend;

// A splash placement, given to the ads service beside the rewarded one; the splash-event cases
// send "sp1" as the right type, and the ad-context case with "sp1" expects 400.
common::Placement Splash() {
  common::Placement p;
  p.ID = "sp1";
  p.Type = "splash";
  return p;
}

// Each test gets its own fresh store of the backend under test; every service shares db_, the game
// id kGameID and clock_, so rows the tests insert straight into db_ are the rows the routes read.
class PathParamsTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    TAVRIN_OPEN_FRESH_STORE(store_, GetParam(), testing::kGameID);
    db_ = store_->db();
    const std::string game(testing::kGameID);
    auto users = std::make_shared<const users::UserService>(users::NewAuthService(
        db_, game, "ab", {{"app", {"password"}}}, {}, {}, std::chrono::hours(24)));
    auto gameplay = std::make_shared<gameplay::Service>();
    gameplay->DB = db_;
    gameplay->GameID = game;
    // Gameplay and worker both keep the address of clock_, a fixture member fixed at testing::kT0.
    gameplay->clock = &clock_;
    auto worker = std::make_shared<sync::Worker>();
    worker->DB = db_;
    worker->GameID = game;
    // Assigned after gameplay's DB, GameID and clock are set, so what the worker holds of it
    // carries them.
    worker->Gameplay = *gameplay;
    worker->clock = &clock_;
    // Stamina rules, the rewarded and splash placements, and the field "score" with "desc";
    // "score" is what Fill gives every {field}, so a leaderboard route can only miss on the value
    // under test.
    auto features = common::New(ctx_, db_, game, testing::Stamina(),
                                testing::Ads({testing::Rewarded(), Splash()}), {{"score", "desc"}}, clock_);
    ASSERT_TRUE(features.has_value()) << features.error().message();
    // Besides users, the router gets the gameplay, worker and common services; its Patterns drive
    // UnstorableValuesAreNotFound.
    auto router = New("1.2.3", users, testing::TestConfig(),
                      {.Gameplay = gameplay,
                       .Worker = worker,
                       .Common = std::make_shared<const common::Service>(std::move(*features))});
    ASSERT_TRUE(router.has_value()) << router.error().message();
    router_ = std::move(*router);

    // Player "a" and its archive slot "s1" at version 1, written straight into the tables; "a" and
    // "s1" are what Fill gives the other parameters, and the archive bodies send expectedVersion 0
    // and 1 against this row.
    for (std::string_view statement :
         {"INSERT INTO players(player_id,game_id,created_at,platform) VALUES('a','g1',0,'app')",
          "INSERT INTO archives(player_id,slot,version,data) VALUES('a','s1',1,'{}')"}) {
      auto done = db_->Exec(ctx_, statement, {});
      ASSERT_TRUE(done.has_value()) << statement << ": " << done.error().message();
    }
    // One command for "a" applied through gameplay; afterwards GET gift-codes/a answers 200, as
    // the first test checks.
    const gameplay::Command code{1, "a", true};
    auto applied = gameplay->ApplyCodes(ctx_, std::span<const gameplay::Command>(&code, 1));
    ASSERT_TRUE(applied.has_value()) << applied.error().message();
  }

  // Builds a request with the game token and JSON content type and serves it in process; a query
  // string stays in target as given, percent escapes included.
  http::Response Serve(std::string method, const std::string& target, const std::string& body) {
    http::Request r = testing::GameRequest(std::move(method), target, body);
    return router_->Serve(r);
  }

  Context ctx_;
  FakeClock clock_ = FakeClock::AtUnixSeconds(testing::kT0);
  std::unique_ptr<storage::testing::FreshStore> store_;
  std::shared_ptr<sql::DB> db_;
  std::unique_ptr<http::Router> router_;
};

struct Route {
  std::string_view method;
  std::string_view target;  // "@" stands for the path value under test
  std::string_view body;
};

// Path values that no stored row can hold: PostgreSQL refuses each of them
// in a text parameter. "a%00b" would find the rows of "a" if cut at the NUL.
constexpr std::string_view kUnstorable[] = {"a%00b", "%ff%fe", "a%c3", "%ed%a0%80", "%c0%80"};

// Replaces only the first "@", so target must hold one: find would give npos and replace then
// throws std::out_of_range. E.g. "/v1/games/g1/archives/@/s1" with "a%00b" gives
// "/v1/games/g1/archives/a%00b/s1".
std::string Target(std::string_view target, std::string_view value) {
  std::string out(target);
  out.replace(out.find('@'), 1, value);
  return out;
}

// `pattern` with `param` as "@" and every other parameter a value that the
// fixture holds, so that only the value under test can miss.
std::string Fill(std::string_view pattern, std::string_view param) {
  // Copies the text between braces as it stands and swaps each {name}: the parameter under test
  // becomes "@", gameID kGameID, field "score", slot "s1", any other "a". E.g.
  // "/v1/games/{gameID}/archives/{playerID}/{slot}" with "playerID" gives
  // "/v1/games/g1/archives/@/s1". Each "{" needs a closing "}".
  std::string out;
  size_t i = 0;
  while (i < pattern.size()) {
    const size_t open = pattern.find('{', i);
    if (open == std::string_view::npos) {
      out.append(pattern.substr(i));
      break;
    }
    const size_t close = pattern.find('}', open);
    const std::string_view name = pattern.substr(open + 1, close - open - 1);
    out.append(pattern.substr(i, open - i));
    if (name == param) {
      out += '@';
    } else if (name == "gameID") {
      out += testing::kGameID;
    } else if (name == "field") {
      out += "score";
    } else if (name == "slot") {
      out += "s1";
    } else {
      out += "a";
    }
    i = close + 1;
  }
  return out;
}

// Every path value of every game route, in turn.
TEST_P(PathParamsTest, UnstorableValuesAreNotFound) {
  // Bodies each route reads whole, so that the path value decides.
  const std::multimap<std::pair<std::string_view, std::string_view>, std::string_view> kBodies = {
      {{"PUT", "/archives/{playerID}/{slot}"}, R"({"expectedVersion":0,"data":{}})"},
      {{"PUT", "/archives/{playerID}/{slot}"}, R"({"expectedVersion":1,"data":{}})"},
      {{"POST", "/stamina/purchases/{orderID}/confirm"},
       R"({"playerId":"a","debitReference":"r1"})"},
      {{"POST", "/stamina/purchases/{orderID}/cancel"},
       R"({"playerId":"a","debitReference":"r1"})"},
      {{"POST", "/ads/contexts/{contextID}/redeem"}, R"({"playerId":"a"})"},
      {{"POST", "/ads/contexts/{contextID}/confirm"},
       R"({"playerId":"a","fulfillmentReference":"r1"})"},
  };
  // The rows that a value cut short at its NUL would find.
  EXPECT_EQ(Serve("GET", "/v1/games/g1/archives/a/s1", "").status, 200);
  // Both lookups hit, so a later 404 for "a%00b" shows the value was not cut at its NUL to "a".
  EXPECT_EQ(Serve("GET", "/v1/games/g1/gift-codes/a", "").status, 200);

  // Values a rule refuses before any lookup: the platform (matched against
  // the configuration) and a saved slot's form. See EarlierRefusalsComeFirst.
  const std::set<std::pair<std::string_view, std::string_view>> kRefusedFirst = {
      {"POST", "platform"},
      {"PUT", "slot"},
  };

  // Counts the route parameters checked; the last check fails the test instead of letting it pass
  // with nothing checked.
  int values = 0;
  for (const http::Router::RoutePattern& p : router_->Patterns()) {
    const std::string_view pattern = p.pattern;
    // Only routes under kGamePrefix; kBodies and kRefusedFirst are keyed by the rest of the
    // pattern.
    if (!pattern.starts_with(kGamePrefix)) continue;
    const std::string_view suffix = pattern.substr(kGamePrefix.size());
    std::vector<std::string_view> bodies;
    // A route can have several bodies: the archive PUT is tried with expectedVersion 0 and with
    // the seeded version 1, so neither form gets past the value.
    const auto [from, to] = kBodies.equal_range({p.method, suffix});
    for (auto it = from; it != to; ++it) bodies.push_back(it->second);
    if (bodies.empty()) bodies.push_back("");

    // Each "{...}" of the suffix in turn; for "/archives/{playerID}/{slot}" that is playerID, then
    // slot, each time with the other one filled in by Fill.
    for (size_t open = suffix.find('{'); open != suffix.npos; open = suffix.find('{', open + 1)) {
      const std::string_view param = suffix.substr(open + 1, suffix.find('}', open) - open - 1);
      // These values answer 503 or 400 before any lookup, so a 404 cannot be expected;
      // EarlierRefusalsComeFirst checks them.
      if (kRefusedFirst.contains({p.method, param})) continue;
      ++values;
      for (std::string_view body : bodies) {
        for (std::string_view value : kUnstorable) {
          // Built from the full pattern, so {gameID} in the prefix becomes "g1" and only param
          // carries the unstorable value; the whole body must then be the NOT_FOUND answer.
          const std::string target = Target(Fill(pattern, param), value);
          http::Response w = Serve(p.method, target, std::string(body));
          EXPECT_EQ(w.status, 404) << p.method << " " << target << " " << body;
          EXPECT_EQ(w.body, testing::BusinessBody("NOT_FOUND")) << p.method << " " << target;
        }
      }
    }
  }
  EXPECT_GT(values, 0) << "no route with a path value";
}

// Whatever the route refuses before it would look a row up is still the
// answer, as on a store that merely misses such values.
TEST_P(PathParamsTest, EarlierRefusalsComeFirst) {
  // Three distinct 400 bodies: a generic one, one for JSON that cannot be read and one for bad
  // paging values; each case names the one it expects.
  const std::string invalid = testing::BusinessBody("INVALID_REQUEST");
  const std::string bad_json = R"({"code":"INVALID_REQUEST","message":"Invalid JSON request"})"
                               "\n";
  const std::string pagination = R"({"code":"INVALID_REQUEST","message":"Invalid pagination"})"
                                 "\n";
  const std::string credentials =
      R"({"loginMethod":"password","loginName":"alice","password":"pw-123456"})";
  struct Case {
    Route route;
    int status;
    std::string body;
  };
  // Each case breaks a rule the route applies before its lookup: a game id in the path that gets
  // 401, a platform that is not configured (503), an invalid archive body or slot, unreadable
  // JSON, or bad paging. The redeem body with "player" instead of "playerId" gets the
  // unreadable-JSON answer, not the generic one.
  const Case kCases[] = {
      {{"GET", "/v1/games/@/gift-codes/a", ""},
       401,
       R"({"code":"UNAUTHORIZED","message":"Invalid game credentials"})"
       "\n"},
      {{"POST", "/v1/games/g1/auth/@/login", credentials},
       503,
       R"({"code":"PLATFORM_DISABLED","message":"Login platform is not configured"})"
       "\n"},
      {{"PUT", "/v1/games/g1/archives/@/s1", R"({"expectedVersion":-1,"data":{}})"}, 400, invalid},
      {{"PUT", "/v1/games/g1/archives/@/s1", R"({"expectedVersion":0,"data":null})"}, 400, invalid},
      {{"PUT", "/v1/games/g1/archives/@/s1", R"({"expectedVersion":0})"}, 400, invalid},
      {{"PUT", "/v1/games/g1/archives/a/@", R"({"expectedVersion":0,"data":{}})"}, 400, invalid},
      {{"PUT", "/v1/games/g1/archives/@/s1", "{"}, 400, bad_json},
      {{"GET", "/v1/games/g1/stamina/players/@/logs?limit=0", ""}, 400, invalid},
      {{"GET", "/v1/games/g1/stamina/players/@/logs?afterId=-1", ""}, 400, invalid},
      {{"GET", "/v1/games/g1/stamina/players/@/logs?limit=x", ""}, 400, pagination},
      {{"POST", "/v1/games/g1/stamina/purchases/@/confirm", ""}, 400, bad_json},
      {{"POST", "/v1/games/g1/ads/contexts/@/redeem", R"({"player":"a"})"}, 400, bad_json},
      {{"GET", "/v1/games/g1/leaderboards/@?offset=x", ""}, 400, pagination},
  };
  // Every case with each of the five unstorable values in the "@" position; status and body must
  // both match exactly.
  for (const Case& c : kCases) {
    for (std::string_view value : kUnstorable) {
      const std::string target = Target(c.route.target, value);
      http::Response w = Serve(std::string(c.route.method), target, std::string(c.route.body));
      EXPECT_EQ(w.status, c.status) << c.route.method << " " << target << " " << c.route.body;
      EXPECT_EQ(w.body, c.body) << c.route.method << " " << target << " " << c.route.body;
    }
  }
}


// "status CODE" of an answer, CODE empty for one without a code.
std::string Outcome(const http::Response& w) {
  // E.g. "404 NOT_FOUND", or "200 " for a success with no code; AnswerCode fails the test on a
  // body that is not one JSON value and a line feed.
  return std::to_string(w.status) + " " + testing::AnswerCode(w);
}

// A string field of the answer, or empty when it is absent or not a string; reads the session
// token, order id and context id below.
std::string Field(const http::Response& w, std::string_view key) {
  const json::Value v = testing::AnswerJSON(w);
  const json::Value* field = v.Find(key);
  return field != nullptr && field->is_string() ? field->string() : "";
}

// Every query value and body text of the game routes, with a NUL and with
// bytes that are not UTF-8 (which the body reader turns into U+FFFD). The
// answers are written out once for both stores: a lookup of such text
// misses, text the service would store is refused by its own rules.
TEST_P(PathParamsTest, QueryAndBodyTextAnswersAsOnSQLite) {
  // Registers "alice" with "pw-123456", so the login, bind and unbind cases that send those
  // credentials reach a real account.
  const std::string token = Field(
      Serve("POST", "/v1/games/g1/auth/app/register",
            R"({"loginMethod":"password","loginName":"alice","password":"pw-123456"})"),
      "sessionToken");
  // A purchase and an ad context for player "a", so the routes below get real ids and only the
  // value under test can miss.
  const std::string order =
      Field(Serve("POST", "/v1/games/g1/stamina/purchases",
                  R"({"playerId":"a","product":"small","idempotencyKey":"k0"})"),
            "orderId");
  const std::string ad = Field(Serve("POST", "/v1/games/g1/ads/contexts",
                                     R"({"playerId":"a","placementId":"rw1","idempotencyKey":"k0"})"),
                               "contextId");
  ASSERT_FALSE(token.empty() || order.empty() || ad.empty());
  // The opening of a body with the session token; each case appends its own fields and the closing
  // brace.
  const std::string session = R"({"sessionToken":")" + token + R"(",)";
  const std::string long_token(63, 'a');  // the value makes it 64 bytes, a token's length
  // The end of an event body; the event cases open the object with their own fields and finish
  // with this text.
  const std::string event = R"("occurredAt":"2023-11-14T22:00:00Z","data":{"x":1},)"
                            R"("fieldLabels":{"x":"X"}})";

  struct Case {
    std::string method;
    std::string target;  // "@" in a query: the value under test, percent-encoded
    std::string body;    // "@" in a body: the value under test inside a JSON string
    std::string nul;     // the answer with a NUL
    std::string bad;     // the answer with bytes that are not UTF-8
  };
  const std::string login = "/v1/games/g1/auth/app/login";
  const std::string reg = "/v1/games/g1/auth/app/register";
  const std::string purchase = "/v1/games/g1/stamina/purchases/" + order;
  const std::string context = "/v1/games/g1/ads/contexts/" + ad;
  // Where nul and bad differ, the NUL is refused with 400, while the non-UTF-8 byte, read as
  // U+FFFD, is text the service takes on as any other value: 200 for a new consume event id, 409
  // for the ad fulfillment reference. Cases share one store and run in order, NUL first, so the
  // writes they accept stay in place for later cases.
  const Case kCases[] = {
      {"POST", login, R"({"loginMethod":"password","loginName":"@","password":"pw-123456"})",
       "401 INVALID_CREDENTIALS", "401 INVALID_CREDENTIALS"},
      {"POST", login, R"({"loginMethod":"password","loginName":"alice","password":"@"})",
       "401 INVALID_CREDENTIALS", "401 INVALID_CREDENTIALS"},
      {"POST", login, R"({"loginMethod":"@","loginName":"alice","password":"pw-123456"})",
       "400 UNSUPPORTED_LOGIN_METHOD", "400 UNSUPPORTED_LOGIN_METHOD"},
      {"POST", reg, R"({"loginMethod":"password","loginName":"@","password":"pw-123456"})",
       "401 INVALID_CREDENTIALS", "401 INVALID_CREDENTIALS"},
      {"POST", reg, R"({"loginMethod":"password","loginName":"bob","password":"pw-12345@"})",
       "401 INVALID_CREDENTIALS", "401 INVALID_CREDENTIALS"},
      {"POST", "/v1/games/g1/users/identities/list", R"({"sessionToken":"@"})",
       "401 INVALID_SESSION", "401 INVALID_SESSION"},
      {"POST", "/v1/games/g1/users/identities/bind",
       session + R"("credential":{"loginMethod":"password","loginName":"@","password":"pw-123456"}})",
       "401 INVALID_CREDENTIALS", "401 INVALID_CREDENTIALS"},
      {"POST", "/v1/games/g1/users/identities/unbind",
       session + R"("loginMethod":"@","proof":{"loginMethod":"password","loginName":"alice",)"
                 R"("password":"pw-123456"}})",
       "401 INVALID_CREDENTIALS", "401 INVALID_CREDENTIALS"},
      {"POST", "/v1/games/g1/users/sessions/validate", R"({"sessionToken":")" + long_token + R"(@"})",
       "401 INVALID_SESSION", "401 INVALID_SESSION"},
      {"POST", "/v1/games/g1/users/sessions/logout", R"({"sessionToken":")" + long_token + R"(@"})",
       "401 INVALID_SESSION", "401 INVALID_SESSION"},
      {"POST", "/v1/games/g1/gifts/reservations",
       R"({"playerId":"@","cdkey":"a","idempotencyKey":"k1"})", "404 NOT_FOUND", "404 NOT_FOUND"},
      {"POST", "/v1/games/g1/gifts/reservations",
       R"({"playerId":"a","cdkey":"@","idempotencyKey":"k1"})", "404 NOT_FOUND", "404 NOT_FOUND"},
      {"POST", "/v1/games/g1/gifts/reservations",
       R"({"playerId":"a","cdkey":"a","idempotencyKey":"@"})", "400 INVALID_REQUEST",
       "400 INVALID_REQUEST"},
      // The service's own refusal still comes first.
      {"POST", "/v1/games/g1/gifts/reservations",
       R"({"playerId":"@","cdkey":"a","idempotencyKey":"k 1"})", "400 INVALID_REQUEST",
       "400 INVALID_REQUEST"},
      {"POST", "/v1/games/g1/events", R"({"eventId":"e1","playerId":"@",)" + event,
       "404 NOT_FOUND", "404 NOT_FOUND"},
      {"POST", "/v1/games/g1/events", R"({"eventId":"e1","playerId":"@","gameId":"g2",)" + event,
       "400 INVALID_REQUEST", "400 INVALID_REQUEST"},
      {"POST", "/v1/games/g1/events", R"({"eventId":"e1","gameId":"@","playerId":"a",)" + event,
       "400 INVALID_REQUEST", "400 INVALID_REQUEST"},
      {"POST", "/v1/games/g1/events", R"({"eventId":"e1","playerId":"a","cdkey":"@",)" + event,
       "404 NOT_FOUND", "404 NOT_FOUND"},
      {"GET", "/v1/games/g1/export?afterId=@", "", "200 ", "200 "},
      // Archive data is kept as the JSON text sent: an escaped NUL is plain
      // text there, bytes that are not UTF-8 break the save rule.
      {"PUT", "/v1/games/g1/archives/a/s1", R"({"expectedVersion":1,"data":{"k":"@"}})", "200 ",
       "400 INVALID_REQUEST"},
      {"POST", "/v1/games/g1/stamina/consume",
       R"({"playerId":"@","eventId":"ev1","amount":1,"reason":"r"})", "404 NOT_FOUND",
       "404 NOT_FOUND"},
      {"POST", "/v1/games/g1/stamina/consume",
       R"({"playerId":"@","eventId":"ev1","amount":0,"reason":"r"})", "400 INVALID_REQUEST",
       "400 INVALID_REQUEST"},
      {"POST", "/v1/games/g1/stamina/consume",
       R"({"playerId":"a","eventId":"@","amount":1,"reason":"r"})", "400 INVALID_REQUEST", "200 "},
      {"POST", "/v1/games/g1/stamina/reward",
       R"({"playerId":"a","eventId":"ev2","amount":1,"reason":"@"})", "400 INVALID_REQUEST",
       "200 "},
      {"GET", purchase + "?playerId=@", "", "404 NOT_FOUND", "404 NOT_FOUND"},
      {"POST", "/v1/games/g1/stamina/purchases",
       R"({"playerId":"@","product":"small","idempotencyKey":"k2"})", "404 NOT_FOUND",
       "404 NOT_FOUND"},
      {"POST", "/v1/games/g1/stamina/purchases",
       R"({"playerId":"a","product":"@","idempotencyKey":"k3"})", "404 NOT_FOUND",
       "404 NOT_FOUND"},
      {"POST", "/v1/games/g1/stamina/purchases",
       R"({"playerId":"a","product":"small","idempotencyKey":"@"})", "400 INVALID_REQUEST",
       "200 "},
      {"POST", purchase + "/cancel", R"({"playerId":"@","debitReference":"r1"})",
       "404 NOT_FOUND", "404 NOT_FOUND"},
      {"POST", purchase + "/confirm", R"({"playerId":"a","debitReference":"@"})",
       "400 INVALID_REQUEST", "200 "},
      {"POST", "/v1/games/g1/ads/splash-events",
       R"({"eventId":"@","playerId":"a","placementId":"sp1","event":"shown"})",
       "400 INVALID_REQUEST", "200 "},
      {"POST", "/v1/games/g1/ads/splash-events",
       R"({"eventId":"s1","playerId":"@","placementId":"sp1","event":"shown"})", "404 NOT_FOUND",
       "404 NOT_FOUND"},
      {"POST", "/v1/games/g1/ads/splash-events",
       R"({"eventId":"s1","playerId":"@","placementId":"rw1","event":"shown"})",
       "400 INVALID_REQUEST", "400 INVALID_REQUEST"},
      {"POST", "/v1/games/g1/ads/splash-events",
       R"({"eventId":"s1","playerId":"a","placementId":"@","event":"shown"})",
       "400 INVALID_REQUEST", "400 INVALID_REQUEST"},
      {"POST", "/v1/games/g1/ads/splash-events",
       R"({"eventId":"s1","playerId":"a","placementId":"sp1","event":"@"})",
       "400 INVALID_REQUEST", "400 INVALID_REQUEST"},
      {"POST", "/v1/games/g1/ads/contexts",
       R"({"playerId":"@","placementId":"rw1","idempotencyKey":"k4"})", "404 NOT_FOUND",
       "404 NOT_FOUND"},
      {"POST", "/v1/games/g1/ads/contexts",
       R"({"playerId":"@","placementId":"sp1","idempotencyKey":"k4"})", "400 INVALID_REQUEST",
       "400 INVALID_REQUEST"},
      {"POST", "/v1/games/g1/ads/contexts",
       R"({"playerId":"a","placementId":"@","idempotencyKey":"k4"})", "400 INVALID_REQUEST",
       "400 INVALID_REQUEST"},
      {"POST", "/v1/games/g1/ads/contexts",
       R"({"playerId":"a","placementId":"rw1","idempotencyKey":"@"})", "400 INVALID_REQUEST",
       "200 "},
      {"GET", context + "?playerId=@", "", "404 NOT_FOUND", "404 NOT_FOUND"},
      {"POST", context + "/redeem", R"({"playerId":"@"})", "404 NOT_FOUND", "404 NOT_FOUND"},
      {"POST", context + "/confirm", R"({"playerId":"@","fulfillmentReference":"f1"})",
       "404 NOT_FOUND", "404 NOT_FOUND"},
      {"POST", context + "/confirm", R"({"playerId":"a","fulfillmentReference":"@"})",
       "400 INVALID_REQUEST", "409 CONFLICT"},
      {"GET", "/v1/games/g1/ads/wechat-callback?signature=@&timestamp=1&nonce=n&echostr=e", "",
       "400 INVALID_REQUEST", "400 INVALID_REQUEST"},
      {"POST", "/v1/games/g1/leaderboards/scores",
       R"({"eventId":"@","playerId":"a","field":"score","value":1,"revision":1})",
       "400 INVALID_REQUEST", "200 "},
      {"POST", "/v1/games/g1/leaderboards/scores",
       R"({"eventId":"l1","playerId":"@","field":"score","value":1,"revision":1})",
       "404 NOT_FOUND", "404 NOT_FOUND"},
      {"POST", "/v1/games/g1/leaderboards/scores",
       R"({"eventId":"l1","playerId":"@","field":"score","value":1,"revision":0})",
       "400 INVALID_REQUEST", "400 INVALID_REQUEST"},
      {"POST", "/v1/games/g1/leaderboards/scores",
       R"({"eventId":"l1","playerId":"a","field":"@","value":1,"revision":1})",
       "400 INVALID_REQUEST", "400 INVALID_REQUEST"},
  };
  for (const Case& c : kCases) {
    for (const bool nul : {true, false}) {
      std::string target = c.target;
      std::string body = c.body;
      if (body.empty()) {
        target = Target(target, nul ? "a%00" : "a%ff");
      } else {
        body = Target(body, nul ? R"(a\u0000)" : "a\xff");
      }
      const http::Response w = Serve(c.method, target, body);
      EXPECT_EQ(Outcome(w), nul ? c.nul : c.bad) << c.method << " " << target << " " << body;
      EXPECT_NE(w.status, 503) << c.method << " " << target << " " << body;
    }
  }
}

// Stored ids are ASCII, so an after id cut at a NUL selects what the text
// before the NUL selects, and one with bytes from 0x80 on stops above every
// id that shares the text before them.
TEST_P(PathParamsTest, ExportAfterUnstorableIdKeepsByteOrder) {
  // Inserted straight into events with ids that sort by bytes as "a" < "a-1" < "aa" < "b", since
  // '-' is 0x2D, 'a' 0x61 and 'b' 0x62; each payload carries its SHA-256 hex digest.
  for (std::string_view id : {"a", "a-1", "aa", "b"}) {
    const std::string payload = R"({"cdkey":"a","eventId":")" + std::string(id) +
                                R"(","gameId":"g1","occurredAt":"2023-11-14T22:00:00Z",)"
                                R"("playerId":"a","redeemedAt":"2023-11-14T22:00:00Z"})";
    auto done = db_->Exec(
        ctx_, "INSERT INTO events(game_id,event_id,payload,digest,created_at) VALUES(?,?,?,?,0)",
        {"g1", id, payload, crypto::Sha256Hex(payload)});
    ASSERT_TRUE(done.has_value()) << done.error().message();
  }
  struct Case {
    std::string_view after;
    std::vector<std::string> ids;
  };
  // Traced: "a%00" and "a%00zz" select as "a", giving the three ids above it; "a-%00" selects as
  // "a-", which sorts below "a-1"; "a%ff" and "a%c3" sort above "a-1" and "aa" because 0xFF and
  // 0xC3 exceed '-' and 'a', leaving "b"; "%ff" sorts above every id; "%00" selects as empty text,
  // so all four come back.
  const Case kCases[] = {
      {"a", {"a-1", "aa", "b"}},  {"a%00", {"a-1", "aa", "b"}}, {"a%00zz", {"a-1", "aa", "b"}},
      {"a-%00", {"a-1", "aa", "b"}}, {"a%ff", {"b"}},           {"a%c3", {"b"}},
      {"%ff", {}},                {"%00", {"a", "a-1", "aa", "b"}},
  };
  for (const Case& c : kCases) {
    const http::Response w = Serve("GET", "/v1/games/g1/export?afterId=" + std::string(c.after), "");
    ASSERT_EQ(w.status, 200) << c.after << " " << w.body;
    std::vector<std::string> ids;
    const json::Value answer = testing::AnswerJSON(w);
    const json::Value* events = answer.Find("events");
    ASSERT_TRUE(events != nullptr && events->is_array()) << w.body;
    for (const json::Value& e : events->array()) {
      const json::Value* id = e.Find("eventId");
      ASSERT_TRUE(id != nullptr && id->is_string()) << w.body;
      ids.push_back(id->string());
    }
    EXPECT_EQ(ids, c.ids) << c.after;
  }
  // Too long is refused before any statement, NUL or not.
  const std::string long_after = std::string(128, 'a') + "%00";
  EXPECT_EQ(Serve("GET", "/v1/games/g1/export?afterId=" + long_after, "").status, 400);
}

// A code that a SQLite game took from a relay before such codes were refused
// is found by neither the code route nor a reservation, which answer alike.
TEST_P(PathParamsTest, AStoredCodeNoStoreShouldHoldIsMissedByBothRoutes) {
  if (GetParam() == Backend::kPostgreSQL) GTEST_SKIP() << "PostgreSQL cannot hold the code";
  // The length 3 is needed: built from the literal alone, the string would stop at the NUL and
  // hold only "B".
  auto done = db_->Exec(ctx_, "INSERT INTO gift_codes(code,enabled,registered_at) VALUES(?,1,0)",
                        {std::string("B\0C", 3)});
  ASSERT_TRUE(done.has_value()) << done.error().message();
  // The percent-encoded and the JSON-escaped forms of the same code both answer 404, although
  // SQLite holds that exact row.
  EXPECT_EQ(Outcome(Serve("GET", "/v1/games/g1/gift-codes/B%00C", "")), "404 NOT_FOUND");
  EXPECT_EQ(Outcome(Serve("POST", "/v1/games/g1/gifts/reservations",
                          R"({"playerId":"a","cdkey":"B\u0000C","idempotencyKey":"k9"})")),
            "404 NOT_FOUND");
  // "a" still answers 200 on both routes, so the misses above come from the NUL code.
  EXPECT_EQ(Outcome(Serve("GET", "/v1/games/g1/gift-codes/a", "")), "200 ");
  // Reuses key k9 from the missed reservation above and still expects 200.
  EXPECT_EQ(Outcome(Serve("POST", "/v1/games/g1/gifts/reservations",
                          R"({"playerId":"a","cdkey":"a","idempotencyKey":"k9"})")),
            "200 ");
}

INSTANTIATE_TEST_SUITE_P(Backends, PathParamsTest, storage::testing::kBothBackends,
                         storage::testing::BackendName);

}  // namespace
}  // namespace tavrin::httpapi
