// The registry, the front and Close on a real PostgreSQL database, a fresh
// one per test.
#include "internal/central/service.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/config/central.h"
#include "internal/platform/crypto/crypto.h"
#include "internal/platform/postgres/postgres.h"
#include "internal/platform/testing/postgres_db.h"
#include "internal/platform/testing/status_assertions.h"
#include "internal/storage/postgres.h"
#include "internal/users/bindings.h"
#include "tests/fakes/fake_relay.h"

namespace tavrin::central {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Game i: id "g<i>", prefix of two letters, token from TOKEN_<i>.
struct GameSpec {
  int i = 1;
  std::string prefix;        // default: "a" + letter
  std::string wechat;        // app id or empty
  std::string taptap;        // app id or empty
  std::string token_env;     // default TOKEN_<i>
  std::string central_keys;  // further members of the games entry, with a leading comma
  std::string file_keys;     // further top-level members of the game file, likewise

  GameSpec Prefix(std::string v) && { return prefix = std::move(v), std::move(*this); }
  GameSpec Wechat(std::string v) && { return wechat = std::move(v), std::move(*this); }
  GameSpec Taptap(std::string v) && { return taptap = std::move(v), std::move(*this); }
  GameSpec TokenEnv(std::string v) && { return token_env = std::move(v), std::move(*this); }
  GameSpec Keys(std::string v) && { return central_keys = std::move(v), std::move(*this); }
  GameSpec FileKeys(std::string v) && { return file_keys = std::move(v), std::move(*this); }
};

GameSpec G(int i) {
  GameSpec g;
  g.i = i;
  return g;
}

const std::map<std::string, std::string> kEnv = {
    {"TOKEN_1", "token-one-0123456789abcdefghijklmnop"},
    {"TOKEN_2", "token-two-0123456789abcdefghijklmnop"},
    {"TOKEN_3", "token-three-0123456789abcdefghijklmno"},
    {"TOKEN_4", "token-four-0123456789abcdefghijklmnop"},
    {"TOKEN_5", "token-five-0123456789abcdefghijklmnop"},
    {"TOKEN_6", "token-six-0123456789abcdefghijklmnopq"},
    {"PREVIOUS_1", "previous-one-0123456789abcdefghijklm"},
    {"RELAY", "relay-token-0123456789abcdefghijklmnop"},
    {"WX_SECRET", "wechat-secret"},
    {"TT_SECRET", "taptap-secret"},
};

std::string Token(int i) { return kEnv.at("TOKEN_" + std::to_string(i)); }

class CentralDBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "central_db_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A loaded central configuration on `url` with the given games.
  config::Central Central(const std::string& url, const std::vector<GameSpec>& games) {
    std::string list;
    for (const GameSpec& g : games) {
      const std::string id = "g" + std::to_string(g.i);
      std::string extra;
      if (!g.wechat.empty()) {
        extra += R"(,"wechatAppId":")" + g.wechat + R"(","wechatSecretEnv":"WX_SECRET")";
      }
      if (!g.taptap.empty()) {
        extra += R"(,"taptapAppId":")" + g.taptap + R"(","taptapSecretEnv":"TT_SECRET")";
      }
      const std::string prefix =
          g.prefix.empty() ? std::string("a") + static_cast<char>('a' + g.i) : g.prefix;
      const std::string token_env =
          g.token_env.empty() ? "TOKEN_" + std::to_string(g.i) : g.token_env;
      Write(id + ".json", R"({"databasePath":"data/)" + id +
                              R"(.db","game":{"platforms":{"app":["password"]},"id":")" + id +
                              R"(","prefix":")" + prefix + R"(","tokenEnv":")" + token_env + "\"" +
                              extra + "}" + g.file_keys + "}");
      list += std::string(list.empty() ? "" : ",") + R"({"configFile":")" + id + R"(.json")" +
              g.central_keys + "}";
    }
    auto env = kEnv;
    env["DB_URL"] = url;
    const std::string path =
        Write("central.json",
              R"({"listen":"127.0.0.1:8090","databaseUrlEnv":"DB_URL","games":[)" + list + "]}");
    auto loaded = config::LoadCentral(path, [env](std::string_view name) -> std::string {
      auto it = env.find(std::string(name));
      return it == env.end() ? std::string() : it->second;
    });
    EXPECT_TRUE(loaded.has_value()) << loaded.error().message();
    return loaded ? std::move(*loaded) : config::Central{};
  }

  std::string Write(const std::string& name, const std::string& content) {
    const std::string p = (fs::path(dir_) / name).string();
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

  std::string dir_;
};

// A plain pool on the control schema, as the registry's.
std::shared_ptr<sql::DB> Control(const std::string& url) {
  auto db = PostgresStores().open_registry(url);
  EXPECT_TRUE(db.has_value());
  return db ? *db : nullptr;
}

// Every control row as text, in a fixed order.
std::vector<std::string> Dump(sql::DB& db) {
  std::vector<std::string> out;
  const char* queries[] = {
      "SELECT game_id||' '||prefix||' '||COALESCE(wechat_app_id,'-')||' '||config_digest||' '||"
      "enabled::text||' '||updated_at::text FROM games ORDER BY game_id",
      "SELECT game_id||' '||login_method||' '||app_id FROM authentication_applications "
      "ORDER BY game_id,login_method",
      "SELECT token_hash||' '||game_id FROM runtime_credentials ORDER BY token_hash"};
  for (const char* q : queries) {
    auto rows = db.Query(Context(), q);
    if (!rows) {
      out.push_back("error: " + rows.error().message());
      continue;
    }
    while (rows->Next().value_or(false)) {
      std::string line;
      (void)rows->row().Scan(&line);
      out.push_back(line);
    }
  }
  return out;
}

Result<std::unique_ptr<Service>> Start(config::Central c, Stores stores = PostgresStores(),
                                       const log::Logger* logger = nullptr) {
  return New(Context().WithTimeout(30s), "0.7.6", std::move(c), std::move(stores), logger);
}

TEST_F(CentralDBTest, RegistersEveryGameAndARestartKeepsTheDigest) {
  TAVRIN_FRESH_POSTGRES_DATABASE(db);
  config::Central c = Central(
      db->url(),
      {G(1).Wechat("wxaaaaaaaa").Taptap("tt-one").Keys(R"(,"previousTokenEnv":"PREVIOUS_1")"),
       G(2).Keys(R"(,"enabled":false)")});
  const std::string d1 = fingerprint(c.Games[0]);
  const std::string d2 = fingerprint(c.Games[1]);
  {
    ASSERT_OK_AND_ASSIGN(auto svc, Start(c));
    ASSERT_OK(svc->Close());
  }
  auto control = Control(db->url());
  std::vector<std::string> rows = Dump(*control);
  ASSERT_EQ(rows.size(), 7u) << ::testing::PrintToString(rows);
  EXPECT_TRUE(rows[0].starts_with("g1 ab wxaaaaaaaa " + d1 + " true ")) << rows[0];
  EXPECT_TRUE(rows[1].starts_with("g2 ac - " + d2 + " false ")) << rows[1];
  EXPECT_EQ(rows[2], "g1 taptap tt-one");
  EXPECT_EQ(rows[3], "g1 wechat wxaaaaaaaa");
  std::vector<std::string> credentials(rows.begin() + 4, rows.end());
  std::vector<std::string> want = {crypto::Sha256Hex(Token(1)) + " g1",
                                   crypto::Sha256Hex(kEnv.at("PREVIOUS_1")) + " g1",
                                   crypto::Sha256Hex(Token(2)) + " g2"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(credentials, want);

  // Unchanged restart: same rows, the times moved or stayed.
  {
    ASSERT_OK_AND_ASSIGN(auto svc, Start(c));
    ASSERT_OK(svc->Close());
  }
  std::vector<std::string> again = Dump(*control);
  ASSERT_EQ(again.size(), rows.size());
  for (size_t i = 2; i < rows.size(); ++i) EXPECT_EQ(again[i], rows[i]);
  EXPECT_TRUE(again[0].starts_with("g1 ab wxaaaaaaaa " + d1 + " true "));
  control->Close();
}

struct RebindCase {
  const char* name;
  std::vector<GameSpec> second;
  const char* want;
};

TEST_F(CentralDBTest, RebindingAndConflictsLeaveNothingBehind) {
  const std::vector<GameSpec> first = {G(1).Wechat("wxaaaaaaaa").Taptap("tt-one"), G(2)};
  const RebindCase cases[] = {
      {"changed prefix",
       {G(1).Prefix("zz").Wechat("wxaaaaaaaa").Taptap("tt-one")},
       "registered game identity cannot be rebound"},
      {"WeChat app removed", {G(1).Taptap("tt-one")}, "registered game identity cannot be rebound"},
      {"WeChat app changed",
       {G(1).Wechat("wxbbbbbbbb").Taptap("tt-one")},
       "registered game identity cannot be rebound"},
      {"another game's WeChat app",
       {G(3).Wechat("wxaaaaaaaa")},
       "game registration conflicts with existing identity"},
      {"another game's prefix",
       {G(3).Prefix("ab")},
       "game registration conflicts with existing identity"},
      {"another game's TapTap app",
       {G(3).Taptap("tt-one")},
       "method application already belongs to another game"},
      {"TapTap app changed",
       {G(1).Wechat("wxaaaaaaaa").Taptap("tt-two")},
       "registered method application cannot be rebound"},
      {"another game's token",
       {G(3).TokenEnv("TOKEN_1")},
       "runtime credential already belongs to a game"},
      // A later game of the same list fails: the earlier one's rows go too.
      {"failure after a good game",
       {G(4), G(3).Prefix("ab")},
       "game registration conflicts with existing identity"},
      // The refusal comes first in statement order, the database's own
      // failure (the taken prefix) only after it.
      {"refusal before a later failure",
       {G(1).Prefix("zz").Wechat("wxaaaaaaaa").Taptap("tt-one"), G(3).Prefix("ab")},
       "registered game identity cannot be rebound"},
  };
  for (const RebindCase& c : cases) {
    SCOPED_TRACE(c.name);
    TAVRIN_FRESH_POSTGRES_DATABASE(db);
    {
      ASSERT_OK_AND_ASSIGN(auto svc, Start(Central(db->url(), first)));
      ASSERT_OK(svc->Close());
    }
    auto control = Control(db->url());
    const std::vector<std::string> before = Dump(*control);
    auto second = Start(Central(db->url(), c.second));
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().message(), c.want);
    EXPECT_EQ(Dump(*control), before);
    control->Close();
  }
}

TEST_F(CentralDBTest, AWechatAppAddedLaterIsStored) {
  TAVRIN_FRESH_POSTGRES_DATABASE(db);
  for (const std::string wechat : {"", "wxaaaaaaaa"}) {
    ASSERT_OK_AND_ASSIGN(auto svc, Start(Central(db->url(), {G(1).Wechat(wechat)})));
    ASSERT_OK(svc->Close());
  }
  auto control = Control(db->url());
  EXPECT_TRUE(Dump(*control)[0].starts_with("g1 ab wxaaaaaaaa ")) << Dump(*control)[0];
  control->Close();
}

TEST_F(CentralDBTest, ConcurrentFirstStartsRegisterOneAfterTheOther) {
  for (int round = 0; round < 3; ++round) {
    TAVRIN_FRESH_POSTGRES_DATABASE(db);
    const config::Central c = Central(db->url(), {G(1), G(2)});
    std::vector<std::thread> starts;
    std::vector<std::string> errors(4);
    for (size_t i = 0; i < errors.size(); ++i) {
      starts.emplace_back([&, i] {
        auto svc = Start(c);
        if (!svc) {
          errors[i] = svc.error().message();
        } else {
          (void)(*svc)->Close();
        }
      });
    }
    for (std::thread& t : starts) t.join();
    for (const std::string& e : errors) EXPECT_EQ(e, "") << "round " << round;
  }
}

// The fixed answer stays; the line before it carries the server's reason,
// and never a password.
TEST_F(CentralDBTest, AnUnreachableRegistryLogsTheDatabasesReason) {
  TAVRIN_FRESH_POSTGRES_DATABASE(db);
  const std::string real_password = postgres::Password(db->url());
  ASSERT_FALSE(real_password.empty());
  auto with = [&](auto change) {
    boost::urls::url u(*boost::urls::parse_uri(db->url()));
    change(u);
    return std::string(u.buffer());
  };
  struct Case {
    const char* name;
    std::string url;
    std::string reason;  // in the line
  };
  const Case cases[] = {
      {"no server", "postgresql://tavrin:NoServerPass%2F77@127.0.0.1:1/none?connect_timeout=2",
       "Connection refused"},
      {"wrong password", with([](boost::urls::url& u) { u.set_password("WrongPass/42"); }),
       "password authentication failed for user"},
      {"missing database", with([](boost::urls::url& u) { u.set_path("/tavrin_no_such_db"); }),
       "database \\\"tavrin_no_such_db\\\" does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log::CaptureSink sink;
    const log::Logger logger(sink);
    auto svc =
        New(Context().WithTimeout(30s), "0.7.6", Central(c.url, {G(1)}), PostgresStores(), &logger);
    ASSERT_FALSE(svc.has_value());
    EXPECT_EQ(svc.error().message(), "central database unavailable");
    const std::vector<std::string> lines = sink.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" ERROR central database connection failed reason="), std::string::npos)
        << lines[0];
    EXPECT_NE(lines[0].find(c.reason), std::string::npos) << lines[0];
    for (const std::string& secret :
         {real_password, std::string("NoServerPass"), std::string("WrongPass"), Token(1)}) {
      EXPECT_EQ(lines[0].find(secret), std::string::npos) << secret << " in " << lines[0];
    }
  }
}

TEST_F(CentralDBTest, UnreachableOrMalformedDatabase) {
  config::Central c = Central("postgresql://127.0.0.1:1/none?connect_timeout=2", {G(1)});
  auto down = Start(c);
  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(down.error().message(), "central database unavailable");
  c.DatabaseURL = "postgresql://[bad";
  auto bad = Start(c);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "invalid central database configuration");
}

// ---- The front ----

http::Request Req(std::string method, std::string target, std::string auth = "") {
  http::Request r(std::move(method), target);
  if (!auth.empty()) r.headers.Add("Authorization", std::move(auth));
  return r;
}

std::string Bearer(int i) { return "Bearer " + Token(i); }

// The request as the program's server takes it through the Front: the
// check on the head first, and the handler only when that admits it.
http::Response ThroughFront(const Front& front, http::Request& r) {
  const http::Dispatch d = front.Resolve(r);
  if (!d.handler) return d.answer;
  if (d.handler->admit) {
    if (std::optional<http::Response> refused = d.handler->admit(r)) return *refused;
  }
  return d.handler->serve(r);
}

// The answer on the head alone; nullopt when the request goes on to its body.
std::optional<http::Response> OnTheHead(const Front& front, http::Request& r) {
  const http::Dispatch d = front.Resolve(r);
  if (!d.handler->admit) return std::nullopt;
  return d.handler->admit(r);
}

struct FrontCase {
  const char* name;
  http::Request request;
  int status;
  std::string code;  // empty: the game's own answer
};

// The same answers whether ServeHTTP takes every step or the Front makes the
// first ones on the head and the rest after the body.
TEST_F(CentralDBTest, AdmissionInOrder) {
  TAVRIN_FRESH_POSTGRES_DATABASE(db);
  config::Central c = Central(
      db->url(),
      {G(1).Keys(R"(,"previousTokenEnv":"PREVIOUS_1")"), G(2).Keys(R"(,"enabled":false)"), G(3),
       G(4), G(5).Keys(R"(,"requestsPerMinute":2)"), G(6).Keys(R"(,"requestsPerMinute":1)")});
  auto control = Control(db->url());
  for (const bool front : {false, true}) {
    SCOPED_TRACE(front ? "through the Front" : "ServeHTTP");
    // Each start registers the games afresh.
    ASSERT_OK_AND_ASSIGN(auto svc, Start(c));
    ASSERT_OK(
        control->Exec(Context(), "UPDATE games SET enabled=false WHERE game_id IN ('g3','g6')"));
    ASSERT_OK(
        control->Exec(Context(), "UPDATE games SET config_digest='other' WHERE game_id='g4'"));
    const Front dispatcher(*svc);

    std::vector<FrontCase> cases;
    cases.push_back({"health", Req("GET", "/healthz"), 200, "READY"});
    cases.push_back({"health by HEAD", Req("HEAD", "/healthz"), 404, "NOT_FOUND"});
    cases.push_back({"readiness", Req("GET", "/readyz?x=1"), 200, "READY"});
    cases.push_back({"readiness by POST", Req("POST", "/readyz"), 404, "NOT_FOUND"});
    cases.push_back({"four parts", Req("GET", "/v1/games/g1", Bearer(1)), 404, "NOT_FOUND"});
    cases.push_back({"not v1", Req("GET", "/v2/games/g1/x", Bearer(1)), 404, "NOT_FOUND"});
    cases.push_back({"unknown game", Req("GET", "/v1/games/g9/x", Bearer(1)), 401, "UNAUTHORIZED"});
    cases.push_back({"no header", Req("GET", "/v1/games/g1/capabilities"), 401, "UNAUTHORIZED"});
    cases.push_back({"lower-case scheme",
                     Req("GET", "/v1/games/g1/capabilities", "bearer " + Token(1)), 401,
                     "UNAUTHORIZED"});
    cases.push_back({"another game's token", Req("GET", "/v1/games/g1/capabilities", Bearer(3)),
                     401, "UNAUTHORIZED"});
    cases.push_back({"disabled in the configuration",
                     Req("GET", "/v1/games/g2/capabilities", Bearer(2)), 403, "GAME_DISABLED"});
    cases.push_back({"disabled in the registry", Req("GET", "/v1/games/g3/capabilities", Bearer(3)),
                     403, "GAME_DISABLED"});
    cases.push_back({"other digest", Req("GET", "/v1/games/g4/capabilities", Bearer(4)), 503,
                     "CONFIGURATION_CHANGED"});
    cases.push_back({"served", Req("GET", "/v1/games/g1/capabilities", Bearer(1)), 200, ""});
    cases.push_back({"previous token, the game sees the current one",
                     Req("GET", "/v1/games/g1/capabilities", "Bearer " + kEnv.at("PREVIOUS_1")),
                     200, ""});
    cases.push_back(
        {"encoded path parts", Req("GET", "/v1/%67ames/g1/capabilities", Bearer(1)), 200, ""});
    cases.push_back({"trailing slash reaches the game's router",
                     Req("GET", "/v1/games/g1/", Bearer(1)), 404, ""});
    cases.push_back({"budget 1", Req("GET", "/v1/games/g5/capabilities", Bearer(5)), 200, ""});
    cases.push_back({"budget 2", Req("GET", "/v1/games/g5/capabilities", Bearer(5)), 200, ""});
    cases.push_back({"budget spent", Req("GET", "/v1/games/g5/capabilities", Bearer(5)), 429,
                     "GAME_RATE_LIMIT"});
    // Refused by the registry, still counted.
    cases.push_back({"counted though refused later",
                     Req("GET", "/v1/games/g6/capabilities", Bearer(6)), 403, "GAME_DISABLED"});
    cases.push_back({"then over budget", Req("GET", "/v1/games/g6/capabilities", Bearer(6)), 429,
                     "GAME_RATE_LIMIT"});
    for (FrontCase& c : cases) {
      const http::Response r =
          front ? ThroughFront(dispatcher, c.request) : svc->ServeHTTP(c.request);
      EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
      if (c.code.empty()) {
        EXPECT_FALSE(r.body.starts_with("{\"code\"")) << c.name << ": " << r.body;
        continue;
      }
      EXPECT_EQ(r.body, "{\"code\":\"" + c.code + "\"}\n") << c.name;
      EXPECT_EQ(r.headers.Get("Content-Type"), "application/json") << c.name;
      EXPECT_EQ(r.headers.Get("Cache-Control"), "no-store") << c.name;
      EXPECT_EQ(r.headers.Get("Retry-After"),
                c.code == "GAME_RATE_LIMIT" ? std::optional<std::string_view>("60") : std::nullopt)
          << c.name;
    }
    ASSERT_OK(svc->Close());
  }
  control->Close();
}

// What the Front answers on the head, before the server reads a byte of the
// body: the steps up to the game's switch, in their order; the rest waits.
TEST_F(CentralDBTest, TheFrontRefusesOnTheHeadUpToTheGamesSwitch) {
  TAVRIN_FRESH_POSTGRES_DATABASE(db);
  ASSERT_OK_AND_ASSIGN(auto svc,
                       Start(Central(db->url(), {G(1).Keys(R"(,"previousTokenEnv":"PREVIOUS_1")"),
                                                 G(2).Keys(R"(,"enabled":false)"),
                                                 G(3).Keys(R"(,"requestsPerMinute":1)")})));
  const Front front(*svc);
  auto spent = Req("GET", "/v1/games/g3/capabilities", Bearer(3));
  ASSERT_EQ(svc->ServeHTTP(spent).status, 200);
  struct Case {
    const char* name;
    http::Request request;
    std::string code;  // empty: goes on to its body
  };
  Case cases[] = {
      {"health", Req("GET", "/healthz"), ""},
      {"not a game path", Req("POST", "/v1/other", Bearer(1)), "NOT_FOUND"},
      {"unknown game", Req("POST", "/v1/games/g9/events", Bearer(1)), "UNAUTHORIZED"},
      {"no token", Req("POST", "/v1/games/g1/events"), "UNAUTHORIZED"},
      {"wrong token", Req("POST", "/v1/games/g1/events", Bearer(2)), "UNAUTHORIZED"},
      {"current token", Req("POST", "/v1/games/g1/events", Bearer(1)), ""},
      {"previous token", Req("POST", "/v1/games/g1/events", "Bearer " + kEnv.at("PREVIOUS_1")), ""},
      {"disabled", Req("POST", "/v1/games/g2/events", Bearer(2)), "GAME_DISABLED"},
      // The budget is counted under the game's lock, after the body.
      {"budget spent", Req("POST", "/v1/games/g3/events", Bearer(3)), ""},
  };
  for (Case& c : cases) {
    const std::optional<http::Response> r = OnTheHead(front, c.request);
    if (c.code.empty()) {
      EXPECT_FALSE(r.has_value()) << c.name << ": " << r->body;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(r->body, "{\"code\":\"" + c.code + "\"}\n") << c.name;
  }
  // The body is read before the budget's refusal.
  EXPECT_EQ(ThroughFront(front, cases[8].request).body, "{\"code\":\"GAME_RATE_LIMIT\"}\n");
  ASSERT_OK(svc->Close());
}

// A body that arrives only when the test opens the gate: holds its request
// inside the game's handler, with both its slots.
class Gate {
 public:
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void Pass() {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
  }
  void AwaitWaiting(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return waiting_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int waiting_ = 0;
};

class GatedBody : public http::BodySource {
 public:
  explicit GatedBody(Gate& gate) : gate_(gate) {}
  Result<std::string> Read(size_t) override {
    if (done_) return std::string();
    gate_.Pass();
    done_ = true;
    return std::string(R"({"eventId":"e1"})");
  }

 private:
  Gate& gate_;
  bool done_ = false;
};

http::Request Held(int game, Gate& gate) {
  http::Request r = Req("POST", "/v1/games/g" + std::to_string(game) + "/events", Bearer(game));
  r.headers.Add("Content-Type", "application/json");
  r.SetBodySource(std::make_shared<GatedBody>(gate));
  return r;
}

TEST_F(CentralDBTest, SlotsRefuseAtOnceAndComeBack) {
  TAVRIN_FRESH_POSTGRES_DATABASE(db);
  ASSERT_OK_AND_ASSIGN(auto svc, Start(Central(db->url(), {G(1), G(2), G(3), G(4), G(5)})));
  for (int g = 1; g <= 5; ++g) {
    auto r = Req("GET", "/v1/games/g" + std::to_string(g) + "/capabilities", Bearer(g));
    ASSERT_EQ(svc->ServeHTTP(r).status, 200);
  }
  Gate gate;
  std::vector<std::thread> held;
  std::atomic<int> answered{0};
  auto hold = [&](int game) {
    held.emplace_back([&, game] {
      http::Request r = Held(game, gate);
      (void)svc->ServeHTTP(r);
      ++answered;
    });
  };
  for (int i = 0; i < 16; ++i) hold(1);
  gate.AwaitWaiting(16);
  auto extra = Req("GET", "/v1/games/g1/capabilities", Bearer(1));
  const http::Response busy_game = svc->ServeHTTP(extra);
  EXPECT_EQ(busy_game.status, 429);
  EXPECT_EQ(busy_game.body, "{\"code\":\"GAME_CONCURRENCY_LIMIT\"}\n");
  EXPECT_FALSE(busy_game.headers.Has("Retry-After"));

  for (int g = 2; g <= 4; ++g) {
    for (int i = 0; i < 16; ++i) hold(g);
  }
  gate.AwaitWaiting(64);
  auto other = Req("GET", "/v1/games/g5/capabilities", Bearer(5));
  EXPECT_EQ(svc->ServeHTTP(other).body, "{\"code\":\"SERVICE_BUSY\"}\n");
  // On the head too, before the token, as the steps' order has it.
  const Front front(*svc);
  auto wrong = Req("POST", "/v1/games/g5/events", Bearer(1));
  std::optional<http::Response> busy = OnTheHead(front, wrong);
  ASSERT_TRUE(busy.has_value());
  EXPECT_EQ(busy->body, "{\"code\":\"SERVICE_BUSY\"}\n");

  gate.Open();
  for (std::thread& t : held) t.join();
  EXPECT_EQ(answered.load(), 64);
  auto after = Req("GET", "/v1/games/g1/capabilities", Bearer(1));
  EXPECT_EQ(svc->ServeHTTP(after).status, 200);
  busy = OnTheHead(front, wrong);
  ASSERT_TRUE(busy.has_value());
  EXPECT_EQ(busy->body, "{\"code\":\"UNAUTHORIZED\"}\n");
  ASSERT_OK(svc->Close());
}

TEST_F(CentralDBTest, BuildsOnceOnDemandAndAgainAfterAFailure) {
  TAVRIN_FRESH_POSTGRES_DATABASE(db);
  // g2's schema pins another WeChat app than its configuration names.
  {
    ASSERT_OK_AND_ASSIGN(auto g2, storage::OpenPostgres(Context(), db->url(), "g2"));
    ASSERT_OK(users::BindApplications(Context(), *g2, {{"wechat", "wxzzzzzzzz"}}));
    g2->Close();
  }
  std::mutex mu;
  std::map<std::string, int> opens;
  std::vector<std::shared_ptr<sql::DB>> pools;
  bool fail_next = true;
  Stores stores = PostgresStores();
  auto real = stores.open_game;
  stores.open_game = [&, real](const Context& ctx, std::string_view url,
                               std::string_view id) -> Result<std::shared_ptr<sql::DB>> {
    {
      std::lock_guard lock(mu);
      ++opens[std::string(id)];
      if (id == "g1" && fail_next) {
        fail_next = false;
        return Fail(Error("down"));
      }
    }
    auto pool = real(ctx, url, id);
    if (pool) {
      std::lock_guard lock(mu);
      pools.push_back(*pool);
    }
    return pool;
  };
  ASSERT_OK_AND_ASSIGN(auto svc,
                       Start(Central(db->url(), {G(1), G(2).Wechat("wxaaaaaaaa"), G(3)}), stores));

  auto first = Req("GET", "/v1/games/g1/capabilities", Bearer(1));
  EXPECT_EQ(svc->ServeHTTP(first).body, "{\"code\":\"GAME_STORAGE_UNAVAILABLE\"}\n");
  auto retry = Req("GET", "/v1/games/g1/capabilities", Bearer(1));
  EXPECT_EQ(svc->ServeHTTP(retry).status, 200);

  auto mismatch = Req("GET", "/v1/games/g2/capabilities", Bearer(2));
  EXPECT_EQ(svc->ServeHTTP(mismatch).body, "{\"code\":\"PLATFORM_BINDING_MISMATCH\"}\n");
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(pools.size(), 2u);
    EXPECT_KIND(pools[1]->Ping(Context()), sql::kClosed);  // the failed build's pool
  }

  // Concurrent first requests of g3: one build.
  std::vector<std::thread> firsts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    firsts.emplace_back([&] {
      auto r = Req("GET", "/v1/games/g3/capabilities", Bearer(3));
      if (svc->ServeHTTP(r).status == 200) ++ok;
    });
  }
  for (std::thread& t : firsts) t.join();
  EXPECT_EQ(ok.load(), 8);
  std::lock_guard lock(mu);
  EXPECT_EQ(opens["g1"], 2);
  EXPECT_EQ(opens["g3"], 1);
  ASSERT_OK(svc->Close());
}

// A game whose store cannot be opened answers the fixed code; its reason is
// logged once a minute, through the same filter of every secret.
TEST_F(CentralDBTest, AFailedGameStoreLogsItsReasonOnceAMinute) {
  TAVRIN_FRESH_POSTGRES_DATABASE(db);
  const std::string password = postgres::Password(db->url());
  Stores stores = PostgresStores();
  stores.open_game = [&](const Context&, std::string_view,
                         std::string_view) -> Result<std::shared_ptr<sql::DB>> {
    // As if a driver had echoed more than libpq ever does.
    return Fail(Error("postgres: connect: FATAL: permission denied for schema tavrin_g1 (" +
                      password + " " + Token(1) + ")"));
  };
  log::CaptureSink sink;
  const log::Logger logger(sink);
  ASSERT_OK_AND_ASSIGN(auto svc, New(Context().WithTimeout(30s), "0.7.6",
                                     Central(db->url(), {G(1)}), stores, &logger));
  for (int i = 0; i < 3; ++i) {
    auto r = Req("GET", "/v1/games/g1/capabilities", Bearer(1));
    EXPECT_EQ(svc->ServeHTTP(r).body, "{\"code\":\"GAME_STORAGE_UNAVAILABLE\"}\n");
  }
  const std::vector<std::string> lines = sink.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(
      lines[0].find(" WARN game storage unavailable game=g1 reason=\"postgres: connect: "
                    "FATAL: permission denied for schema tavrin_g1 ([redacted] [redacted])\""),
      std::string::npos)
      << lines[0];
  (void)svc->Close();
}

TEST_F(CentralDBTest, RegistryOutageIsAnsweredAndServingResumes) {
  TAVRIN_FRESH_POSTGRES_DATABASE(db);
  ASSERT_OK_AND_ASSIGN(auto svc, Start(Central(db->url(), {G(1)})));
  auto control = Control(db->url());
  ASSERT_OK(control->Exec(Context(), "ALTER TABLE games RENAME TO games_away"));
  auto during = Req("GET", "/v1/games/g1/capabilities", Bearer(1));
  EXPECT_EQ(svc->ServeHTTP(during).body, "{\"code\":\"REGISTRY_UNAVAILABLE\"}\n");
  ASSERT_OK(control->Exec(Context(), "ALTER TABLE games_away RENAME TO games"));
  auto after = Req("GET", "/v1/games/g1/capabilities", Bearer(1));
  EXPECT_EQ(svc->ServeHTTP(after).status, 200);
  ASSERT_OK(svc->Close());
  control->Close();
}

TEST_F(CentralDBTest, CloseWaitsForRequestsAndLeavesNoBackend) {
  TAVRIN_FRESH_POSTGRES_DATABASE(db);
  ASSERT_OK_AND_ASSIGN(auto svc, Start(Central(db->url(), {G(1)})));
  auto warm = Req("GET", "/v1/games/g1/capabilities", Bearer(1));
  ASSERT_EQ(svc->ServeHTTP(warm).status, 200);

  Gate gate;
  int held_status = 0;
  std::thread held([&] {
    http::Request r = Held(1, gate);
    held_status = svc->ServeHTTP(r).status;
  });
  gate.AwaitWaiting(1);
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    (void)svc->Close();
    closed = true;
  });
  gate.Open();
  held.join();
  closer.join();
  EXPECT_TRUE(closed.load());
  EXPECT_NE(held_status, 503);  // answered by the game, not cut short
  auto late = Req("GET", "/healthz");
  EXPECT_EQ(svc->ServeHTTP(late).body, "{\"code\":\"NOT_READY\"}\n");
  // Closing comes first, also for a request the head would refuse.
  const Front front(*svc);
  auto refused = Req("POST", "/v1/games/g1/events");
  EXPECT_EQ(ThroughFront(front, refused).body, "{\"code\":\"NOT_READY\"}\n");

  auto probe = postgres::NewConnector(db->url(), {});
  ASSERT_TRUE(probe.has_value());
  auto pool = sql::DB::Open(std::move(*probe), {.max_open = 1, .max_idle = 0});
  ASSERT_OK_AND_ASSIGN(
      std::optional<sql::Row> row,
      pool->QueryRow(Context(),
                     "SELECT count(*) FROM pg_stat_activity WHERE datname=current_database() "
                     "AND pid<>pg_backend_pid()"));
  int64_t others = -1;
  ASSERT_OK(row->Scan(&others));
  EXPECT_EQ(others, 0);
  pool->Close();
}

TEST_F(CentralDBTest, RelayCyclesRunOnlyForBuiltGamesTheRegistryServes) {
  TAVRIN_FRESH_POSTGRES_DATABASE(db);
  const std::string relay_token = kEnv.at("RELAY");
  fakes::FakeRelay r1("g1", relay_token), r2("g2", relay_token), r3("g3", relay_token);
  auto sync = [](const fakes::FakeRelay& r) {
    return R"(,"sync":{"relayUrl":")" + r.URL() +
           R"(","tokenEnv":"RELAY","allowPrivateHttp":true})";
  };
  ASSERT_OK_AND_ASSIGN(auto svc,
                       Start(Central(db->url(), {G(1).FileKeys(sync(r1)), G(2).FileKeys(sync(r2)),
                                                 G(3).FileKeys(sync(r3)), G(4)})));
  for (int g : {1, 2, 4}) {
    auto r = Req("GET", "/v1/games/g" + std::to_string(g) + "/capabilities", Bearer(g));
    ASSERT_EQ(svc->ServeHTTP(r).status, 200);
  }
  ASSERT_TRUE(r1.WaitForRequests(1, 20s));
  ASSERT_TRUE(r2.WaitForRequests(1, 20s));

  auto control = Control(db->url());
  ASSERT_OK(control->Exec(Context(), "UPDATE games SET enabled=false WHERE game_id='g2'"));
  // Each g1 cycle pulls once; a g2 cycle begun before the update may still end.
  const size_t c1 = r1.requests().size();
  ASSERT_TRUE(r1.WaitForRequests(c1 + 1, 20s));
  const size_t c2 = r2.requests().size();
  ASSERT_TRUE(r1.WaitForRequests(c1 + 3, 30s));
  EXPECT_EQ(r2.requests().size(), c2);
  // g3 was never built: never scheduled.
  EXPECT_EQ(r3.requests().size(), 0u);
  ASSERT_OK(svc->Close());
  control->Close();
}

// A relay page the game's store refuses is reported by the worker that
// pulls it, once, while the cycles go on asking for the same page.
TEST_F(CentralDBTest, AFailedCodePullIsLoggedOnceAMinute) {
  TAVRIN_FRESH_POSTGRES_DATABASE(db);
  const std::string relay_token = kEnv.at("RELAY");
  fakes::FakeRelay relay("g1", relay_token);
  relay.ScriptCodes(200, R"([{"id":1,"cdkey":"A\u0000B","enabled":true}])");
  const std::string sync =
      R"(,"sync":{"relayUrl":")" + relay.URL() + R"(","tokenEnv":"RELAY","allowPrivateHttp":true})";
  log::CaptureSink sink;
  const log::Logger logger(sink);
  ASSERT_OK_AND_ASSIGN(auto svc,
                       Start(Central(db->url(), {G(1).FileKeys(sync)}), PostgresStores(), &logger));
  auto r = Req("GET", "/v1/games/g1/capabilities", Bearer(1));
  ASSERT_EQ(svc->ServeHTTP(r).status, 200);
  ASSERT_TRUE(sink.WaitFor("gift-code pull failed", 20s));
  const size_t pulls = relay.requests().size();
  ASSERT_TRUE(relay.WaitForRequests(pulls + 2, 30s));  // two more cycles, 3 s apart
  ASSERT_OK(svc->Close());

  const std::vector<std::string> lines = sink.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(
      R"(WARN gift-code pull failed game=g1 cursor=0 cause="command 1: cdkey not storable")"))
      << lines[0];
  EXPECT_EQ(lines[0].find(relay_token), std::string::npos);
  for (const auto& req : relay.requests()) {
    EXPECT_EQ(req.target, "/v1/relay/games/g1/gift-codes?after=0");
  }
}

}  // namespace
}  // namespace tavrin::central
