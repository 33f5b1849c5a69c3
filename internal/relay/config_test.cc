/*
 * Tests Load against configuration files written into a fresh temporary directory, with the
 * environment given as a map. LoadText writes the text to etc/relay.json and loads it with a
 * lookup into that map, so relative database paths resolve against etc. Fault cases each carry
 * faults that later checks would also catch, which pins the order in which Load checks. Credential
 * cases check the fixed message and, separately, the cause naming the game and variable. Failures
 * are also checked to hold no configured value.
 */
#include "internal/relay/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <system_error>

#include "internal/events/events.h"
#include "internal/platform/json/json.h"
#include "internal/platform/testing/certs.h"
#include "internal/platform/testing/status_assertions.h"

namespace tavrin::relay {
namespace {

// Copies of the fixed texts in config.cc, so a changed rule text makes these tests fail.
constexpr std::string_view kListenRule = "relay must listen on explicit private or loopback IP";
constexpr std::string_view kURLRule =
    "platformUrl must be HTTPS without query, credentials or fragment";
constexpr std::string_view kCredentials = "invalid or duplicate relay game credentials";

const std::string kTokenA = "token-a-0123456789abcdef0123456789";  // 34 bytes
// Same length as kTokenA, above the 32-byte minimum, and distinct from it so the two games never
// share a token.
const std::string kTokenB = "token-b-0123456789abcdef0123456789";

// `app` goes in unquoted, so cases can pass a number, a quoted string, a fraction or null.
std::string GameJSON(std::string_view id, std::string_view token_env, std::string_view machine,
                     std::string_view secret_env, std::string_view type, std::string_view app) {
  return "{\"id\":" + json::Quote(id) + ",\"tokenEnv\":" + json::Quote(token_env) +
         ",\"machineId\":" + json::Quote(machine) + ",\"secretEnv\":" + json::Quote(secret_env) +
         ",\"applicationType\":" + json::Quote(type) + ",\"applicationId\":" + std::string(app) +
         "}";
}
// Two games with distinct ids, tokens, types and application ids, which load together under
// BaseEnv.
const std::string kGameA =
    GameJSON("game-a", "A_TOKEN", "machine-a", "A_SECRET", "self_game", "7001");
const std::string kGameB =
    GameJSON("game-b", "B_TOKEN", "machine-b", "B_SECRET", "self_app", "7002");

// Each argument is raw JSON text. An empty `games` stands for the two default games, so a case
// that wants no games passes "[]".
std::string ConfigJSON(std::string_view listen = "\"127.0.0.1:8090\"",
                       std::string_view db = "\"relay.db\"",
                       std::string_view url = "\"https://platform.example/\"",
                       std::string_view games = "") {
  const std::string list = games.empty() ? "[" + kGameA + "," + kGameB + "]" : std::string(games);
  return "{\"listen\":" + std::string(listen) + ",\"databasePath\":" + std::string(db) +
         ",\"platformUrl\":" + std::string(url) + ",\"games\":" + list + "}";
}

using Env = std::map<std::string, std::string, std::less<>>;
// Both secrets differ from every token; "secret a" holds a space, which the secret checks accept.
Env BaseEnv() {
  return {{"A_TOKEN", kTokenA},
          {"A_SECRET", "secret a"},
          {"B_TOKEN", kTokenB},
          {"B_SECRET", "secret-b"}};
}

class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX in place; the etc subdirectory holds the file, so a "../" path
    // still resolves inside dir_.
    std::string tmpl = (std::filesystem::temp_directory_path() / "relay-config-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    std::filesystem::create_directories(dir_ / "etc");
  }
  void TearDown() override {
    // The error_code overload keeps a failed cleanup from throwing in TearDown.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // A name missing from env reads as "", as an unset variable would.
  Result<Config> LoadText(std::string_view text, Env env = BaseEnv()) {
    const std::filesystem::path file = dir_ / "etc" / "relay.json";
    testutil::WriteFileOrDie(file, text);
    return Load(file.string(), [env = std::move(env)](std::string_view name) {
      auto it = env.find(name);
      return it == env.end() ? std::string() : it->second;
    });
  }

  std::filesystem::path dir_;
};

TEST_F(LoadTest, LoadsEveryField) {
  ASSERT_OK_AND_ASSIGN(Config c, LoadText(ConfigJSON()));
  EXPECT_EQ(c.Listen, "127.0.0.1:8090");
  // "relay.db" resolved against the file's own etc directory.
  EXPECT_EQ(c.DatabasePath, (dir_ / "etc" / "relay.db").string());
  EXPECT_EQ(c.PlatformURL, "https://platform.example/");
  ASSERT_EQ(c.Games.size(), 2u);
  const Game& a = c.Games[0];
  EXPECT_EQ(a.ID, "game-a");
  EXPECT_EQ(a.TokenEnv, "A_TOKEN");
  EXPECT_EQ(a.MachineID, "machine-a");
  EXPECT_EQ(a.SecretEnv, "A_SECRET");
  EXPECT_EQ(a.Type, "self_game");
  EXPECT_EQ(a.ApplicationID, 7001);
  EXPECT_EQ(a.Token, kTokenA);
  EXPECT_EQ(a.Secret, "secret a");
  EXPECT_EQ(c.Games[1].ID, "game-b");
  // Keys in any letter case.
  std::string upper = ConfigJSON();
  // 8 is the length of "listen" with its quotes; the key renamed to upper case must still load.
  upper.replace(upper.find("\"listen\""), 8, "\"LISTEN\"");
  ASSERT_OK(LoadText(upper));
}

// Expects either the exact `message`, when one is set, or else an error of `kind`.
struct Fault {
  const char* name;
  std::string text;
  std::string_view message = "";    // the exact text, when set
  const ErrorKind* kind = nullptr;  // else the kind
};

// Each case breaks one check while also breaking later ones. E.g. "two values" has a public listen
// address yet fails as ErrInvalid, so the trailing-value check runs before the listen check.
// Likewise "empty path" also has no games and still fails on the path.
TEST_F(LoadTest, FaultsInCheckOrder) {
  const std::string big = ConfigJSON();
  // Decode cases come first, then trailing text, listen form, listen host and port, URL, database
  // path and games, matching Load's order.
  const Fault cases[] = {
      // Decoding comes first, whatever else is wrong.
      {"not JSON", "{\"listen\":", "", &json::kSyntaxError},
      {"empty file", "", "", &json::kSyntaxError},
      {"undeclared key",
       ConfigJSON("\"8.8.8.8:1\"", "\"relay.db\"", "\"https://x\"",
                  "[{\"id\":\"g\",\"token\":\"pasted-secret\"}]"),
       "", &json::kTypeError},
      // A typo is answered with the declared key, never its own text.
      {"misspelled key",
       ConfigJSON("\"8.8.8.8:1\"", "\"relay.db\"", "\"https://x\"",
                  "[{\"id\":\"g\",\"tokenEvn\":\"pasted-secret\"}]"),
       R"(decode configuration: field "games": unknown field (did you mean "tokenEnv"?))"},
      {"text application id",
       ConfigJSON("\"127.0.0.1:1\"", "\"r.db\"", "\"https://x\"",
                  "[" + GameJSON("g", "A_TOKEN", "m", "A_SECRET", "self_game", "\"7001\"") + "]"),
       "", &json::kTypeError},
      {"fraction application id",
       ConfigJSON("\"127.0.0.1:1\"", "\"r.db\"", "\"https://x\"",
                  "[" + GameJSON("g", "A_TOKEN", "m", "A_SECRET", "self_game", "7001.5") + "]"),
       "", &json::kTypeError},
      {"listen object", ConfigJSON("{}"), "", &json::kTypeError},
      {"two values", ConfigJSON("\"8.8.8.8:80\"") + "{}", "", &events::ErrInvalid},
      {"trailing text", ConfigJSON() + " x", "", &events::ErrInvalid},
      // Then listen, before the URL.
      {"listen without port", ConfigJSON("\"127.0.0.1\"", "\"\"", "\"http://x\""), "",
       &events::ErrInvalid},
      {"listen null", ConfigJSON("null"), "", &events::ErrInvalid},
      {"listen host name", ConfigJSON("\"localhost:8090\"", "\"\"", "\"http://x\""), kListenRule},
      {"listen unspecified", ConfigJSON("\"0.0.0.0:8090\""), kListenRule},
      {"listen v6 unspecified", ConfigJSON("\"[::]:8090\""), kListenRule},
      {"listen public", ConfigJSON("\"8.8.8.8:80\""), kListenRule},
      {"listen port 0", ConfigJSON("\"127.0.0.1:0\""), kListenRule},
      {"listen port 65536", ConfigJSON("\"127.0.0.1:65536\""), kListenRule},
      // Then the URL, before the database path.
      {"private http", ConfigJSON("\"10.1.2.3:443\"", "\"\"", "\"http://10.0.0.1\""), kURLRule},
      {"url query", ConfigJSON("\"[::1]:9000\"", "\"\"", "\"https://p.example/?a=1\""), kURLRule},
      {"url credentials", ConfigJSON("\"127.0.0.1:1\"", "\"\"", "\"https://u:p@p.example\""),
       kURLRule},
      {"url fragment", ConfigJSON("\"127.0.0.1:1\"", "\"\"", "\"https://p.example#f\""), kURLRule},
      // Then the database path, before the games.
      {"empty path", ConfigJSON("\"127.0.0.1:1\"", "\"\"", "\"https://x\"", "[]"), "",
       &events::ErrInvalid},
      {"memory", ConfigJSON("\"127.0.0.1:1\"", "\":memory:\""), "", &events::ErrInvalid},
      {"uri", ConfigJSON("\"127.0.0.1:1\"", "\"file:relay.db\""), "", &events::ErrInvalid},
      {"NUL in path", ConfigJSON("\"127.0.0.1:1\"", "\"relay\\u0000.db\""), "",
       &events::ErrInvalid},
      {"no games", ConfigJSON("\"127.0.0.1:1\"", "\"r.db\"", "\"https://x\"", "[]"), "",
       &events::ErrInvalid},
      {"games null", ConfigJSON("\"127.0.0.1:1\"", "\"r.db\"", "\"https://x\"", "null"), "",
       &events::ErrInvalid},
  };
  // Every case must fail; the trace names the case when an expectation does not hold.
  for (const Fault& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Config> got = LoadText(c.text);
    ASSERT_FALSE(got.has_value());
    if (c.kind != nullptr) {
      EXPECT_TRUE(got.error().Is(*c.kind)) << got.error().message();
    } else {
      EXPECT_EQ(got.error().message(), c.message);
    }
    // No failure may echo "pasted-secret", the value written under an undeclared or misspelled
    // key.
    EXPECT_EQ(got.error().message().find("pasted-secret"), std::string::npos);
  }
}

// Pins the cap at its boundary and checks that a read failure names its file.
TEST_F(LoadTest, SizeCapAndReadFailure) {
  std::string at_cap = ConfigJSON();
  // Pads with spaces to exactly 1048576 bytes. Trailing JSON space is allowed, so this loads, and
  // one more space goes over the cap.
  at_cap.append(1048576 - at_cap.size(), ' ');
  ASSERT_OK(LoadText(at_cap));
  EXPECT_KIND(LoadText(at_cap + " "), events::ErrInvalid);

  Result<Config> missing =
      Load((dir_ / "none.json").string(), [](std::string_view) { return std::string(); });
  ASSERT_FALSE(missing.has_value());
  // The read error names the missing file.
  EXPECT_NE(missing.error().message().find("none.json"), std::string::npos);
  // The 12-byte path holds a NUL after "relay.json", followed by "x"; Load must not succeed on it.
  EXPECT_FALSE(Load(std::string("relay.json\0x", 12), [](std::string_view) { return ""; }));
}

TEST_F(LoadTest, GameCredentialRules) {
  // Every case loads two games, so both the per-game rules and the cross-game rules can be
  // reached.
  auto games = [](std::string a, std::string b) { return "[" + a + "," + b + "]"; };
  auto game_a = [](std::string_view machine, std::string_view type, std::string_view app,
                   std::string_view id = "game-a") {
    return GameJSON(id, "A_TOKEN", machine, "A_SECRET", type, app);
  };
  // Each case either loads or fails with the fixed credentials text alone. Note that a null
  // applicationId decodes without error and fails here, as it leaves the id at 0.
  const struct {
    const char* name;
    std::string games;
    Env env;
    bool loads;
  } cases[] = {
      {"shared machine id and secret",
       games(kGameA, GameJSON("game-b", "B_TOKEN", "machine-a", "A_SECRET", "self_app", "7002")),
       BaseEnv(), true},
      {"same application id, other type",
       games(kGameA, GameJSON("game-b", "B_TOKEN", "m", "B_SECRET", "self_app", "7001")), BaseEnv(),
       true},
      {"token of 31 bytes", games(kGameA, kGameB),
       [] {
         Env e = BaseEnv();
         // One byte under the minimum.
         e["A_TOKEN"] = std::string(31, 't');
         return e;
       }(),
       false},
      {"token of 32 bytes", games(kGameA, kGameB),
       [] {
         Env e = BaseEnv();
         // Exactly the minimum, which passes.
         e["A_TOKEN"] = std::string(32, 't');
         return e;
       }(),
       true},
      {"token with a tab", games(kGameA, kGameB),
       [] {
         Env e = BaseEnv();
         // Long enough, yet the trailing tab makes it fail.
         e["A_TOKEN"] = kTokenA + "\t";
         return e;
       }(),
       false},
      {"token with a space", games(kGameA, kGameB),
       [] {
         Env e = BaseEnv();
         // A space inside a token fails too.
         e["B_TOKEN"] = "x " + kTokenB;
         return e;
       }(),
       false},
      {"token unset", games(kGameA, kGameB),
       [] {
         Env e = BaseEnv();
         // An unset variable reads as "", under the minimum.
         e.erase("A_TOKEN");
         return e;
       }(),
       false},
      {"secret unset", games(kGameA, kGameB),
       [] {
         Env e = BaseEnv();
         // An unset secret reads as empty.
         e.erase("B_SECRET");
         return e;
       }(),
       false},
      {"secret equals token", games(kGameA, kGameB),
       [] {
         Env e = BaseEnv();
         // A secret may not equal its own game's token.
         e["A_SECRET"] = kTokenA;
         return e;
       }(),
       false},
      {"secret equals a later game's token", games(kGameA, kGameB),
       [] {
         Env e = BaseEnv();
         // Nor the token of a later game.
         e["A_SECRET"] = kTokenB;
         return e;
       }(),
       false},
      {"secret equals an earlier game's token", games(kGameA, kGameB),
       [] {
         Env e = BaseEnv();
         // Nor that of an earlier one.
         e["B_SECRET"] = kTokenA;
         return e;
       }(),
       false},
      {"empty machine id", games(game_a("", "self_game", "7001"), kGameB), BaseEnv(), false},
      {"tab in machine id", games(game_a("m\tx", "self_game", "7001"), kGameB), BaseEnv(), false},
      {"DEL in machine id", games(game_a("m\x7f", "self_game", "7001"), kGameB), BaseEnv(), false},
      {"application id 0", games(game_a("m", "self_game", "0"), kGameB), BaseEnv(), false},
      {"application id null", games(game_a("m", "self_game", "null"), kGameB), BaseEnv(), false},
      {"type with a capital", games(game_a("m", "Self_game", "7001"), kGameB), BaseEnv(), false},
      {"id with a capital", games(game_a("m", "self_game", "7001", "Game-a"), kGameB), BaseEnv(),
       false},
      {"id of 65 bytes", games(game_a("m", "self_game", "7001", std::string(65, 'a')), kGameB),
       BaseEnv(), false},
      {"id of 64 bytes", games(game_a("m", "self_game", "7001", std::string(64, 'a')), kGameB),
       BaseEnv(), true},
      {"same id", games(kGameA, GameJSON("game-a", "B_TOKEN", "m", "B_SECRET", "self_app", "7002")),
       BaseEnv(), false},
      {"same token",
       games(kGameA, GameJSON("game-b", "A_TOKEN", "m", "B_SECRET", "self_app", "7002")), BaseEnv(),
       false},
      {"same type and application id",
       games(kGameA, GameJSON("game-b", "B_TOKEN", "m", "B_SECRET", "self_game", "7001")),
       BaseEnv(), false},
  };
  // Listen, path and URL are valid here, so any failure comes from the games.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Config> got =
        LoadText(ConfigJSON("\"127.0.0.1:8090\"", "\"relay.db\"", "\"https://x\"", c.games), c.env);
    if (c.loads) {
      ASSERT_OK(got);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), kCredentials);
    }
  }
}

// The fixed message names neither the game nor the rule; its cause names
// both, with the variable, never its value.
TEST_F(LoadTest, CredentialCauseNamesTheGameAndTheVariable) {
  auto games = [](std::string a, std::string b) { return "[" + a + "," + b + "]"; };
  // An empty value erases the variable rather than setting it to "".
  auto env_with = [](std::string name, std::string value) {
    Env e = BaseEnv();
    if (value.empty()) {
      e.erase(name);
    } else {
      e[name] = value;
    }
    return e;
  };
  // `cause` is the exact text kept behind the fixed message.
  const struct {
    const char* name;
    std::string games;
    Env env;
    std::string cause;
  } cases[] = {
      {"secret unset", games(kGameA, kGameB), env_with("B_SECRET", ""),
       "games[1] (game game-b): variable B_SECRET (games[1].secretEnv) is unset or empty"},
      {"token short", games(kGameA, kGameB), env_with("A_TOKEN", "short-relay-token"),
       "games[0] (game game-a): variable A_TOKEN (games[0].tokenEnv) is shorter than 32 bytes"},
      {"token shared", games(kGameA, kGameB), env_with("B_TOKEN", kTokenA),
       "games[1] (game game-b): variable B_TOKEN (games[1].tokenEnv) holds the relay token of "
       "games[0]"},
      {"secret is another game's token", games(kGameA, kGameB), env_with("A_SECRET", kTokenB),
       "games[0] (game game-a): variable A_SECRET (games[0].secretEnv) holds the relay token of "
       "games[1]"},
      {"id repeated",
       games(kGameA, GameJSON("game-a", "B_TOKEN", "machine-b", "B_SECRET", "self_app", "7002")),
       BaseEnv(), "games[1] (game game-a): games[1].id repeats games[0]'s"},
      {"pair repeated",
       games(kGameA, GameJSON("game-b", "B_TOKEN", "machine-b", "B_SECRET", "self_game", "7001")),
       BaseEnv(),
       "games[1] (game game-b): games[1].applicationType and applicationId repeat games[0]'s"},
      {"bad id not repeated",
       games(kGameA, GameJSON("Game B", "B_TOKEN", "machine-b", "B_SECRET", "self_app", "7002")),
       BaseEnv(),
       "games[1].id must be 1 to 64 of a-z, 0-9, \"_\" and \"-\", beginning with a-z or 0-9"},
      {"type", games(kGameA, GameJSON("game-b", "B_TOKEN", "m", "B_SECRET", "self", "7002")),
       BaseEnv(),
       "games[1] (game game-b): games[1].applicationType must be \"self_game\", \"self_app\" or "
       "\"wechat_game\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = LoadText(
        ConfigJSON("\"127.0.0.1:8090\"", "\"relay.db\"", "\"https://platform.example/\"", c.games),
        c.env);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), kCredentials);
    // The cause text, compared whole against the case's.
    const std::string cause = Undisclosed(got.error());
    EXPECT_EQ(cause, c.cause);
    // No cause may hold the value of any variable in the case's environment.
    for (const auto& [name, value] : c.env) {
      EXPECT_EQ(cause.find(value), std::string::npos) << name;
    }
    EXPECT_EQ(cause.find("short-relay"), std::string::npos);
  }
}

TEST_F(LoadTest, ListenAndURLForms) {
  // Loopback and private addresses in both families, with ports at both ends of 1 to 65535.
  for (const char* listen : {"\"127.0.0.1:8090\"", "\"10.1.2.3:443\"", "\"[::1]:9000\"",
                             "\"192.168.1.1:1\"", "\"[fd00::1]:65535\""}) {
    SCOPED_TRACE(listen);
    ASSERT_OK(LoadText(ConfigJSON(listen)));
  }
  ASSERT_OK_AND_ASSIGN(
      Config c, LoadText(ConfigJSON("\"127.0.0.1:1\"", "\"r.db\"", "\"https://p.example/base/\"")));
  // The URL is kept as written, path and trailing slash included.
  EXPECT_EQ(c.PlatformURL, "https://p.example/base/");
}

TEST_F(LoadTest, DatabasePathResolution) {
  const std::string etc = (dir_ / "etc").string();
  const struct {
    std::string written;
    std::string want;
  } cases[] = {
      {"relay.db", etc + "/relay.db"},
      {"../data/relay.db", dir_.string() + "/data/relay.db"},
      {"./a//b/../relay.db", etc + "/a/relay.db"},
      {"//srv//relay.db", "//srv//relay.db"},  // absolute: as written
  };
  // Relative paths are cleaned of ".", ".." and repeated slashes; an absolute one is kept as
  // written, doubled slashes included.
  for (const auto& c : cases) {
    ASSERT_OK_AND_ASSIGN(Config got,
                         LoadText(ConfigJSON("\"127.0.0.1:1\"", json::Quote(c.written))));
    EXPECT_EQ(got.DatabasePath, c.want) << c.written;
  }

  // A configuration path without a directory part resolves against the
  // working directory.
  testutil::WriteFileOrDie(dir_ / "relay.local.json", ConfigJSON());
  const std::filesystem::path before = std::filesystem::current_path();
  // The working directory changes for this Load only.
  std::filesystem::current_path(dir_);
  Result<Config> local = Load("relay.local.json", [](std::string_view name) {
    Env env = BaseEnv();
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  });
  // Restored before any assertion, so a failing check cannot leave later tests running inside
  // dir_.
  std::filesystem::current_path(before);
  ASSERT_OK(local);
  // The file sat directly in dir_, the working directory, so relay.db resolves there.
  EXPECT_EQ(local->DatabasePath, dir_.string() + "/relay.db");
}

}  // namespace
}  // namespace tavrin::relay
