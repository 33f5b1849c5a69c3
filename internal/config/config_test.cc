/*
 * Tests for the single-game configuration loader, the platform check and the written form. Each
 * test builds configuration text from a small valid base plus raw-JSON key overrides (Object and
 * File). It writes that text into a temporary directory created fresh for each test and loads it
 * with an environment reader built from a map; the reader can record each variable name it is
 * asked for. Table-driven cases check the exact error text, that no environment value or file
 * content reaches a message, the order of the checks, path resolution, the size limit and the
 * exact written JSON. TearDown restores the working directory that some tests change.
 */
#include "internal/config/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "internal/platform/json/json.h"

namespace tavrin::config {
namespace {

namespace fs = std::filesystem;

// Raw JSON per key, in order. An empty value removes the key when used as
// an override.
using Keys = std::vector<std::pair<std::string, std::string>>;

// Appends `b` to a copy of `a`, so the caller's list is left unchanged. Duplicate keys are kept:
// in kWechat + Keys{{"wechatAppId", ...}} both entries survive, and because Object applies
// overrides in order, the later value replaces the earlier one.
Keys operator+(Keys a, const Keys& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Applies each override in turn to `keys`, then joins the result into compact JSON text. A key
// that is absent is appended at the end. A present key with an empty value is removed. Otherwise
// its raw value is replaced in place, so the key keeps its position. Keys are quoted as written
// and values are inserted as raw JSON text, unchecked. For example, base {{"id","\"g1\""}} with
// overrides {{"id",""},{"x","1"}} yields {"x":1}.
std::string Object(Keys keys, const Keys& overrides) {
  for (const auto& [k, v] : overrides) {
    auto it = std::find_if(keys.begin(), keys.end(), [&](const auto& kv) { return kv.first == k; });
    if (it == keys.end()) {
      // An empty override for a key the base lacks is ignored, so removing a key that is not there
      // does nothing.
      if (!v.empty()) keys.emplace_back(k, v);
    } else if (v.empty()) {
      keys.erase(it);
    } else {
      it->second = v;
    }
  }
  // No white space is added, so expected texts elsewhere can be compared byte for byte.
  std::string out = "{";
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) out += ",";
    out += "\"" + keys[i].first + "\":" + keys[i].second;
  }
  return out + "}";
}

// The smallest valid game section: one platform offering password login, which needs no provider
// credentials, and the game token read through GAME_TOKEN from BaseEnv.
const Keys kBaseGame = {
    {"platforms", R"({"app":["password"]})"},
    {"id", R"("g1")"},
    {"prefix", R"("gm")"},
    {"tokenEnv", R"("GAME_TOKEN")"},
};

// A valid file with the given overrides of top-level and `game` keys.
std::string File(const Keys& top = {}, const Keys& game = {}) {
  // The top-level base holds only databasePath and game, so every other top-level key falls to
  // Load's defaults. The game section is built first and inserted as raw text, so a "game" entry
  // in `top` replaces the whole section, including the overrides in `game`.
  Keys base = {{"databasePath", R"("data/game.db")"}, {"game", Object(kBaseGame, game)}};
  return Object(base, top);
}

// The token and relay token are longer than the 32-byte minimum that the 31- and 32-byte cases
// probe. Every secret here differs from the others, so the independence checks pass unless a case
// overrides one.
const std::string kGameToken = "game-token-0123456789abcdefghijklmnop";
const std::string kWechatSecret = "wechat-secret-value";
const std::string kTapTapSecret = "taptap-secret-value";
const std::string kRelayToken = "relay-token-0123456789abcdefghijklmnop";
const std::string kAdToken = "ad-callback-token-0123";
const std::string kAesKey = "QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUE=";  // 32 bytes

// Each pair configures one provider with an app id and the name of the variable holding its
// secret; both names are present in BaseEnv.
const Keys kWechat = {{"wechatAppId", R"("wx12345678")"}, {"wechatSecretEnv", R"("WX_SECRET")"}};
const Keys kTapTap = {{"taptapAppId", R"("tt_app-1")"}, {"taptapSecretEnv", R"("TT_SECRET")"}};
// A relay URL carrying a path, which LoadCompletesTheRecord expects to be kept as written, plus
// the relay token variable.
const Keys kRelay = {
    {"sync", R"({"relayUrl":"https://relay.example/base","tokenEnv":"RELAY_TOKEN"})"}};
const Keys kRewardedAds = {{"features", R"({"ads":{"provider":"wechat-sha256-aes256cbc",
    "tokenEnv":"AD_TOKEN","aesKeyEnv":"AD_KEY","cipherEncoding":"base64",
    "placements":[{"id":"video<1>","type":"rewarded","providerItem":"coin",
    "providerAmount":5,"reward":{"kind":"external","item":"coin","amount":5}}]}})"}};

// Every variable that any fixture names, each with a distinct value. A case replaces an entry to
// break one rule at a time.
std::map<std::string, std::string> BaseEnv() {
  return {{"GAME_TOKEN", kGameToken},   {"WX_SECRET", kWechatSecret}, {"TT_SECRET", kTapTapSecret},
          {"RELAY_TOKEN", kRelayToken}, {"AD_TOKEN", kAdToken},       {"AD_KEY", kAesKey}};
}

// The map is captured by value, so the reader does not depend on the caller's copy. When `read` is
// given, every requested name is appended in call order, including unset names and repeats; `read`
// must outlive the reader. An unset name and a name set to empty text both give empty text.
EnvReader Reader(std::map<std::string, std::string> env, std::vector<std::string>* read = nullptr) {
  return [env = std::move(env), read](std::string_view name) -> std::string {
    if (read != nullptr) read->emplace_back(name);
    auto it = env.find(std::string(name));
    return it == env.end() ? std::string() : it->second;
  };
}

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place inside tmpl's buffer, which data() makes writable.
    std::string tmpl = (fs::temp_directory_path() / "config_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    // getcwd reports the resolved directory, so expectations use it too.
    dir_ = fs::canonical(tmpl).string();
    // The starting directory is saved so TearDown can return to it after tests that chdir into the
    // temporary tree.
    char cwd[PATH_MAX];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    cwd_ = cwd;
  }
  void TearDown() override {
    // Changing back before removing the tree keeps the process out of a deleted directory, so
    // later tests that resolve relative paths still work.
    ASSERT_EQ(::chdir(cwd_.c_str()), 0);
    fs::remove_all(dir_);
  }

  // Writes `content` at `name` under the test directory; returns the full path.
  std::string Write(const std::string& name, const std::string& content) {
    // Parent directories are created so names such as "srv/g/config.json" work. Binary mode writes
    // the bytes unchanged. The temporary stream is flushed and closed at the end of the statement,
    // before any Load reads the file.
    const fs::path p = fs::path(dir_) / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }

  // The file always sits at the top of dir_, so the base databasePath "data/game.db" resolves to
  // dir_/data/game.db. By default the environment is BaseEnv.
  Result<Config> LoadText(const std::string& content,
                          std::map<std::string, std::string> env = BaseEnv()) {
    return Load(Write("config.json", content), Reader(std::move(env)));
  }

  std::string dir_;
  std::string cwd_;
};

// One failing load: top-level and game overrides applied through File, environment overrides
// applied over BaseEnv, and the exact message expected.
struct FaultCase {
  const char* name;
  Keys top;
  Keys game;
  Keys env;  // overrides of BaseEnv
  const char* want;
};

TEST_F(ConfigTest, FaultsGiveTheirMessage) {
  // These are 65 and 129 characters long, one past the lengths that the "id of 65 characters" and
  // "taptap app id of 129" cases expect to be refused.
  const std::string name65 = "g" + std::string(64, 'a');
  const std::string app129(129, 'a');
  const std::string long_db = "data/\\u0000other.db";
  // Points the cases pin down: listen needs a bracketed IPv6 or plain IPv4 loopback literal with
  // an unsigned decimal port from 1 to 65535, with no hostname, zone or leading zeros. Four
  // methods fail the count check, while a repeated method gets the unsupported-method message.
  // Whitespace at either end of a provider secret is refused, including a no-break space and an
  // ideographic space. Every provider secret and the relay token must differ from the other
  // secrets and from the variable names. The last two cases show that the provider secrets are
  // passed on to the features check.
  const FaultCase cases[] = {
      {"profile without enrollment url",
       {{"enrollment", R"({"profilePath":"p.json"})"}},
       {},
       {},
       "App enrollment URL required"},
      {"enrollment category in capitals",
       {{"enrollment", R"({"category":"Puzzle"})"}},
       {},
       {},
       "invalid enrollment category"},

      {"listen without port", {{"listen", R"("127.0.0.1")"}}, {}, {}, "invalid listen address"},
      {"listen with unclosed bracket",
       {{"listen", R"("[::1:8088")"}},
       {},
       {},
       "invalid listen address"},
      {"listen with unbracketed v6",
       {{"listen", R"("::1:8088")"}},
       {},
       {},
       "invalid listen address"},
      {"listen with stray bracket",
       {{"listen", R"("127.0.0.1]:8088")"}},
       {},
       {},
       "invalid listen address"},
      {"listen on localhost",
       {{"listen", R"("localhost:8088")"}},
       {},
       {},
       "listen must use a loopback IP and port 1..65535"},
      {"listen on any address",
       {{"listen", R"("0.0.0.0:8088")"}},
       {},
       {},
       "listen must use a loopback IP and port 1..65535"},
      {"listen on private address",
       {{"listen", R"("10.0.0.1:8088")"}},
       {},
       {},
       "listen must use a loopback IP and port 1..65535"},
      {"listen on mapped private address",
       {{"listen", R"("[::ffff:10.0.0.1]:8088")"}},
       {},
       {},
       "listen must use a loopback IP and port 1..65535"},
      {"listen with leading zeros",
       {{"listen", R"("127.000.0.1:8088")"}},
       {},
       {},
       "listen must use a loopback IP and port 1..65535"},
      {"listen with zone",
       {{"listen", R"("[::1%lo]:8088")"}},
       {},
       {},
       "listen must use a loopback IP and port 1..65535"},
      {"listen without host",
       {{"listen", R"(":8088")"}},
       {},
       {},
       "listen must use a loopback IP and port 1..65535"},
      {"port 0",
       {{"listen", R"("127.0.0.1:0")"}},
       {},
       {},
       "listen must use a loopback IP and port 1..65535"},
      {"port 65536",
       {{"listen", R"("127.0.0.1:65536")"}},
       {},
       {},
       "listen must use a loopback IP and port 1..65535"},
      {"empty port",
       {{"listen", R"("127.0.0.1:")"}},
       {},
       {},
       "listen must use a loopback IP and port 1..65535"},
      {"signed port",
       {{"listen", R"("127.0.0.1:+80")"}},
       {},
       {},
       "listen must use a loopback IP and port 1..65535"},

      {"id in capitals", {}, {{"id", R"("G1")"}}, {}, "invalid game ID or prefix"},
      {"id with trailing newline", {}, {{"id", R"("g1\n")"}}, {}, "invalid game ID or prefix"},
      {"id of 65 characters", {}, {{"id", "\"" + name65 + "\""}}, {}, "invalid game ID or prefix"},
      {"prefix of one letter", {}, {{"prefix", R"("g")"}}, {}, "invalid game ID or prefix"},
      {"prefix of four letters", {}, {{"prefix", R"("game")"}}, {}, "invalid game ID or prefix"},

      {"no token environment", {}, {{"tokenEnv", ""}}, {}, "game token environment is required"},
      {"token of 31 bytes", {}, {}, {{"GAME_TOKEN", std::string(31, 't')}}, "invalid game token"},
      {"token unset", {}, {}, {{"GAME_TOKEN", ""}}, "invalid game token"},
      {"token with tab", {}, {}, {{"GAME_TOKEN", kGameToken + "\tx"}}, "invalid game token"},
      {"token with line feed", {}, {}, {{"GAME_TOKEN", kGameToken + "\n"}}, "invalid game token"},

      {"no platforms", {}, {{"platforms", ""}}, {}, "explicit platform login methods are required"},
      {"empty platforms",
       {},
       {{"platforms", "{}"}},
       {},
       "explicit platform login methods are required"},
      {"empty method list", {}, {{"platforms", R"({"app":[]})"}}, {}, "invalid login methods"},
      {"null method list", {}, {{"platforms", R"({"app":null})"}}, {}, "invalid login methods"},
      {"four methods",
       {},
       {{"platforms", R"({"app":["password","password","password","sms"]})"}},
       {},
       "invalid login methods"},
      {"method twice",
       {},
       {{"platforms", R"({"app":["password","password"]})"}},
       {},
       "only password, wechat and taptap login methods are supported"},
      {"method sms",
       {},
       {{"platforms", R"({"app":["sms"]})"}},
       {},
       "only password, wechat and taptap login methods are supported"},
      {"method in capitals",
       {},
       {{"platforms", R"({"app":["Password"]})"}},
       {},
       "only password, wechat and taptap login methods are supported"},
      {"wechat without app id",
       {},
       {{"platforms", R"({"wechat":["wechat"]})"}},
       {},
       "enabled login method requires its credentials"},
      {"taptap without app id",
       {},
       {{"platforms", R"({"app":["password","taptap"]})"}},
       {},
       "enabled login method requires its credentials"},
      {"platform web", {}, {{"platforms", R"({"web":["password"]})"}}, {}, "unknown platform"},

      {"wechat app id too short",
       {},
       kWechat + Keys{{"wechatAppId", R"("wx1234567")"}},
       {},
       "invalid WeChat app ID"},
      {"wechat secret env is the token env",
       {},
       kWechat + Keys{{"wechatSecretEnv", R"("GAME_TOKEN")"}},
       {},
       "invalid independent WeChat secret"},
      {"wechat secret env empty",
       {},
       kWechat + Keys{{"wechatSecretEnv", ""}},
       {},
       "invalid independent WeChat secret"},
      {"wechat secret unset",
       {},
       kWechat,
       {{"WX_SECRET", ""}},
       "invalid independent WeChat secret"},
      {"wechat secret with leading space",
       {},
       kWechat,
       {{"WX_SECRET", " " + kWechatSecret}},
       "invalid independent WeChat secret"},
      {"wechat secret with trailing no-break space",
       {},
       kWechat,
       {{"WX_SECRET", kWechatSecret + "\xc2\xa0"}},
       "invalid independent WeChat secret"},
      {"wechat secret equal to token",
       {},
       kWechat,
       {{"WX_SECRET", kGameToken}},
       "invalid independent WeChat secret"},
      {"wechat secret env without app id",
       {},
       {{"wechatSecretEnv", R"("WX_SECRET")"}},
       {},
       "WeChat secret without app ID"},

      {"taptap app id with dot",
       {},
       kTapTap + Keys{{"taptapAppId", R"("tt.app")"}},
       {},
       "invalid TapTap app ID"},
      {"taptap app id of 129",
       {},
       kTapTap + Keys{{"taptapAppId", "\"" + app129 + "\""}},
       {},
       "invalid TapTap app ID"},
      {"taptap secret env empty",
       {},
       kTapTap + Keys{{"taptapSecretEnv", ""}},
       {},
       "invalid independent TapTap secret"},
      {"taptap secret env is the token env",
       {},
       kTapTap + Keys{{"taptapSecretEnv", R"("GAME_TOKEN")"}},
       {},
       "invalid independent TapTap secret"},
      {"taptap secret env is the wechat env",
       {},
       kWechat + kTapTap + Keys{{"taptapSecretEnv", R"("WX_SECRET")"}},
       {},
       "invalid independent TapTap secret"},
      {"taptap secret unset",
       {},
       kTapTap,
       {{"TT_SECRET", ""}},
       "invalid independent TapTap secret"},
      {"taptap secret with trailing ideographic space",
       {},
       kTapTap,
       {{"TT_SECRET", kTapTapSecret + "\xe3\x80\x80"}},
       "invalid independent TapTap secret"},
      {"taptap secret equal to token",
       {},
       kTapTap,
       {{"TT_SECRET", kGameToken}},
       "invalid independent TapTap secret"},
      {"taptap secret equal to wechat secret",
       {},
       kWechat + kTapTap,
       {{"TT_SECRET", kWechatSecret}},
       "invalid independent TapTap secret"},
      {"taptap secret env without app id",
       {},
       {{"taptapSecretEnv", R"("TT_SECRET")"}},
       {},
       "TapTap secret without app ID"},

      {"no database path",
       {{"databasePath", ""}},
       {},
       {},
       "databasePath must be a local file path"},
      {"database uri",
       {{"databasePath", R"("file:game.db")"}},
       {},
       {},
       "databasePath must be a local file path"},
      {"memory database",
       {{"databasePath", R"(":memory:")"}},
       {},
       {},
       "databasePath must be a local file path"},
      {"database path with NUL",
       {{"databasePath", "\"" + long_db + "\""}},
       {},
       {},
       "invalid database path"},

      {"sessionHours 721", {{"sessionHours", "721"}}, {}, {}, "sessionHours must be 1..720"},
      {"sessionHours -1", {{"sessionHours", "-1"}}, {}, {}, "sessionHours must be 1..720"},
      {"loginPerMinute 10001",
       {{"loginPerMinute", "10001"}},
       {},
       {},
       "loginPerMinute must be 1..10000"},
      {"loginPerMinute -1", {{"loginPerMinute", "-1"}}, {}, {}, "loginPerMinute must be 1..10000"},

      {"private http relay without allowance",
       {{"sync", R"({"relayUrl":"http://10.0.0.5","tokenEnv":"RELAY_TOKEN"})"}},
       {},
       {},
       "invalid relay URL"},
      {"relay url with query",
       {{"sync", R"({"relayUrl":"https://relay.example/?a=1","tokenEnv":"RELAY_TOKEN"})"}},
       {},
       {},
       "invalid relay URL"},
      {"relay token of 31 bytes",
       kRelay,
       {},
       {{"RELAY_TOKEN", std::string(31, 'r')}},
       "independent relay token is required"},
      {"relay token env empty",
       {{"sync", R"({"relayUrl":"https://relay.example"})"}},
       {},
       {},
       "independent relay token is required"},
      {"relay token with space",
       kRelay,
       {},
       {{"RELAY_TOKEN", kRelayToken + " x"}},
       "independent relay token is required"},
      {"relay token equal to game token",
       kRelay,
       {},
       {{"RELAY_TOKEN", kGameToken}},
       "independent relay token is required"},
      {"relay token equal to wechat secret",
       kRelay,
       kWechat,
       {{"WX_SECRET", kRelayToken}},
       "independent relay token is required"},
      {"relay token equal to taptap secret",
       kRelay,
       kTapTap,
       {{"TT_SECRET", kRelayToken}},
       "independent relay token is required"},

      {"faulty features",
       {{"features", R"({"stamina":{"maximum":0}})"}},
       {},
       {},
       "invalid stamina, ads or leaderboard configuration"},
      // The TapTap and WeChat secrets reach the features check.
      {"ad token equal to taptap secret",
       kRewardedAds,
       kTapTap,
       {{"AD_TOKEN", kTapTapSecret}},
       "invalid stamina, ads or leaderboard configuration"},
      {"ad token equal to wechat secret",
       kRewardedAds,
       kWechat,
       {{"AD_TOKEN", kWechatSecret}},
       "invalid stamina, ads or leaderboard configuration"},
  };
  // An override with an empty value sets the variable to empty rather than erasing it; the Reader
  // treats both the same, as unset.
  for (const FaultCase& c : cases) {
    auto env = BaseEnv();
    for (const auto& [k, v] : c.env) env[k] = v;
    auto got = LoadText(File(c.top, c.game), env);
    // ASSERT stops the whole test at the first case that loads, so the cases after it are not run.
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().message(), c.want) << c.name;
    // No environment value of 8 bytes or more may appear in the message. Shorter values are
    // skipped because they could match ordinary words of a message by chance.
    for (const auto& [k, v] : env) {
      if (v.size() >= 8) {
        EXPECT_EQ(got.error().message().find(v), std::string::npos) << c.name << ": " << k;
      }
    }
  }
}

// A load that must succeed, built the same way as FaultCase but with no expected message.
struct LoadsCase {
  const char* name;
  Keys top;
  Keys game;
  Keys env;
};

TEST_F(ConfigTest, ValidVariantsLoad) {
  // Among these: keys match regardless of letter case ("LISTEN", "ID"); null counts as absent, so
  // defaults apply; only a lowercase "file:" prefix marks a URI, so "FILE:game.db" is an ordinary
  // path; and a mapped IPv4 loopback address is accepted even at port 65535.
  const LoadsCase cases[] = {
      {"listen on another loopback address", {{"listen", R"("127.0.0.2:9000")"}}, {}, {}},
      {"listen on v6 loopback", {{"listen", R"("[::1]:8088")"}}, {}, {}},
      {"listen on mapped loopback", {{"listen", R"("[::ffff:127.0.0.1]:65535")"}}, {}, {}},
      {"token of 32 bytes", {}, {}, {{"GAME_TOKEN", std::string(32, 't')}}},
      {"sessionHours 720 and loginPerMinute 10000",
       {{"sessionHours", "720"}, {"loginPerMinute", "10000"}},
       {},
       {}},
      {"sessionHours 1 and loginPerMinute 1",
       {{"sessionHours", "1"}, {"loginPerMinute", "1"}},
       {},
       {}},
      {"private http relay with allowance",
       {{"sync",
         R"({"relayUrl":"http://10.0.0.5","tokenEnv":"RELAY_TOKEN","allowPrivateHttp":true})"}},
       {},
       {}},
      {"every platform and method",
       {},
       kWechat + kTapTap +
           Keys{{"platforms", R"({"app":["password","wechat","taptap"],"wechat":["wechat"],
                 "taptap":["taptap","password"]})"}},
       {}},
      {"database path only looks like a uri", {{"databasePath", R"("FILE:game.db")"}}, {}, {}},
      {"keys in other letter case", {{"LISTEN", R"("127.0.0.1:9000")"}}, {{"ID", R"("g2")"}}, {}},
      {"null values",
       {{"sessionHours", "null"}, {"sync", "null"}, {"features", "null"}},
       {{"wechatAppId", "null"}},
       {}},
      {"enrollment on",
       {{"enrollment", R"({"category":"puzzle","url":"https://r.example",
                           "profilePath":"profile.json"})"}},
       {},
       {}},
      {"features in use", kRewardedAds, {}, {}},
  };
  for (const LoadsCase& c : cases) {
    auto env = BaseEnv();
    for (const auto& [k, v] : c.env) env[k] = v;
    auto got = LoadText(File(c.top, c.game), env);
    // gtest evaluates the streamed operands only when the check fails, so error() is called only
    // on a result that holds an error.
    EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
  }
}

// The file sits in the subdirectory g, so the expected paths show that relative paths resolve
// against the file's directory. The enrollment state file is placed beside the database, and
// ContextSeconds takes its default of 900 when the file leaves it out.
TEST_F(ConfigTest, LoadCompletesTheRecord) {
  std::vector<std::string> read;
  const std::string text = File(
      kRelay + kRewardedAds + Keys{{"enrollment", R"({"category":"puzzle","url":"https://r.example",
                      "profilePath":"profile.json"})"}},
      kWechat + kTapTap);
  // The recorded names show which variables Load reads, in what order, and that it reads each one
  // once.
  auto got = Load(Write("g/config.json", text), Reader(BaseEnv(), &read));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  const Config& c = *got;
  EXPECT_EQ(c.Listen, "127.0.0.1:8088");
  EXPECT_EQ(c.SessionHours, 24);
  EXPECT_EQ(c.LoginPerMinute, 120);
  EXPECT_EQ(c.DatabasePath, dir_ + "/g/data/game.db");
  EXPECT_EQ(c.Game.Token, kGameToken);
  EXPECT_EQ(c.Game.WechatSecret, kWechatSecret);
  EXPECT_EQ(c.Game.TapTapSecret, kTapTapSecret);
  EXPECT_EQ(c.Sync.RelayURL, "https://relay.example/base");
  EXPECT_EQ(c.Sync.Token, kRelayToken);
  ASSERT_TRUE(c.Features.Ads.has_value());
  EXPECT_EQ(c.Features.Ads->Token, kAdToken);
  // The loaded key is 32 bytes, not the text of the AD_KEY variable.
  EXPECT_EQ(c.Features.Ads->AESKey, std::string(32, 'A'));
  EXPECT_EQ(c.Features.Ads->ContextSeconds, 900);
  EXPECT_EQ(c.Enrollment.StatePath, dir_ + "/g/data/tavrin-enrollment.json");
  EXPECT_EQ(c.Enrollment.ProfilePath, dir_ + "/g/profile.json");
  // The order follows the sections: game token, WeChat secret, TapTap secret, relay token, then
  // the two ad variables.
  EXPECT_EQ(read, (std::vector<std::string>{"GAME_TOKEN", "WX_SECRET", "TT_SECRET", "RELAY_TOKEN",
                                            "AD_TOKEN", "AD_KEY"}));
}

// A variable that nothing needs is never read. A relay token name without a relay URL leaves
// Sync.Token empty, and with no enrollment URL, StatePath stays empty.
TEST_F(ConfigTest, UnusedSecretsAreNotRead) {
  std::vector<std::string> read;
  // A relay token variable without a relay URL, and no rewarded placement.
  const std::string text = File({{"sync", R"({"tokenEnv":"RELAY_TOKEN"})"}});
  auto got = Load(Write("config.json", text), Reader(BaseEnv(), &read));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->Sync.Token, "");
  EXPECT_EQ(got->Game.WechatSecret, "");
  EXPECT_EQ(got->Enrollment.StatePath, "");
  // Only the game token is read: there is no provider, no relay URL and no ads section.
  EXPECT_EQ(read, std::vector<std::string>{"GAME_TOKEN"});
}

// `kind` points at the error kind the cause must carry; `absent` is file text that must not appear
// in the message.
struct DecodeCase {
  const char* name;
  std::string text;
  const ErrorKind* kind;
  std::string absent;  // file content that must not reach the message
};

// The file text here is passed as is, not through File. An empty file is a syntax error, while a
// top-level array or a bare boolean followed by more text is a type error. Undeclared keys at any
// depth are type errors whose message must not repeat the key or its value.
TEST_F(ConfigTest, DecodeFailuresKeepTheReadersKind) {
  const DecodeCase cases[] = {
      {"empty file", "", &json::kSyntaxError, ""},
      {"syntax error inside the object", R"({"listen": })", &json::kSyntaxError, ""},
      {"unclosed object", R"({"listen":"127.0.0.1:8088")", &json::kSyntaxError, "127.0.0.1"},
      {"undeclared key", R"({"sk_live_pasted_secret_value":1})", &json::kTypeError,
       "sk_live_pasted_secret_value"},
      {"undeclared key in game", R"({"game":{"token":"pasted-game-token"}})", &json::kTypeError,
       "pasted-game-token"},
      {"undeclared key in sync", R"({"sync":{"token":"x"}})", &json::kTypeError, ""},
      {"undeclared key in enrollment", R"({"enrollment":{"statePath":"/x"}})", &json::kTypeError,
       "statePath"},
      {"undeclared key in features", R"({"features":{"stamina":{"extra":1}}})", &json::kTypeError,
       "extra"},
      {"platforms key with wrong list", R"({"game":{"platforms":{"secret-key":"password"}}})",
       &json::kTypeError, "secret-key"},
      {"text for an integer", R"({"sessionHours":"24"})", &json::kTypeError, ""},
      {"fraction for an integer", R"({"sessionHours":24.5})", &json::kTypeError, "24.5"},
      {"integer beyond int64", R"({"loginPerMinute":9223372036854775808})", &json::kTypeError,
       "9223372036854775808"},
      {"an array", "[]", &json::kTypeError, ""},
      {"a boolean with trailing text", "truex", &json::kTypeError, ""},
  };
  for (const DecodeCase& c : cases) {
    auto got = LoadText(c.text);
    ASSERT_FALSE(got.has_value()) << c.name;
    const std::string& m = got.error().message();
    EXPECT_TRUE(m.starts_with("decode configuration: ")) << c.name << ": " << m;
    EXPECT_TRUE(got.error().Is(*c.kind)) << c.name << ": " << m;
    // An empty `absent` is skipped, since find would match it at position 0.
    if (!c.absent.empty()) {
      EXPECT_EQ(m.find(c.absent), std::string::npos) << c.name << ": " << m;
    }
  }
}

// The key "GAME" is matched regardless of case, and the path in the message uses the declared
// spelling "game", not the text of the file.
TEST_F(ConfigTest, DecodeFailureNamesTheDeclaredPath) {
  auto got = LoadText(R"({"GAME":{"platforms":{"app":[1]}}})");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(),
            R"(decode configuration: field "game": field "platforms": expected a string)");
}

// A misspelled key is answered with the declared key it resembles, at the
// level where it stood, and never with its own text (a pasted secret may
// stand where a key belongs).
TEST_F(ConfigTest, MisspelledKeyNamesTheDeclaredOneNotItself) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  // A hint is given only for a declared key at the same level, even across a change of case plus a
  // swapped pair of letters. A key of an outer record gives no hint inside stamina. A pasted
  // secret resembling no key gets no hint, and a key whose own text imitates a hint is never
  // echoed.
  const Case cases[] = {
      {"top level", File({{"sesionHours", "24"}}),
       R"(decode configuration: unknown field (did you mean "sessionHours"?))"},
      {"top level, case and a swap", File({{"DATABASEPTAH", R"("x.db")"}}),
       R"(decode configuration: unknown field (did you mean "databasePath"?))"},
      {"in game", File({}, {{"tokenEnvv", R"("X")"}}),
       R"(decode configuration: field "game": unknown field (did you mean "tokenEnv"?))"},
      {"in sync", File({{"sync", R"({"relayUrll":"https://r.test"})"}}),
       R"(decode configuration: field "sync": unknown field (did you mean "relayUrl"?))"},
      {"in features, stamina", File({{"features", R"({"stamina":{"maximun":5}})"}}),
       R"(decode configuration: field "features": field "stamina": unknown field )"
       R"((did you mean "maximum"?))"},
      {"in features, a board", File({{"features", R"({"leaderboards":[{"feild":"x"}]})"}}),
       R"(decode configuration: field "features": field "leaderboards": unknown field )"
       R"((did you mean "field"?))"},
      // A key of the outer record is no hint for an inner one.
      {"outer key in stamina", File({{"features", R"({"stamina":{"listen":1}})"}}),
       R"(decode configuration: field "features": field "stamina": unknown field)"},
      {"pasted secret", File({{kGameToken, "1"}}), "decode configuration: unknown field"},
      {"secret that looks like a hint", R"j({"x\" (did you mean \"sk_live_secret\"?)":1})j",
       "decode configuration: unknown field"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = LoadText(c.text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.want);
    EXPECT_TRUE(got.error().Is(json::kTypeError));
    // Fragments of the misspelled or pasted keys above; "game-token" catches kGameToken used as a
    // key.
    for (std::string_view secret : {"sesionHours", "PTAH", "tokenEnvv", "relayUrll", "maximun",
                                    "feild", "sk_live_secret", "game-token"}) {
      EXPECT_EQ(got.error().message().find(secret), std::string::npos) << secret;
    }
  }
}

// The fixed message stays; its cause names the key and the variable, never
// a value read from the environment.
TEST_F(ConfigTest, FixedMessagesKeepTheirCause) {
  // `without` erases variables so they are truly unset; `with` replaces one value. Both start from
  // BaseEnv.
  auto without = [](std::initializer_list<std::string> names) {
    auto env = BaseEnv();
    for (const std::string& n : names) env.erase(n);
    return env;
  };
  auto with = [](std::string name, std::string value) {
    auto env = BaseEnv();
    env[name] = value;
    return env;
  };
  struct Case {
    const char* name;
    std::string text;
    std::map<std::string, std::string> env;
    std::string message;
    std::string cause;
  };
  // In "value pasted as the name", tokenEnv holds the token itself. That variable is unset, and
  // the cause avoids naming it, since the name could be a secret. The cause refers to "the
  // variable that game.tokenEnv names" instead. kWechat[0] keeps the WeChat app id while its
  // secret variable is pointed at GAME_TOKEN.
  const Case cases[] = {
      {"token variable unset", File(), without({"GAME_TOKEN"}), "invalid game token",
       "variable GAME_TOKEN (game.tokenEnv) is unset or empty"},
      {"token too short", File(), with("GAME_TOKEN", "short-but-secret"), "invalid game token",
       "variable GAME_TOKEN (game.tokenEnv) is shorter than 32 bytes"},
      {"token with a tab", File(), with("GAME_TOKEN", kGameToken + "\t"), "invalid game token",
       "variable GAME_TOKEN (game.tokenEnv) holds a space, tab, carriage return or line feed"},
      {"value pasted as the name", File({}, {{"tokenEnv", "\"" + kGameToken + "\""}}), BaseEnv(),
       "invalid game token", "the variable that game.tokenEnv names is unset or empty"},
      {"no token variable", File({}, {{"tokenEnv", R"("")"}}), BaseEnv(),
       "game token environment is required", "game.tokenEnv is empty"},
      {"bad prefix", File({}, {{"prefix", R"("G1")"}}), BaseEnv(), "invalid game ID or prefix",
       "game.prefix must be 2 or 3 letters a-z"},
      {"WeChat secret unset", File({}, kWechat), without({"WX_SECRET"}),
       "invalid independent WeChat secret",
       "variable WX_SECRET (game.wechatSecretEnv) is unset or empty"},
      {"WeChat secret names the token",
       File({}, {kWechat[0], {"wechatSecretEnv", R"("GAME_TOKEN")"}}), BaseEnv(),
       "invalid independent WeChat secret",
       "game.wechatSecretEnv names the same variable as game.tokenEnv"},
      {"TapTap secret equals WeChat's", File({}, kWechat + kTapTap),
       with("TT_SECRET", kWechatSecret), "invalid independent TapTap secret",
       "variable TT_SECRET (game.taptapSecretEnv) holds the WeChat secret"},
      {"relay token unset", File(kRelay), without({"RELAY_TOKEN"}),
       "independent relay token is required",
       "variable RELAY_TOKEN (sync.tokenEnv) is unset or empty"},
      {"relay token is the game token", File(kRelay), with("RELAY_TOKEN", kGameToken),
       "independent relay token is required",
       "variable RELAY_TOKEN (sync.tokenEnv) holds the game token"},
      {"ad token unset", File(kRewardedAds), without({"AD_TOKEN"}),
       "invalid stamina, ads or leaderboard configuration",
       "variable AD_TOKEN (features.ads.tokenEnv) is unset or empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = LoadText(c.text, c.env);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.message);
    // Undisclosed gives the cause held behind the fixed message, and it must match exactly.
    EXPECT_EQ(Undisclosed(got.error()), c.cause);
    // Unlike FaultsGiveTheirMessage, no value is skipped for being short: "short-but-secret" must
    // not appear in the cause either.
    for (const auto& [name, value] : c.env) {
      EXPECT_EQ(Undisclosed(got.error()).find(value), std::string::npos) << name;
    }
  }
}

TEST_F(ConfigTest, FileMustHoldOneObject) {
  struct Case {
    const char* name;
    std::string text;
    const char* want;
  };
  // Anything but white space after the first object, including a second object, stray text or an
  // unfinished object, gives the plain message rather than a decode error.
  const Case cases[] = {
      {"two objects", "{} {}", "configuration must contain one JSON object"},
      {"two objects on two lines", File() + "\n" + File(),
       "configuration must contain one JSON object"},
      {"object and garbage", File() + "x", "configuration must contain one JSON object"},
      {"object and a stray brace", File() + "}", "configuration must contain one JSON object"},
      {"object and an unfinished one", File() + " {", "configuration must contain one JSON object"},
      // Nothing but white space follows: the load goes on past the enrollment
      // check and the listen default to the game's identity.
      {"empty object and white space", "{}  \n\t\r ", "invalid game ID or prefix"},
  };
  for (const Case& c : cases) {
    auto got = LoadText(c.text);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().message(), c.want) << c.name;
  }
}

// The checks run in a fixed order: enrollment, then listen, then the game.
TEST_F(ConfigTest, SectionsAreCheckedInOrder) {
  // The enrollment and listen faults go to the top level and the game fault into the game section.
  // Dropping the enrollment fault then lets the listen fault be reported ahead of the game fault.
  const Keys bad_enrollment = {{"enrollment", R"({"profilePath":"p.json"})"}};
  const Keys bad_listen = {{"listen", R"("localhost:8088")"}};
  const Keys bad_game = {{"id", R"("G1")"}};
  auto got = LoadText(File(bad_enrollment + bad_listen, bad_game));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "App enrollment URL required");
  got = LoadText(File(bad_listen, bad_game));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "listen must use a loopback IP and port 1..65535");
}

TEST_F(ConfigTest, SizeLimit) {
  // 1048576 is 1024 × 1024: a file of exactly that size loads, and one more byte is refused.
  constexpr size_t kLimit = 1048576;
  const std::string base = File();
  // Trailing spaces pad the valid base up to the limit, so only the size differs between the two
  // loads.
  const std::string exact = base + std::string(kLimit - base.size(), ' ');
  ASSERT_EQ(exact.size(), kLimit);
  auto got = LoadText(exact);
  EXPECT_TRUE(got.has_value()) << got.error().message();

  got = LoadText(exact + " ");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "configuration too large");

  // A device that never ends is refused after one byte past the limit.
  got = Load("/dev/zero", Reader(BaseEnv()));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "configuration too large");
}

TEST_F(ConfigTest, UnreadableFile) {
  // Both a missing file and a directory fail when the file is opened, before any decoding.
  for (const std::string& path : {dir_ + "/missing.json", dir_}) {
    auto got = Load(path, Reader(BaseEnv()));
    ASSERT_FALSE(got.has_value()) << path;
    EXPECT_TRUE(got.error().message().starts_with("open configuration: ")) << got.error().message();
  }
}

// A relative database path is joined to the directory of the file and cleaned lexically: ".."
// drops a component, "." and doubled slashes vanish, and a trailing slash is dropped. Absolute
// paths are cleaned too, and ".." at the root stays at the root. For example, srv/g joined with
// ../db/./x//game.db gives srv/db/x/game.db.
TEST_F(ConfigTest, DatabasePathResolution) {
  struct Case {
    const char* config;  // under the test directory
    const char* db;
    std::string want;
  };
  const Case cases[] = {
      {"srv/g/config.json", "data/game.db", dir_ + "/srv/g/data/game.db"},
      {"srv/g/config.json", "game.db", dir_ + "/srv/g/game.db"},
      {"srv/g/config.json", "../db/./x//game.db", dir_ + "/srv/db/x/game.db"},
      {"srv/g/config.json", "data/", dir_ + "/srv/g/data"},
      {"srv/g/config.json", "/var//lib/../tavrin/game.db", "/var/tavrin/game.db"},
      {"srv/g/config.json", "/../game.db", "/game.db"},
  };
  for (const Case& c : cases) {
    // json::Quote makes the path a JSON string. Enrollment is turned on so that StatePath is set
    // and can be checked against the database directory.
    const std::string file = File({{"databasePath", json::Quote(c.db)},
                                   {"enrollment", R"({"category":"puzzle","url":"https://r.example",
                               "profilePath":"profile.json"})"}});
    auto got = Load(Write(c.config, file), Reader(BaseEnv()));
    ASSERT_TRUE(got.has_value()) << c.db << ": " << got.error().message();
    EXPECT_EQ(got->DatabasePath, c.want) << c.db;
    const std::string db_dir = fs::path(c.want).parent_path().string();
    // The state file is the database directory plus /tavrin-enrollment.json. For "/game.db" the
    // directory is "/", so the expectation becomes "/tavrin-enrollment.json" with no doubled
    // slash.
    EXPECT_EQ(got->Enrollment.StatePath, (db_dir == "/" ? "" : db_dir) + "/tavrin-enrollment.json")
        << c.db;
  }
}

// A relative configuration path is taken against the working directory; the
// database path becomes absolute, the profile path stays relative.
TEST_F(ConfigTest, RelativeConfigurationPath) {
  // The profile path is cleaned, so "./profiles/../profile.json" becomes "profile.json", and it is
  // joined to the file's directory as given, not made absolute. The database path and state path
  // become absolute whatever the working directory is.
  const std::string file = File({{"enrollment", R"({"category":"puzzle","url":"https://r.example",
                                                  "profilePath":"./profiles/../profile.json"})"}});
  Write("srv/g/config.json", file);
  struct Case {
    const char* cwd;
    const char* config;
    const char* profile;
  };
  // For example, from srv/h with "../g/config.json", the profile is "../g/profile.json", relative
  // to srv/h, while the database path is dir_/srv/g/data/game.db.
  const Case cases[] = {
      {"", "srv/g/config.json", "srv/g/profile.json"},
      {"srv/g", "config.json", "profile.json"},
      {"srv/h", "../g/config.json", "../g/profile.json"},
  };
  // srv/h must exist before chdir; srv/g already exists because Write created it.
  fs::create_directories(fs::path(dir_) / "srv/h");
  for (const Case& c : cases) {
    // An empty cwd gives dir_ + "/", which is the test directory itself.
    ASSERT_EQ(::chdir((dir_ + "/" + c.cwd).c_str()), 0);
    auto got = Load(c.config, Reader(BaseEnv()));
    ASSERT_TRUE(got.has_value()) << c.config << ": " << got.error().message();
    EXPECT_EQ(got->DatabasePath, dir_ + "/srv/g/data/game.db") << c.config;
    EXPECT_EQ(got->Enrollment.StatePath, dir_ + "/srv/g/data/tavrin-enrollment.json") << c.config;
    EXPECT_EQ(got->Enrollment.ProfilePath, c.profile) << c.config;
  }
}

// An empty URL and empty profile path mean enrollment is off: no state path is set and the profile
// path is left empty.
TEST_F(ConfigTest, EnrollmentOffKeepsProfileAsRead) {
  auto got = LoadText(File({{"enrollment", R"({"url":"","profilePath":""})"}}));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->Enrollment.StatePath, "");
  EXPECT_EQ(got->Enrollment.ProfilePath, "");
  // An absolute profile path is kept as written.
  got = LoadText(File({{"enrollment", R"({"category":"puzzle","url":"https://r.example",
                                         "profilePath":"/etc/tavrin//profile.json"})"}}));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // The doubled slash survives, which shows an absolute profile path is neither cleaned nor
  // joined.
  EXPECT_EQ(got->Enrollment.ProfilePath, "/etc/tavrin//profile.json");
}

// The file lists the enrollment keys and the platforms in another order than the written form. The
// expected text shows that keys follow the declared order, platforms are sorted by name while each
// method list keeps its order, the ads defaults (contextSeconds 900, callbackSkewSeconds 300) and
// allowPrivateHttp false are filled in, and the profile path is written as resolved.
TEST_F(ConfigTest, WrittenFormOfAFullConfiguration) {
  const std::string text =
      File(kRelay + kRewardedAds +
               Keys{{"enrollment", R"({"url":"https://registry.example","category":"puzzle",
                      "profilePath":"profile.json"})"}},
           kWechat + kTapTap +
               Keys{{"platforms", R"({"wechat":["wechat"],"app":["taptap","password"]})"}});
  auto got = LoadText(text);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  const std::string written = EncodeJSON(*got);
  EXPECT_EQ(written,
            R"({"listen":"127.0.0.1:8088","databasePath":")" + dir_ +
                R"(/data/game.db","sessionHours":24,"loginPerMinute":120,)"
                R"("game":{"platforms":{"app":["taptap","password"],"wechat":["wechat"]},)"
                R"("id":"g1","prefix":"gm","tokenEnv":"GAME_TOKEN","taptapAppId":"tt_app-1",)"
                R"("taptapSecretEnv":"TT_SECRET","wechatAppId":"wx12345678",)"
                R"("wechatSecretEnv":"WX_SECRET"},)"
                R"("sync":{"relayUrl":"https://relay.example/base","tokenEnv":"RELAY_TOKEN",)"
                R"("allowPrivateHttp":false},)"
                R"("features":{"ads":{"provider":"wechat-sha256-aes256cbc","tokenEnv":"AD_TOKEN",)"
                R"("aesKeyEnv":"AD_KEY","cipherEncoding":"base64","contextSeconds":900,)"
                R"("callbackSkewSeconds":300,"placements":[{"id":"video\u003c1\u003e",)"
                R"("type":"rewarded","providerItem":"coin","providerAmount":5,)"
                R"("reward":{"kind":"external","item":"coin","amount":5}}]}},)"
                R"("enrollment":{"category":"puzzle","url":"https://registry.example",)"
                R"("profilePath":")" +
                dir_ + R"(/profile.json"}})");
  // The state path counts among the values that must not be written, alongside every secret and
  // the encoded key text.
  for (const std::string& secret : {kGameToken, kWechatSecret, kTapTapSecret, kRelayToken, kAdToken,
                                    kAesKey, got->Enrollment.StatePath}) {
    EXPECT_EQ(written.find(secret), std::string::npos) << secret;
  }
}

// With nothing optional set, the TapTap keys are left out while the WeChat keys are written as
// empty text. Sync is written with empty values, features as an empty object, and enrollment
// without a category.
TEST_F(ConfigTest, WrittenFormOfAMinimalConfiguration) {
  auto got = LoadText(File());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(EncodeJSON(*got),
            R"({"listen":"127.0.0.1:8088","databasePath":")" + dir_ +
                R"(/data/game.db","sessionHours":24,"loginPerMinute":120,)"
                R"("game":{"platforms":{"app":["password"]},"id":"g1","prefix":"gm",)"
                R"("tokenEnv":"GAME_TOKEN","wechatAppId":"","wechatSecretEnv":""},)"
                R"("sync":{"relayUrl":"","tokenEnv":"","allowPrivateHttp":false},)"
                R"("features":{},"enrollment":{"url":"","profilePath":""}})");
}

// The two flags stand for configured WeChat and TapTap credentials. Any platform may offer any
// configured method, such as taptap login on the wechat platform. One missing credential fails a
// platform even when password is also listed, and an empty platform name or an empty method name
// is refused.
TEST(ValidatePlatformsTest, Table) {
  struct Case {
    const char* name;
    Platforms platforms;
    bool wechat;
    bool taptap;
    const char* want;  // empty: no error
  };
  const Case cases[] = {
      {"none", {}, true, true, "explicit platform login methods are required"},
      {"app with password", {{"app", {"password"}}}, false, false, ""},
      {"app with wechat when configured", {{"app", {"wechat"}}}, true, false, ""},
      {"wechat platform with taptap when configured", {{"wechat", {"taptap"}}}, false, true, ""},
      {"taptap without its app",
       {{"taptap", {"password", "taptap"}}},
       true,
       false,
       "enabled login method requires its credentials"},
      {"three methods", {{"taptap", {"taptap", "wechat", "password"}}}, true, true, ""},
      {"empty method",
       {{"app", {""}}},
       true,
       true,
       "only password, wechat and taptap login methods are supported"},
      {"empty platform", {{"", {"password"}}}, true, true, "unknown platform"},
  };
  for (const Case& c : cases) {
    auto st = ValidatePlatforms(c.platforms, c.wechat, c.taptap);
    // An empty `want` means the check must pass; it is compared as std::string because `want` is a
    // C string.
    if (std::string(c.want).empty()) {
      // The error is streamed only when the check fails, that is, only when the status holds an
      // error.
      EXPECT_TRUE(st.has_value()) << c.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st.has_value()) << c.name;
      EXPECT_EQ(st.error().message(), c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace tavrin::config
