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
    gameplay->clock = &clock_;
    auto worker = std::make_shared<sync::Worker>();
    worker->DB = db_;
    worker->GameID = game;
    worker->Gameplay = *gameplay;
    worker->clock = &clock_;
    auto features = common::New(ctx_, db_, game, testing::Stamina(),
                                testing::Ads({testing::Rewarded()}), {{"score", "desc"}}, clock_);
    ASSERT_TRUE(features.has_value()) << features.error().message();
    auto router = New("1.2.3", users, testing::TestConfig(),
                      {.Gameplay = gameplay,
                       .Worker = worker,
                       .Common = std::make_shared<const common::Service>(std::move(*features))});
    ASSERT_TRUE(router.has_value()) << router.error().message();
    router_ = std::move(*router);

    for (std::string_view statement :
         {"INSERT INTO players(player_id,game_id,created_at,platform) VALUES('a','g1',0,'app')",
          "INSERT INTO archives(player_id,slot,version,data) VALUES('a','s1',1,'{}')"}) {
      auto done = db_->Exec(ctx_, statement, {});
      ASSERT_TRUE(done.has_value()) << statement << ": " << done.error().message();
    }
    const gameplay::Command code{1, "a", true};
    auto applied = gameplay->ApplyCodes(ctx_, std::span<const gameplay::Command>(&code, 1));
    ASSERT_TRUE(applied.has_value()) << applied.error().message();
  }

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

std::string Target(std::string_view target, std::string_view value) {
  std::string out(target);
  out.replace(out.find('@'), 1, value);
  return out;
}

// `pattern` with `param` as "@" and every other parameter a value that the
// fixture holds, so that only the value under test can miss.
std::string Fill(std::string_view pattern, std::string_view param) {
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
  EXPECT_EQ(Serve("GET", "/v1/games/g1/gift-codes/a", "").status, 200);

  // Values a rule refuses before any lookup: the platform (matched against
  // the configuration) and a saved slot's form. See EarlierRefusalsComeFirst.
  const std::set<std::pair<std::string_view, std::string_view>> kRefusedFirst = {
      {"POST", "platform"},
      {"PUT", "slot"},
  };

  int values = 0;
  for (const http::Router::RoutePattern& p : router_->Patterns()) {
    const std::string_view pattern = p.pattern;
    if (!pattern.starts_with(kGamePrefix)) continue;
    const std::string_view suffix = pattern.substr(kGamePrefix.size());
    std::vector<std::string_view> bodies;
    const auto [from, to] = kBodies.equal_range({p.method, suffix});
    for (auto it = from; it != to; ++it) bodies.push_back(it->second);
    if (bodies.empty()) bodies.push_back("");

    for (size_t open = suffix.find('{'); open != suffix.npos; open = suffix.find('{', open + 1)) {
      const std::string_view param = suffix.substr(open + 1, suffix.find('}', open) - open - 1);
      if (kRefusedFirst.contains({p.method, param})) continue;
      ++values;
      for (std::string_view body : bodies) {
        for (std::string_view value : kUnstorable) {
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
  for (const Case& c : kCases) {
    for (std::string_view value : kUnstorable) {
      const std::string target = Target(c.route.target, value);
      http::Response w = Serve(std::string(c.route.method), target, std::string(c.route.body));
      EXPECT_EQ(w.status, c.status) << c.route.method << " " << target << " " << c.route.body;
      EXPECT_EQ(w.body, c.body) << c.route.method << " " << target << " " << c.route.body;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, PathParamsTest, storage::testing::kBothBackends,
                         storage::testing::BackendName);

}  // namespace
}  // namespace tavrin::httpapi
