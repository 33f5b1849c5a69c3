/*
 * Tests the HTTP routes that Service::Handler builds by serving hand-made requests through the
 * router and reading the store back. HandlerTest takes its service_ and store from RelayFixture
 * and rebuilds router_ in SetUp. Call, AsA and Command each make a bare, bearer or signed request
 * and serve it in one step. ExpectJSON checks the status, the exact body and the two headers every
 * Reply sets. Tests move the store into a chosen state with Exec and force store failures by
 * closing service_.DB, after which routes that touch the store answer 503 or 404.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "internal/platform/http/router.h"
#include "internal/relay/commands.h"
#include "internal/relay/service.h"
#include "internal/relay/test_support.h"
#include "internal/storage/sqlite_store.h"
#include "internal/storage/test_support.h"
#include "internal/transport/transport.h"

namespace tavrin::relay {
namespace {

using testing::kNow;
using testing::kTokenA;
using testing::kTokenB;

// The base event for game-a; cases below derive their bodies by replacing one substring of it,
// such as the code, the game or the first timestamp.
constexpr std::string_view kEvent =
    R"({"eventId":"ev-1","gameId":"game-a","playerId":"p1","cdkey":"GIFT-1",)"
    R"("occurredAt":"2023-11-14T22:00:00Z","redeemedAt":"2023-11-14T22:00:00Z"})";
// The record answer for kEvent fresh from intake: the event echoed inside "event", state pending,
// no attempts yet, and the newline Reply appends.
constexpr std::string_view kPending =
    R"({"event":{"eventId":"ev-1","gameId":"game-a","playerId":"p1","cdkey":"GIFT-1",)"
    R"("occurredAt":"2023-11-14T22:00:00Z","redeemedAt":"2023-11-14T22:00:00Z"},)"
    R"("state":"pending","attempts":0})"
    "\n";

class HandlerTest : public testing::RelayFixture {
 protected:
  void SetUp() override {
    RelayFixture::SetUp();
    router_ = service_.Handler();
  }

  // Adds an Authorization header only when auth is non-empty, so an empty auth tests a request
  // with no header at all.
  http::Response Call(std::string method, std::string_view target, std::string body = "",
                      std::string_view auth = "") {
    http::Request r(std::move(method), target);
    if (!auth.empty()) r.headers.Add("Authorization", std::string(auth));
    r.SetBody(std::move(body));
    return router_->Serve(r);
  }
  // Sends game-a's token under the exact "Bearer " scheme the guard requires.
  http::Response AsA(std::string method, std::string_view target, std::string body = "") {
    return Call(std::move(method), target, std::move(body), "Bearer " + std::string(kTokenA));
  }

  // A platform command for game-a, signed over `body` at the fixed clock.
  http::Response Command(std::string body, std::string_view game = "game-a") {
    // Always signs with game-a's secret and machine id, so pointing it at game-b yields a request
    // signed for the wrong game.
    http::Request r("POST", "/v1/relay/games/" + std::string(game) + "/gift-codes");
    const std::string ts = std::to_string(kNow);
    r.headers.Add("X-Game-Id", "machine-a");
    r.headers.Add("X-Game-Type", "self_game");
    r.headers.Add("X-Game-Timestamp", ts);
    r.headers.Add("X-Game-Signature", transport::Signature("secret-a", "machine-a", ts, body));
    r.SetBody(std::move(body));
    return router_->Serve(r);
  }
  // The game_id text must equal game-a's application id as a decimal string; "7002", "07001" and
  // the number 7001 are each refused below.
  static std::string Register(std::string_view code) {
    return R"({"action":"register_cdkey","cdkey":")" + std::string(code) + R"(","game_id":"7001"})";
  }
  static std::string Disable(std::string_view code) {
    return R"({"action":"disable_cdkey","cdkey":")" + std::string(code) + R"(","game_id":"7001"})";
  }

  std::unique_ptr<http::Router> router_;
};

// Every Reply sets both headers whatever its status; no answer, even 429 or 503, carries
// Retry-After.
void ExpectJSON(const http::Response& res, int status, std::string_view body) {
  EXPECT_EQ(res.status, status) << res.body;
  EXPECT_EQ(res.body, body);
  EXPECT_EQ(res.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(res.headers.Get("Cache-Control"), "no-store");
  EXPECT_FALSE(res.headers.Has("Retry-After"));
}

TEST_F(HandlerTest, HealthReadinessAndRouterAnswers) {
  ExpectJSON(Call("GET", "/healthz"), 200, "{\"status\":\"alive\"}\n");
  ExpectJSON(Call("GET", "/readyz"), 200, "{\"status\":\"ready\"}\n");
  // An unknown path answers 404, and a known path with an unrouted method answers 405.
  EXPECT_EQ(Call("GET", "/v1/relay/games/game-a/nothing").status, 404);
  EXPECT_EQ(Call("DELETE", "/v1/relay/games/game-a/events").status, 405);
  // With the store closed the readiness ping fails and the answer turns 503.
  service_.DB->Close();
  ExpectJSON(Call("GET", "/readyz"), 503, "{\"status\":\"unavailable\"}\n");
}

TEST_F(HandlerTest, BearerGuardGivesOneRefusal) {
  const std::string a(kTokenA);
  // Each case must get the same 401 body, so a caller cannot tell an unknown game, a malformed
  // header or a wrong token apart; the scheme is case-sensitive and game ids are matched exactly.
  const struct {
    const char* name;
    std::string target;
    std::string auth;
  } cases[] = {
      {"unknown game", "/v1/relay/games/game-z/events/ev-1", "Bearer " + a},
      {"no header", "/v1/relay/games/game-a/events/ev-1", ""},
      {"lower-case scheme", "/v1/relay/games/game-a/events/ev-1", "bearer " + a},
      {"no space", "/v1/relay/games/game-a/events/ev-1", "Bearer" + a},
      {"bare token", "/v1/relay/games/game-a/events/ev-1", a},
      {"other game's token", "/v1/relay/games/game-a/events/ev-1",
       "Bearer " + std::string(kTokenB)},
      {"token prefix", "/v1/relay/games/game-a/events/ev-1", "Bearer " + a.substr(0, 33)},
      {"game id case", "/v1/relay/games/Game-a/events/ev-1", "Bearer " + a},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectJSON(Call("GET", c.target, "", c.auth), 401, "{\"code\":\"UNAUTHORIZED\"}\n");
  }
  // Every guarded route, and the right token passes.
  ExpectJSON(Call("POST", "/v1/relay/games/game-a/events", std::string(kEvent)), 401,
             "{\"code\":\"UNAUTHORIZED\"}\n");
  ExpectJSON(Call("POST", "/v1/relay/games/game-a/import", "{}"), 401,
             "{\"code\":\"UNAUTHORIZED\"}\n");
  // The right token passes the guard; no event is stored yet, so the handler itself answers 404
  // null.
  ExpectJSON(AsA("GET", "/v1/relay/games/game-a/events/ev-1"), 404, "null\n");
}

// The bearer check is each token route's check on the head, so the server
// refuses a request without the token before it reads its body; only the
// platform's command intake, whose signature covers the body, has none.
TEST_F(HandlerTest, EveryBearerRouteIsRefusedOnItsHead) {
  int guarded = 0;
  for (const http::Router::RoutePattern& p : router_->Patterns()) {
    std::string_view rest = p.pattern;
    if (!rest.starts_with("/v1/relay/games/")) continue;
    SCOPED_TRACE(p.method + " " + p.pattern);
    std::string path;
    // Fills each placeholder, the first with game-a and later ones with x, so
    // "/v1/relay/games/{gameID}/events/{eventID}/retry" becomes
    // "/v1/relay/games/game-a/events/x/retry".
    for (size_t open; (open = rest.find('{')) != rest.npos;) {
      const bool game = path.empty();
      path.append(rest.substr(0, open)).append(game ? "game-a" : "x");
      rest.remove_prefix(rest.find('}', open) + 1);
    }
    path.append(rest);
    http::Request r(p.method, path);
    const http::Dispatch d = router_->Resolve(r);
    ASSERT_NE(d.handler, nullptr);
    // The signed command intake has no admit check, since its signature can only be checked once
    // the body is read.
    if (p.method == "POST" && path.ends_with("/gift-codes")) {
      EXPECT_FALSE(d.handler->admit);
      continue;
    }
    ++guarded;
    ASSERT_TRUE(d.handler->admit);
    // Calls the head check directly, without serving, to show it refuses a request lacking the
    // token and admits one carrying game-a's.
    const std::optional<http::Response> refused = d.handler->admit(r);
    ASSERT_TRUE(refused.has_value());
    ExpectJSON(*refused, 401, "{\"code\":\"UNAUTHORIZED\"}\n");
    r.headers.Add("Authorization", "Bearer " + std::string(kTokenA));
    EXPECT_FALSE(d.handler->admit(r).has_value());
  }
  // Six bearer routes: posting, reading and retrying events, listing commands, export and import.
  EXPECT_EQ(guarded, 6);
}

TEST_F(HandlerTest, EventIntake) {
  const std::string kTarget = "/v1/relay/games/game-a/events";
  // A first intake answers 202 with the pending record.
  ExpectJSON(AsA("POST", kTarget, std::string(kEvent)), 202, kPending);
  // The same content again answers the record as it now stands.
  Exec("UPDATE events SET state='delivered',result='{\"total\":1}'");
  http::Response again = AsA("POST", kTarget, std::string(kEvent));
  EXPECT_EQ(again.status, 202);
  EXPECT_NE(again.body.find(R"("state":"delivered","attempts":0,"result":{"total":1}})"),
            std::string::npos)
      << again.body;

  std::string other(kEvent);
  other.replace(other.find("GIFT-1"), 6, "GIFT-2");
  std::string mismatch(kEvent);
  mismatch.replace(mismatch.find("\"game-a\""), 8, "\"game-b\"");
  std::string future(kEvent);
  // find returns the first match, so only occurredAt moves an hour ahead; redeemedAt keeps its
  // value.
  future.replace(future.find("2023-11-14T22:00:00Z"), 20, "2023-11-14T23:00:00Z");
  const struct {
    const char* name;
    std::string body;
    int status;
    std::string_view answer;
  } cases[] = {
      {"other content, same id", other, 409, "{\"code\":\"EVENT_REJECTED\"}\n"},
      {"another game's event", mismatch, 400, "{\"code\":\"GAME_MISMATCH\"}\n"},
      {"dated ahead of the clock", future, 400, "{\"code\":\"EVENT_REJECTED\"}\n"},
      {"undeclared key", R"({"eventId":"ev-9","extra":1})", 400,
       "{\"code\":\"INVALID_REQUEST\"}\n"},
      {"second value", std::string(kEvent) + " {}", 400, "{\"code\":\"INVALID_REQUEST\"}\n"},
      {"not JSON", "{", 400, "{\"code\":\"INVALID_REQUEST\"}\n"},
      {"over the cap", std::string(kEvent) + std::string(4194305 - kEvent.size(), ' '), 400,
       "{\"code\":\"INVALID_REQUEST\"}\n"},
  };
  // The cap case is 4194305 bytes, one over kBodyCap, and is refused with the same INVALID_REQUEST
  // as malformed JSON.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectJSON(AsA("POST", kTarget, c.body), c.status, c.answer);
  }
  // Every refused case left the store untouched: only ev-1 exists.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM events"), 1);
  // White space up to the cap is still one value.
  std::string padded(kEvent);
  padded.replace(padded.find("ev-1"), 4, "ev-2");
  // Brings the body to exactly 4194304 bytes, the cap, which is still read and parsed as one
  // value.
  padded.append(4194304 - padded.size(), ' ');
  EXPECT_EQ(AsA("POST", kTarget, padded).status, 202);
}

TEST_F(HandlerTest, FullBacklogRefusesWith429) {
  // 100000 undelivered events of game-a in one statement.
  Exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<100000) "
      "INSERT INTO events(game_id,event_id,payload,digest,created_at) "
      "SELECT 'game-a','seed-'||i,'{}','d',0 FROM n");
  // The seeded rows bypass intake; RecountKept must succeed before the backlog check is tried.
  ASSERT_TRUE(storage::RecountKept(ctx_, *service_.DB));
  // game-a's backlog is full, so Put fails with ErrBacklogFull and the route maps it to 429.
  ExpectJSON(AsA("POST", "/v1/relay/games/game-a/events", std::string(kEvent)), 429,
             "{\"code\":\"EVENT_REJECTED\"}\n");
  // Another game's backlog is its own.
  std::string b(kEvent);
  b.replace(b.find("\"game-a\""), 8, "\"game-b\"");
  // Backlogs are counted per game: game-b's first event is still taken.
  EXPECT_EQ(
      Call("POST", "/v1/relay/games/game-b/events", b, "Bearer " + std::string(kTokenB)).status,
      202);
}

TEST_F(HandlerTest, StateAndRetry) {
  const std::string kEventPath = "/v1/relay/games/game-a/events/ev-1";
  // Retrying an event that does not exist is a refusal, 409.
  ExpectJSON(AsA("POST", kEventPath + "/retry"), 409, "null\n");
  ASSERT_EQ(AsA("POST", "/v1/relay/games/game-a/events", std::string(kEvent)).status, 202);
  ExpectJSON(AsA("GET", kEventPath), 200, kPending);
  // Another game never sees it.
  ExpectJSON(
      Call("GET", "/v1/relay/games/game-b/events/ev-1", "", "Bearer " + std::string(kTokenB)), 404,
      "null\n");
  ExpectJSON(AsA("POST", kEventPath + "/retry"), 409, "null\n");  // pending, not failed

  // Puts the event in the failed state with spent attempts; a retry then returns it to pending
  // with attempts and next_at reset to zero, as the checks below show.
  Exec("UPDATE events SET state='failed',attempts=12,next_at=5,last_error='RETRY_EXHAUSTED'");
  ExpectJSON(AsA("POST", kEventPath + "/retry"), 200, "{\"retrying\":true}\n");
  ExpectJSON(AsA("GET", kEventPath), 200, kPending);
  EXPECT_EQ(Int("SELECT next_at FROM events"), 0);

  // A store failure is no refusal: the game side must not take it as done.
  Exec("UPDATE events SET state='failed'");
  service_.DB->Close();
  // A store failure on retry answers 503, not 409, and the read answers 404 because GetEvent maps
  // any lookup error to 404.
  ExpectJSON(AsA("POST", kEventPath + "/retry"), 503, "null\n");
  ExpectJSON(AsA("GET", kEventPath), 404, "null\n");
}

TEST_F(HandlerTest, AValueThatCannotBeEncodedAnswers503) {
  ASSERT_EQ(AsA("POST", "/v1/relay/games/game-a/events", std::string(kEvent)).status, 202);
  // Stores a result that is not valid JSON; writing the record then fails, and Reply answers 503
  // null instead of a partial body.
  Exec("UPDATE events SET state='delivered',result='{broken'");
  ExpectJSON(AsA("GET", "/v1/relay/games/game-a/events/ev-1"), 503, "null\n");
}

TEST_F(HandlerTest, CommandList) {
  const std::string kList = "/v1/relay/games/game-a/gift-codes";
  // after is required and must be a non-negative integer; a raw "+99" is refused while the encoded
  // "%2B99" below reads as 99.
  for (const char* q : {"", "?after=", "?after=-1", "?after=abc", "?after=1.0", "?after=+99"}) {
    ExpectJSON(AsA("GET", kList + q), 400, "null\n");
  }
  ExpectJSON(AsA("GET", kList + "?after=0"), 200, "[]\n");
  // Seeds ids 1 to 102; id 2 belongs to game-b and enabled is i%2, so odd ids are enabled and even
  // ones disabled.
  Exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<102) "
      "INSERT INTO code_commands(game_id,code,enabled,digest) "
      "SELECT CASE WHEN i=2 THEN 'game-b' ELSE 'game-a' END,'C'||i,i%2,'d'||i FROM n");
  // after is exclusive: ids 100 to 102 follow 99, all of game-a.
  ExpectJSON(AsA("GET", kList + "?after=%2B99"), 200,
             "[{\"id\":100,\"cdkey\":\"C100\",\"enabled\":false},"
             "{\"id\":101,\"cdkey\":\"C101\",\"enabled\":true},"
             "{\"id\":102,\"cdkey\":\"C102\",\"enabled\":false}]\n");
  // With after repeated, the first value, 0, is used; the page holds 100 rows, ids 1 and 3 through
  // 101, so id 102 is left for the next page.
  http::Response first = AsA("GET", kList + "?after=0&after=100");
  ASSERT_EQ(first.status, 200);
  EXPECT_TRUE(first.body.starts_with(
      "[{\"id\":1,\"cdkey\":\"C1\",\"enabled\":true},{\"id\":3,\"cdkey\":\"C3\""))
      << first.body;
  EXPECT_TRUE(first.body.ends_with("{\"id\":101,\"cdkey\":\"C101\",\"enabled\":true}]\n"));
  service_.DB->Close();
  ExpectJSON(AsA("GET", kList + "?after=0"), 503, "null\n");
}

TEST_F(HandlerTest, CommandIntakeChecks) {
  // The 15 bytes are the ,"game_name":" key inserted before the closing brace (14) plus the quote
  // that ends the name, so at_cap is exactly 8192 bytes, the command cap.
  const std::string padded_name(8192 - Register("P").size() - 15, 'n');
  const std::string at_cap =
      R"({"action":"register_cdkey","cdkey":"P","game_id":"7001","game_name":")" + padded_name +
      "\"}";
  ASSERT_EQ(at_cap.size(), 8192u);
  // Oversized bodies, unknown games and wrong signatures all answer the same 401
  // INVALID_SIGNATURE; once signed, a bad field answers 400 null. Unknown keys are ignored, but
  // known ones are typed strictly.
  const struct {
    const char* name;
    std::string body;
    std::string game;
    int status;
    std::string_view answer;
  } cases[] = {
      {"register", Register("ABC"), "game-a", 200, "{\"accepted\":true}\n"},
      {"exactly 8192 bytes", at_cap, "game-a", 200, "{\"accepted\":true}\n"},
      {"8193 bytes", at_cap + " ", "game-a", 401, "{\"code\":\"INVALID_SIGNATURE\"}\n"},
      {"unknown game", Register("ABC"), "game-z", 401, "{\"code\":\"INVALID_SIGNATURE\"}\n"},
      {"signed for another game", Register("ABC"), "game-b", 401,
       "{\"code\":\"INVALID_SIGNATURE\"}\n"},
      {"extra keys", R"({"action":"disable_cdkey","cdkey":"X","game_id":"7001","more":[1]})",
       "game-a", 200, "{\"accepted\":true}\n"},
      {"nulls leave zero",
       R"({"action":"disable_cdkey","cdkey":"Y","game_id":"7001",)"
       R"("promoter_id":null,"timestamp":null,"game_name":null})",
       "game-a", 200, "{\"accepted\":true}\n"},
      {"game_id as number", R"({"action":"register_cdkey","cdkey":"A","game_id":7001})", "game-a",
       400, "null\n"},
      {"game_id with zero", R"({"action":"register_cdkey","cdkey":"A","game_id":"07001"})",
       "game-a", 400, "null\n"},
      {"other application", R"({"action":"register_cdkey","cdkey":"A","game_id":"7002"})", "game-a",
       400, "null\n"},
      {"promoter_id as text",
       R"({"action":"register_cdkey","cdkey":"A","game_id":"7001","promoter_id":"1"})", "game-a",
       400, "null\n"},
      {"timestamp with fraction",
       R"({"action":"register_cdkey","cdkey":"A","game_id":"7001","timestamp":1.5})", "game-a", 400,
       "null\n"},
      {"cdkey of 129 bytes", Register(std::string(129, 'K')), "game-a", 400, "null\n"},
      {"cdkey of 128 bytes", Register(std::string(128, 'K')), "game-a", 200,
       "{\"accepted\":true}\n"},
      {"empty cdkey", Register(""), "game-a", 400, "null\n"},
      {"cdkey with a NUL", Register(R"(A\u0000B)"), "game-a", 400, "null\n"},
      {"cdkey of a NUL", Register(R"(\u0000)"), "game-a", 400, "null\n"},
      // Read as U+FFFD, which every store holds.
      {"cdkey not UTF-8", Register("A\xff"), "game-a", 200, "{\"accepted\":true}\n"},
      {"action case", R"({"action":"Register_cdkey","cdkey":"A","game_id":"7001"})", "game-a", 400,
       "null\n"},
      {"trailing value", Register("A") + "{}", "game-a", 400, "null\n"},
      {"not an object", "[]", "game-a", 400, "null\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectJSON(Command(c.body, c.game), c.status, c.answer);
  }
  // Six cases were accepted: ABC, the 8192-byte body, X, Y, the 128-byte code and the non-UTF-8
  // code, one row each.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM code_commands"), 6);
  EXPECT_EQ(Text("SELECT digest FROM code_commands WHERE code='ABC'"),
            // printf '%s' 'register_cdkey:ABC' | sha256sum
            "373f8b6d030b05466e7540861786685b0d556eab2a426bc32710ca95b4c2f5e6");

  // A signature that does not match answers the same refusal.
  http::Request forged("POST", "/v1/relay/games/game-a/gift-codes");
  forged.headers.Add("X-Game-Id", "machine-a");
  forged.headers.Add("X-Game-Type", "self_game");
  forged.headers.Add("X-Game-Timestamp", std::to_string(kNow));
  // A well-formed but wrong signature of 64 zeros.
  forged.headers.Add("X-Game-Signature", std::string(64, '0'));
  forged.SetBody(Register("F"));
  ExpectJSON(router_->Serve(forged), 401, "{\"code\":\"INVALID_SIGNATURE\"}\n");

  service_.DB->Close();
  // The signature passes but the insert fails, so the answer is 503.
  ExpectJSON(Command(Register("Z")), 503, "null\n");
}

// printf '%s' 'register_cdkey:C' | sha256sum, and so on.
constexpr std::string_view kRegisterC =
    "3edeb3f082a19497122d8bd0242eee882e77adc397093a7d4767a44ebdf510a1";
constexpr std::string_view kDisableC =
    "a1065a9d9fa4da293194e06026467ee16858879a9da3f1804a6a926ab0b2e7d0";
constexpr std::string_view kDisableK =
    "d91ec2a7ec1cdf0291b3a4f297ee1f93bfb39972461891275bc392904d1c1d90";

// Each case starts from an empty table and checks the whole table afterwards: repeating a command
// adds nothing, and a register after that code's disable in the same game adds no row, while
// another code's or game's disable blocks nothing.
TEST_F(HandlerTest, CommandSequencesKeepACodeDisabled) {
  using Row = std::tuple<int64_t, std::string, std::string, int64_t, std::string>;
  const auto row = [](int64_t id, std::string_view game, std::string_view code, int64_t enabled,
                      std::string_view digest) {
    return Row{id, std::string(game), std::string(code), enabled, std::string(digest)};
  };
  const struct {
    const char* name;
    std::string seed;  // rows written before the commands
    std::vector<std::string> bodies;
    std::vector<Row> rows;  // the whole table, in id order
  } cases[] = {
      {"register", "", {Register("C")}, {row(1, "game-a", "C", 1, kRegisterC)}},
      {"register twice",
       "",
       {Register("C"), Register("C")},
       {row(1, "game-a", "C", 1, kRegisterC)}},
      {"disable twice", "", {Disable("C"), Disable("C")}, {row(1, "game-a", "C", 0, kDisableC)}},
      {"disable then register",
       "",
       {Disable("C"), Register("C")},
       {row(1, "game-a", "C", 0, kDisableC)}},
      {"register, disable, register",
       "",
       {Register("C"), Disable("C"), Register("C")},
       {row(1, "game-a", "C", 1, kRegisterC), row(2, "game-a", "C", 0, kDisableC)}},
      {"register, disable twice, register",
       "",
       {Register("C"), Disable("C"), Disable("C"), Register("C")},
       {row(1, "game-a", "C", 1, kRegisterC), row(2, "game-a", "C", 0, kDisableC)}},
      {"another code's disable does not block",
       "",
       {Disable("K"), Register("C")},
       {row(1, "game-a", "K", 0, kDisableK), row(2, "game-a", "C", 1, kRegisterC)}},
      {"another game's disable does not block",
       "INSERT INTO code_commands(game_id,code,enabled,digest) VALUES('game-b','C',0,'" +
           std::string(kDisableC) + "')",
       {Register("C"), Disable("C"), Register("C")},
       {row(1, "game-b", "C", 0, kDisableC), row(2, "game-a", "C", 1, kRegisterC),
        row(3, "game-a", "C", 0, kDisableC)}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh store per case, so that ids start at 1.
    service_.DB->Close();
    // Each case opens its own file, n.db, and the router is rebuilt around the new store.
    auto db = storage::Open(ctx_, (dir_ / (std::to_string(++n) + ".db")).string(), kStoreGameID,
                            {.pin_event_plans = true});
    ASSERT_TRUE(db.has_value()) << db.error().message();
    service_.DB = *db;
    router_ = service_.Handler();
    if (!c.seed.empty()) Exec(c.seed);
    for (const std::string& body : c.bodies) {
      ExpectJSON(Command(body), 200, "{\"accepted\":true}\n");
    }
    auto rows = service_.DB->Query(
        ctx_, "SELECT id,game_id,code,enabled,digest FROM code_commands ORDER BY id");
    ASSERT_TRUE(rows.has_value());
    std::vector<Row> got;
    while (*rows->Next()) {
      Row r;
      ASSERT_TRUE(rows->row().Scan(&std::get<0>(r), &std::get<1>(r), &std::get<2>(r),
                                   &std::get<3>(r), &std::get<4>(r)));
      got.push_back(r);
    }
    EXPECT_EQ(got, c.rows);
  }
}

TEST_F(HandlerTest, CommandInsertFindsTheDisableRowByTheUniqueIndex) {
  // A game with a long history of commands; the statement must not walk it.
  constexpr int kCommands = 100000;
  std::vector<sql::Value> values;
  // Four bound values per row, matching the four columns of the batch insert; even codes are
  // registered and odd ones disabled.
  values.reserve(4 * kCommands);
  for (int i = 0; i < kCommands; ++i) {
    const std::string code = "H" + std::to_string(i);
    const bool enabled = i % 2 == 0;
    values.emplace_back("game-a");
    values.emplace_back(code);
    values.emplace_back(int64_t{enabled});
    values.emplace_back(CommandDigest(enabled ? kRegisterAction : kDisableAction, code));
  }
  {
    auto tx = service_.DB->Begin(ctx_);
    ASSERT_TRUE(tx.has_value()) << tx.error().message();
    auto written = (*tx)->ExecBatch(
        ctx_, "INSERT INTO code_commands(game_id,code,enabled,digest) VALUES(?,?,?,?)", 4, values);
    ASSERT_TRUE(written.has_value()) << written.error().message();
    ASSERT_EQ(*written, kCommands);
    ASSERT_TRUE((*tx)->Commit());
  }
  // Arguments in the order PostCommand binds them: game, code, enabled, digest, enabled again,
  // game again, then the code's disable digest.
  const sql::Value args[] = {"game-a",
                             "N",
                             int64_t{1},
                             std::string(kRegisterC),
                             int64_t{1},
                             "game-a",
                             CommandDigest(kDisableAction, "N")};
  // The writer runs it.
  auto tx = service_.DB->Begin(ctx_);
  ASSERT_TRUE(tx.has_value()) << tx.error().message();
  // The plan must be one search of the unique index on game_id and digest, so the insert's check
  // costs the same however many commands the game has.
  EXPECT_EQ(storage::testing::QueryPlan(ctx_, **tx, kInsertCommand, args),
            "SCAN CONSTANT ROW\n"
            "SCALAR SUBQUERY 1\n"
            "SEARCH code_commands USING COVERING INDEX sqlite_autoindex_code_commands_1 "
            "(game_id=? AND digest=?)\n");
}

TEST_F(HandlerTest, ExportAndImport) {
  ASSERT_EQ(AsA("POST", "/v1/relay/games/game-a/events", std::string(kEvent)).status, 202);
  http::Response exported = AsA("GET", "/v1/relay/games/game-a/export");
  ASSERT_EQ(exported.status, 200);
  EXPECT_NE(exported.body.find(R"("eventId":"ev-1")"), std::string::npos) << exported.body;
  // An afterId of 129 bytes fails in the store and answers 503, while 128 bytes is accepted.
  ExpectJSON(AsA("GET", "/v1/relay/games/game-a/export?afterId=" + std::string(129, 'x')), 503,
             "null\n");
  EXPECT_EQ(AsA("GET", "/v1/relay/games/game-a/export?afterId=" + std::string(128, 'x')).status,
            200);

  // An undeclared key in the bundle fails strict reading: 400.
  ExpectJSON(AsA("POST", "/v1/relay/games/game-a/import", R"({"version":1,"extra":true})"), 400,
             "{\"code\":\"INVALID_REQUEST\"}\n");
  std::string tampered = exported.body;
  // A bundle whose code was changed is refused with 409, while the untouched export re-imports
  // into the same game.
  tampered.replace(tampered.find("GIFT-1"), 6, "GIFT-9");
  ExpectJSON(AsA("POST", "/v1/relay/games/game-a/import", tampered), 409,
             "{\"code\":\"IMPORT_REJECTED\"}\n");
  ExpectJSON(AsA("POST", "/v1/relay/games/game-a/import", exported.body), 200,
             "{\"imported\":true}\n");
}

}  // namespace
}  // namespace tavrin::relay
