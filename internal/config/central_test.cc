#include "internal/config/central.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>

namespace tavrin::config {
namespace {

namespace fs = std::filesystem;

using Env = std::map<std::string, std::string>;

const std::string kToken1 = "token-one-0123456789abcdefghijklmnop";
const std::string kToken2 = "token-two-0123456789abcdefghijklmnop";
const std::string kPrevious = "previous-0123456789abcdefghijklmnopq";
const std::string kRelayToken = "relay-token-0123456789abcdefghijklm";
const std::string kURL = "postgresql://u:secret@127.0.0.1/db";

Env BaseEnv() {
  return {{"DB_URL", kURL},
          {"TOKEN_1", kToken1},
          {"TOKEN_2", kToken2},
          {"PREVIOUS", kPrevious},
          {"RELAY", kRelayToken},
          {"WX_SECRET", "wechat-secret"},
          {"TT_SECRET", "taptap-secret"}};
}

EnvReader Reader(Env env) {
  return [env = std::move(env)](std::string_view name) -> std::string {
    auto it = env.find(std::string(name));
    return it == env.end() ? std::string() : it->second;
  };
}

// A single-game file; `game_extra` and `top_extra` are JSON members with a
// leading comma.
std::string GameFile(std::string_view id, std::string_view prefix, std::string_view token_env,
                     std::string_view game_extra = "", std::string_view top_extra = "") {
  return std::string(R"({"databasePath":"data/)") + std::string(id) +
         R"(.db","game":{"platforms":{"app":["password"]},"id":")" + std::string(id) +
         R"(","prefix":")" + std::string(prefix) + R"(","tokenEnv":")" + std::string(token_env) +
         R"(")" + std::string(game_extra) + "}" + std::string(top_extra) + "}";
}

constexpr std::string_view kWechat = R"(,"wechatAppId":"wxabcdefgh","wechatSecretEnv":"WX_SECRET")";
constexpr std::string_view kTapTapLikeWechat =
    R"(,"taptapAppId":"wxabcdefgh","taptapSecretEnv":"TT_SECRET")";
constexpr std::string_view kRelay =
    R"(,"sync":{"relayUrl":"https://relay.example","tokenEnv":"RELAY"})";

// The central file: `listen` as JSON, further top-level members, the games.
std::string CentralFile(std::string_view games, std::string_view listen = R"("127.0.0.1:8090")",
                        std::string_view extra = R"(,"databaseUrlEnv":"DB_URL")") {
  return std::string(R"({"listen":)") + std::string(listen) + std::string(extra) + R"(,"games":)" +
         std::string(games) + "}";
}

constexpr std::string_view kTwoGames =
    R"([{"configFile":"games/g1.json"},{"configFile":"games/g2.json"}])";

class CentralTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "central_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = fs::canonical(tmpl).string();
    char cwd[PATH_MAX];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    cwd_ = cwd;
    Write("conf/games/g1.json", GameFile("g1", "aa", "TOKEN_1"));
    Write("conf/games/g2.json", GameFile("g2", "bb", "TOKEN_2"));
  }
  void TearDown() override {
    ASSERT_EQ(::chdir(cwd_.c_str()), 0);
    fs::remove_all(dir_);
  }

  std::string Write(const std::string& name, const std::string& content) {
    const fs::path p = fs::path(dir_) / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }

  Result<Central> LoadText(const std::string& central, Env env = BaseEnv()) {
    return LoadCentral(Write("conf/central.json", central), Reader(std::move(env)));
  }

  std::string dir_;
  std::string cwd_;
};

TEST_F(CentralTest, LoadsEveryGameAndCompletesTheRecord) {
  Write("conf/games/g2.json", GameFile("g2", "bb", "TOKEN_2", "", kRelay));
  const std::string central = CentralFile(
      R"([{"configFile":"games/g1.json","enabled":null},
          {"configFile":"games/g2.json","enabled":false,"previousTokenEnv":"PREVIOUS",
           "requestsPerMinute":1000000}])",
      R"("127.0.0.1:8090")",
      R"(,"databaseUrlEnv":"DB_URL","tlsCertFile":"tls/cert.pem","tlsKeyFile":"/abs/key.pem")");
  // Given relative to the working directory: relative paths inside follow
  // the central file's directory, not the working directory.
  Write("conf/central.json", central);
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  auto got = LoadCentral("conf/central.json", Reader(BaseEnv()));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->Listen, "127.0.0.1:8090");
  EXPECT_EQ(got->DatabaseURL, kURL);
  EXPECT_EQ(got->TLSCertFile, "conf/tls/cert.pem");
  EXPECT_EQ(got->TLSKeyFile, "/abs/key.pem");
  ASSERT_EQ(got->Games.size(), 2u);
  const CentralGame& g1 = got->Games[0];
  const CentralGame& g2 = got->Games[1];
  EXPECT_EQ(g1.Config.Game.ID, "g1");
  EXPECT_EQ(g1.Config.Game.Token, kToken1);
  EXPECT_EQ(g1.Config.DatabasePath, dir_ + "/conf/games/data/g1.db");
  EXPECT_EQ(g1.Enabled, std::nullopt);
  EXPECT_EQ(g1.RequestsPerMinute, 6000);
  EXPECT_EQ(g1.PreviousToken, "");
  EXPECT_EQ(g2.Config.Game.ID, "g2");
  EXPECT_EQ(g2.Enabled, std::optional<bool>(false));
  EXPECT_EQ(g2.PreviousToken, kPrevious);
  EXPECT_EQ(g2.RequestsPerMinute, 1000000);
  EXPECT_EQ(g2.Config.Sync.Token, kRelayToken);
}

struct ListenCase {
  std::string_view listen;
  std::string_view extra;  // TLS and allowPrivateHttp members
  std::string_view want;   // empty: loads
};

TEST_F(CentralTest, ListenAndTransportRules) {
  constexpr std::string_view kHost = "central listen requires an explicit private or loopback IP";
  constexpr std::string_view kPlain = "private listener requires TLS or explicit allowPrivateHttp";
  constexpr std::string_view kBoth = "both TLS certificate and key are required";
  constexpr std::string_view kAllow = R"(,"allowPrivateHttp":true)";
  constexpr std::string_view kTLS = R"(,"tlsCertFile":"c.pem","tlsKeyFile":"k.pem")";
  constexpr std::string_view kKeyOnly = R"(,"tlsKeyFile":"k.pem")";
  const ListenCase cases[] = {
      {"127.0.0.1:8088", "", ""},
      {"127.255.0.9:1", "", ""},
      {"127.0.0.1:65535", "", ""},
      {"[::1]:8088", "", ""},
      {"10.0.0.5:8088", "", kPlain},
      {"10.0.0.5:8088", kAllow, ""},
      {"10.0.0.5:8088", kTLS, ""},
      {"172.15.255.255:80", kAllow, kHost},
      {"172.16.0.1:80", kAllow, ""},
      {"172.31.255.255:80", kAllow, ""},
      {"172.32.0.1:80", kAllow, kHost},
      {"192.168.0.1:80", kAllow, ""},
      {"[fd00::1]:80", "", kPlain},
      {"[fd00::1]:80", kAllow, ""},
      {"[fe80::1]:80", kAllow, kHost},
      {"[::ffff:127.0.0.1]:80", "", kHost},
      {"[::ffff:10.0.0.5]:80", kAllow, kHost},
      {"localhost:8088", "", kHost},
      {"0.0.0.0:8088", kAllow, kHost},
      {"[::]:8088", kAllow, kHost},
      {"8.8.8.8:8088", kTLS, kHost},
      {":8088", "", kHost},
      {"", "", kHost},
      {"127.0.0.1", "", kHost},
      {"::1:8088", "", kHost},
      {"127.0.0.1:0", "", kHost},
      {"127.0.0.1:65536", "", kHost},
      {"127.0.0.1:8088", kKeyOnly, kBoth},
      {"127.0.0.1:8088", R"(,"tlsCertFile":"c.pem")", kBoth},
      // The listen rule comes first.
      {"localhost:8088", kKeyOnly, kHost},
      {"10.0.0.5:8088", kKeyOnly, kBoth},
  };
  for (const ListenCase& c : cases) {
    const std::string listen = "\"" + std::string(c.listen) + "\"";
    const std::string extra = R"(,"databaseUrlEnv":"DB_URL")" + std::string(c.extra);
    auto got = LoadText(CentralFile(kTwoGames, listen, extra));
    if (c.want.empty()) {
      EXPECT_TRUE(got.has_value()) << c.listen << c.extra << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got.has_value()) << c.listen << c.extra;
      EXPECT_EQ(got.error().message(), c.want) << c.listen << c.extra;
    }
  }
}

struct FaultCase {
  const char* name;
  std::string central;
  std::string want;
  Env env = BaseEnv();
};

TEST_F(CentralTest, FaultsInCheckOrder) {
  Env no_url = BaseEnv();
  no_url.erase("DB_URL");
  Env short_previous = BaseEnv();
  short_previous["PREVIOUS"] = std::string(31, 'p');
  Env tab_previous = BaseEnv();
  tab_previous["PREVIOUS"] = "previous-0123456789\tabcdefghijklmnopq";
  Env own_previous = BaseEnv();
  own_previous["PREVIOUS"] = kToken2;
  Env earlier_previous = BaseEnv();
  earlier_previous["PREVIOUS"] = kToken1;
  Env relay_previous = BaseEnv();
  relay_previous["PREVIOUS"] = kRelayToken;
  Env reused_previous = BaseEnv();  // g1's previous token is g2's token
  reused_previous["PREVIOUS"] = kToken2;

  std::string many = "[";
  for (int i = 0; i < 20001; ++i) many += std::string(i ? "," : "") + R"({"configFile":"x"})";
  many += "]";

  const std::string kDup = "duplicate game identity, prefix, WeChat app or credential";
  const std::string kPrev = "invalid previous credential";
  const std::string kLimit = "invalid game request limit";
  auto with = [](std::string_view second) {
    return CentralFile(std::string(R"([{"configFile":"games/g1.json"},)") + std::string(second) +
                       "]");
  };
  const FaultCase cases[] = {
      {"not JSON", "{", "invalid central configuration"},
      {"an array", "[]", "invalid central configuration"},
      {"undeclared key", R"({"sk_live_secret":1})", "invalid central configuration"},
      {"undeclared key in a games entry",
       CentralFile(R"([{"configFile":"games/g1.json","token":"x"}])"),
       "invalid central configuration"},
      {"fractional request limit",
       CentralFile(R"([{"configFile":"games/g1.json","requestsPerMinute":1.5}])"),
       "invalid central configuration"},
      {"text for enabled", CentralFile(R"([{"configFile":"games/g1.json","enabled":"no"}])"),
       "invalid central configuration"},
      {"second object", CentralFile(kTwoGames) + " {}",
       "one central configuration object required"},
      {"trailing garbage before the listen check", R"({"listen":"localhost:1"} x)",
       "one central configuration object required"},
      {"bad listen before the database variable", CentralFile(kTwoGames, R"("a:1")", ""),
       "central listen requires an explicit private or loopback IP", no_url},
      {"database variable unset", CentralFile(kTwoGames),
       "central database URL environment is required", no_url},
      {"database variable not named", CentralFile(kTwoGames, R"("127.0.0.1:1")", ""),
       "central database URL environment is required"},
      {"no games", CentralFile("[]"), "central games count must be 1..20000"},
      {"games null", CentralFile("null"), "central games count must be 1..20000"},
      {"too many games", CentralFile(many), "central games count must be 1..20000"},
      {"second game file missing", with(R"({"configFile":"games/none.json"})"),
       "invalid game configuration at index 1"},
      {"empty configFile names the directory", with(R"({"configFile":""})"),
       "invalid game configuration at index 1"},
      {"same id", with(R"({"configFile":"games/same-id.json"})"), kDup},
      {"same prefix", with(R"({"configFile":"games/same-prefix.json"})"), kDup},
      {"same token", with(R"({"configFile":"games/same-token.json"})"), kDup},
      {"same WeChat app", with(R"({"configFile":"games/wechat-b.json"})"), kDup},
      {"a later game's token is an earlier previous token",
       CentralFile(R"([{"configFile":"games/g1.json","previousTokenEnv":"PREVIOUS"},
                       {"configFile":"games/g2.json"}])"),
       kDup, reused_previous},
      {"previous token of 31 bytes",
       with(R"({"configFile":"games/g2.json","previousTokenEnv":"PREVIOUS"})"), kPrev,
       short_previous},
      {"previous token with a tab",
       with(R"({"configFile":"games/g2.json","previousTokenEnv":"PREVIOUS"})"), kPrev,
       tab_previous},
      {"previous token unset", with(R"({"configFile":"games/g2.json","previousTokenEnv":"UNSET"})"),
       kPrev},
      {"previous token is the game's own",
       with(R"({"configFile":"games/g2.json","previousTokenEnv":"PREVIOUS"})"), kPrev,
       own_previous},
      {"previous token is an earlier game's token",
       with(R"({"configFile":"games/g2.json","previousTokenEnv":"PREVIOUS"})"), kPrev,
       earlier_previous},
      {"previous token is the game's relay token",
       with(R"({"configFile":"games/relay.json","previousTokenEnv":"PREVIOUS"})"), kPrev,
       relay_previous},
      {"request limit above the cap",
       with(R"({"configFile":"games/g2.json","requestsPerMinute":1000001})"), kLimit},
      {"negative request limit", with(R"({"configFile":"games/g2.json","requestsPerMinute":-1})"),
       kLimit},
  };
  Write("conf/games/same-id.json", GameFile("g1", "cc", "TOKEN_2"));
  Write("conf/games/same-prefix.json", GameFile("g3", "aa", "TOKEN_2"));
  Write("conf/games/same-token.json", GameFile("g3", "cc", "TOKEN_1"));
  Write("conf/games/g1.json", GameFile("g1", "aa", "TOKEN_1", kWechat));
  Write("conf/games/wechat-b.json", GameFile("g3", "cc", "TOKEN_2", kWechat));
  Write("conf/games/relay.json", GameFile("g3", "cc", "TOKEN_2", "", kRelay));
  for (const FaultCase& c : cases) {
    auto got = LoadText(c.central, c.env);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().message(), c.want) << c.name;
  }
}

// The fixed messages stay; their cause names the file and the key, with the
// game file's hint for a misspelled key and the game loader's own reason,
// never a value (a pasted key may be a secret).
TEST_F(CentralTest, FixedMessagesKeepTheFileAndKeyAsTheirCause) {
  const std::string conf = dir_ + "/conf/central.json";
  const std::string g2 = dir_ + "/conf/games/g2.json";
  auto env_without = [](std::string name) {
    Env e = BaseEnv();
    e.erase(name);
    return e;
  };
  struct Case {
    const char* name;
    std::string central;
    std::string g2;  // replaces the second game file when set
    Env env;
    std::string message;
    std::string cause;
  };
  const Case cases[] = {
      {"misspelled central key",
       CentralFile(kTwoGames, R"("127.0.0.1:8090","databaseUrlEnvv":"X")"), "", BaseEnv(),
       "invalid central configuration",
       conf + ": unknown field (did you mean \"databaseUrlEnv\"?)"},
      {"misspelled entry key",
       CentralFile(R"([{"configFile":"games/g1.json","requestPerMinute":5}])"), "", BaseEnv(),
       "invalid central configuration",
       conf + ": field \"games\": unknown field (did you mean \"requestsPerMinute\"?)"},
      {"pasted secret as a key",
       CentralFile(kTwoGames, R"("127.0.0.1:8090",")" + kToken1 + R"(":1)"), "", BaseEnv(),
       "invalid central configuration", conf + ": unknown field"},
      {"URL variable unset", CentralFile(kTwoGames), "", env_without("DB_URL"),
       "central database URL environment is required",
       conf + ": variable DB_URL (databaseUrlEnv) is unset or empty"},
      {"second game's token unset", CentralFile(kTwoGames), "", env_without("TOKEN_2"),
       "invalid game configuration at index 1",
       g2 + ": invalid game token: variable TOKEN_2 (game.tokenEnv) is unset or empty"},
      {"misspelled game key", CentralFile(kTwoGames),
       GameFile("g2", "bb", "TOKEN_2", R"(,"wechatApId":"wxabcdefgh")"), BaseEnv(),
       "invalid game configuration at index 1",
       g2 + ": decode configuration: field \"game\": unknown field (did you mean "
            "\"wechatAppId\"?)"},
      {"bad board order", CentralFile(kTwoGames),
       GameFile("g2", "bb", "TOKEN_2", "",
                R"(,"features":{"leaderboards":[{"field":"s","order":"up"}]})"),
       BaseEnv(), "invalid game configuration at index 1",
       g2 + ": invalid stamina, ads or leaderboard configuration: "
            "features.leaderboards[0].order must be \"asc\" or \"desc\""},
      {"duplicate prefix", CentralFile(kTwoGames), GameFile("g2", "aa", "TOKEN_2"), BaseEnv(),
       "duplicate game identity, prefix, WeChat app or credential",
       g2 + ": game.prefix is an earlier game's"},
      {"previous token unset",
       CentralFile(R"([{"configFile":"games/g1.json","previousTokenEnv":"OLD_1"}])"), "", BaseEnv(),
       "invalid previous credential",
       conf + ": variable OLD_1 (games[0].previousTokenEnv) is unset or empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write("conf/games/g2.json", c.g2.empty() ? GameFile("g2", "bb", "TOKEN_2") : c.g2);
    auto got = LoadText(c.central, c.env);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.message);
    const std::string cause = Undisclosed(got.error());
    EXPECT_EQ(cause, c.cause);
    for (const auto& [name, value] : c.env) {
      EXPECT_EQ(cause.find(value), std::string::npos) << name;
    }
    EXPECT_EQ(cause.find(kToken1), std::string::npos);
  }
}

TEST_F(CentralTest, AppIdsAreComparedOnlyWithTheirOwnKind) {
  Write("conf/games/g1.json", GameFile("g1", "aa", "TOKEN_1", kWechat));
  Write("conf/games/g2.json", GameFile("g2", "bb", "TOKEN_2", kTapTapLikeWechat));
  auto got = LoadText(CentralFile(kTwoGames));
  ASSERT_TRUE(got.has_value()) << got.error().message();
}

TEST_F(CentralTest, OpenFailureIsTheSystemsMessage) {
  const std::string missing = dir_ + "/conf/none.json";
  auto got = LoadCentral(missing, Reader(BaseEnv()));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), missing + ": No such file or directory");
}

TEST_F(CentralTest, AnObjectCutByTheCapIsInvalid) {
  // Valid as a whole, but its closing brace lies past the 16 MiB cap.
  std::string central = CentralFile(kTwoGames);
  central.insert(1, std::string(16777216, ' '));
  auto got = LoadText(central);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "invalid central configuration");
}

}  // namespace
}  // namespace tavrin::config
