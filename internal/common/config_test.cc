/*
 * Exercises Validate, ValidID and the JSON readers and writers of the features section. Each
 * Validate test starts from the known-good Config built by ValidFeatures. It applies one change to
 * that Config or to a counting fake environment, then runs ValidateWith. It then checks one of
 * these: the outcome, the single public message, the detailed cause, the order of environment
 * reads, or the fields Validate fills in. The JSON tests parse text through ReadConfig and render
 * it through Written, checking strict keys, integer limits, the written key order and that Token
 * and AESKey never appear in the output.
 */
#include "internal/common/config.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "internal/platform/json/json.h"

namespace tavrin::common {
namespace {

// The token the fake environment serves by default. At 22 bytes it sits inside the 16 to 256 byte
// range that the token cases probe. Tests search error text and written JSON for it to show it
// never leaks.
constexpr std::string_view kToken = "ad-callback-token-0001";
// Base64 text that FillsDefaultsTokenAndKey shows decodes to KeyBytes(): 44 characters ending in a
// single "=".
constexpr std::string_view kKeyPadded = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
// The same text as kKeyPadded without its trailing "=", 43 characters. Validate must accept both
// forms and produce identical key bytes.
constexpr std::string_view kKeyBare = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";

// The 32 bytes 0x00 through 0x1f in order, which is the AESKey expected after decoding either key
// constant.
std::string KeyBytes() {
  std::string k;
  for (int i = 0; i < 32; ++i) k.push_back(static_cast<char>(i));
  return k;
}

// An environment that counts what it is asked for.
struct Env {
  // These defaults match the TokenEnv and AESKeyEnv names in ValidFeatures, so the unchanged
  // configuration passes.
  std::map<std::string, std::string> vars = {{"AD_TOKEN", std::string(kToken)},
                                             {"AD_KEY", std::string(kKeyPadded)}};
  // Every name looked up, in call order with repeats kept. FirstFailureStops compares this list to
  // show how far Validate got before stopping.
  std::vector<std::string> reads;
  EnvLookup Lookup() {
    // The lambda captures this, so the Env must outlive every call of the returned lookup. An
    // unset name yields empty text, so erasing a variable and setting it to "" look the same to
    // Validate.
    return [this](std::string_view name) {
      reads.emplace_back(name);
      auto it = vars.find(std::string(name));
      return it == vars.end() ? std::string() : it->second;
    };
  }
};

// Passes every rule as built: initial 50 within maximum 100, one product, two rewarded placements
// and one splash, and two boards with distinct fields. ContextSeconds and CallbackSkewSeconds stay
// 0, so Validate must fill in 900 and 300.
Config ValidFeatures() {
  Config c;
  StaminaConfig s;
  s.Initial = 50;
  s.Maximum = 100;
  s.RecoverySeconds = 3600;
  // Product{Amount, Currency, Price}: 50 units of "gem" for a price of 10.
  s.Products["small"] = Product{50, "gem", 10};
  c.Stamina = s;
  AdsConfig a;
  a.Provider = "wechat-sha256-aes256cbc";
  a.TokenEnv = "AD_TOKEN";
  a.AESKeyEnv = "AD_KEY";
  a.CipherEncoding = "base64";
  // Placement members in order are ID, Type, ProviderItem, ProviderAmount and Reward. The cases
  // address them by index, and index 1 carries the stamina reward that needs the stamina section.
  a.Placements = {
      Placement{"rw1", "rewarded", "coin", 1, Reward{"external", "coin", 3}},
      Placement{"rw2", "rewarded", "energy", 1, Reward{"stamina", "stamina", 5}},
      Placement{"sp1", "splash", "", 0, std::nullopt},
  };
  c.Ads = a;
  // The cases make a repeat by setting index 1's field to "score", the field of index 0.
  c.Leaderboards = {BoardConfig{"score", "desc"}, BoardConfig{"time", "asc"}};
  return c;
}

// Every run uses the same game token and second secret. `others` holds an empty entry, which
// Validate skips, plus one more secret. An ad token equal to any non-empty one of these must fail.
Status ValidateWith(Config& c, Env& env) {
  const std::vector<std::string> others = {"", "taptap-secret-0000"};
  return Validate(c, env.Lookup(), "game-token-000000000000000000000000", "wechat-secret-0000",
                  others);
}

// One rule case: `change` edits a fresh valid Config or its environment, and `ok` says whether
// Validate must then succeed.
struct Case {
  std::string name;
  std::function<void(Config&, Env&)> change;
  bool ok;
};

std::string Repeat(char c, size_t n) { return std::string(n, c); }

// Most limits are tested as a pair: the last allowed value and the first refused one, e.g. maximum
// 1000000 passes and 1000001 fails.
std::vector<Case> Cases() {
  // Both helpers dereference the optionals without a check. They are used only on ValidFeatures
  // output, where both sections are present.
  auto s = [](Config& c) -> StaminaConfig& { return *c.Stamina; };
  auto a = [](Config& c) -> AdsConfig& { return *c.Ads; };
  // Builds n valid products named p0, p1 and so on, so only the count can fail: 100 passes and 101
  // fails.
  auto products = [](size_t n) {
    std::map<std::string, Product> m;
    for (size_t i = 0; i < n; ++i) m["p" + std::to_string(i)] = Product{1, "gem", 1};
    return m;
  };
  // Builds n boards with distinct fields b0, b1 and so on, each ordered "asc", so only the count
  // can fail: 64 passes and 65 fails.
  auto boards = [](size_t n) {
    std::vector<BoardConfig> v;
    for (size_t i = 0; i < n; ++i) v.push_back(BoardConfig{"b" + std::to_string(i), "asc"});
    return v;
  };
  // These helpers build changes that touch only the environment and leave the Config valid, so a
  // failure must come from the variable's value.
  auto token = [](std::string t) { return [t](Config&, Env& e) { e.vars["AD_TOKEN"] = t; }; };
  auto key = [](std::string k) { return [k](Config&, Env& e) { e.vars["AD_KEY"] = k; }; };
  return {
      {"valid as built", [](Config&, Env&) {}, true},
      {"maximum 1000000", [&](Config& c, Env&) { s(c).Maximum = 1000000; }, true},
      {"maximum 1000001", [&](Config& c, Env&) { s(c).Maximum = 1000001; }, false},
      {"maximum 0", [&](Config& c, Env&) { s(c).Maximum = 0, s(c).Initial = 0; }, false},
      {"initial equals maximum", [&](Config& c, Env&) { s(c).Initial = 100; }, true},
      {"initial above maximum", [&](Config& c, Env&) { s(c).Initial = 101; }, false},
      {"initial -1", [&](Config& c, Env&) { s(c).Initial = -1; }, false},
      {"recovery 31536000", [&](Config& c, Env&) { s(c).RecoverySeconds = 31536000; }, true},
      {"recovery 31536001", [&](Config& c, Env&) { s(c).RecoverySeconds = 31536001; }, false},
      {"recovery 0", [&](Config& c, Env&) { s(c).RecoverySeconds = 0; }, false},
      {"100 products", [&](Config& c, Env&) { s(c).Products = products(100); }, true},
      {"101 products", [&](Config& c, Env&) { s(c).Products = products(101); }, false},
      {"product name with digit first",
       [&](Config& c, Env&) {
         // Refused because ValidName's first character may not be a digit, though every character
         // is otherwise allowed.
         s(c).Products["1pack"] = Product{1, "gem", 1};
       },
       false},
      {"product name with hyphen",
       [&](Config& c, Env&) {
         s(c).Products["big-pack"] = Product{1, "gem", 1};
       },
       false},
      {"product name with underscore first",
       [&](Config& c, Env&) {
         // Accepted because the first-character class of ValidName includes "_".
         s(c).Products["_pack"] = Product{1, "gem", 1};
       },
       true},
      {"product name of 64",
       [&](Config& c, Env&) {
         // 64 characters is ValidName's ceiling (one first character plus up to 63 more); the next
         // case's 65 fails.
         s(c).Products[Repeat('p', 64)] = Product{1, "gem", 1};
       },
       true},
      {"product name of 65",
       [&](Config& c, Env&) {
         s(c).Products[Repeat('p', 65)] = Product{1, "gem", 1};
       },
       false},
      {"product price 0", [&](Config& c, Env&) { s(c).Products["small"].Price = 0; }, false},
      {"product price 1000000000",
       [&](Config& c, Env&) { s(c).Products["small"].Price = 1000000000; }, true},
      {"product amount 1000001", [&](Config& c, Env&) { s(c).Products["small"].Amount = 1000001; },
       false},
      {"product currency not a name",
       [&](Config& c, Env&) { s(c).Products["small"].Currency = "g m"; }, false},
      {"64 boards", [&](Config& c, Env&) { c.Leaderboards = boards(64); }, true},
      {"65 boards", [&](Config& c, Env&) { c.Leaderboards = boards(65); }, false},
      {"board order in capitals", [](Config& c, Env&) { c.Leaderboards[0].Order = "DESC"; }, false},
      {"board field repeated", [](Config& c, Env&) { c.Leaderboards[1].Field = "score"; }, false},
      {"board field not a name", [](Config& c, Env&) { c.Leaderboards[1].Field = "a.b"; }, false},
      {"no placements", [&](Config& c, Env&) { a(c).Placements.clear(); }, false},
      {"splash with provider amount",
       [&](Config& c, Env&) { a(c).Placements[2].ProviderAmount = 5; }, false},
      {"splash with provider item",
       [&](Config& c, Env&) { a(c).Placements[2].ProviderItem = "coin"; }, false},
      {"splash with reward",
       [&](Config& c, Env&) {
         // A splash placement must carry no reward, even one that would be valid on a rewarded
         // placement.
         a(c).Placements[2].Reward = Reward{"external", "coin", 1};
       },
       false},
      {"unknown placement type", [&](Config& c, Env&) { a(c).Placements[2].Type = "banner"; },
       false},
      {"placement id repeated", [&](Config& c, Env&) { a(c).Placements[1].ID = "rw1"; }, false},
      {"placement ids differing in case", [&](Config& c, Env&) { a(c).Placements[1].ID = "RW1"; },
       true},
      {"placement id with edge space", [&](Config& c, Env&) { a(c).Placements[1].ID = "rw2 "; },
       false},
      {"rewarded without reward", [&](Config& c, Env&) { a(c).Placements[0].Reward.reset(); },
       false},
      {"rewarded provider item invalid",
       [&](Config& c, Env&) { a(c).Placements[0].ProviderItem = ""; }, false},
      {"rewarded provider amount 0",
       [&](Config& c, Env&) { a(c).Placements[0].ProviderAmount = 0; }, false},
      {"rewarded provider amount 1000000000",
       [&](Config& c, Env&) { a(c).Placements[0].ProviderAmount = 1000000000; }, true},
      {"reward amount 1000001",
       [&](Config& c, Env&) { a(c).Placements[0].Reward->Amount = 1000001; }, false},
      {"reward kind unknown", [&](Config& c, Env&) { a(c).Placements[0].Reward->Kind = "item"; },
       false},
      {"external reward of any name",
       [&](Config& c, Env&) { a(c).Placements[0].Reward->Item = "Gold_Bar"; }, true},
      {"external reward not a name",
       [&](Config& c, Env&) { a(c).Placements[0].Reward->Item = "gold bar"; }, false},
      {"stamina reward without stamina", [](Config& c, Env&) { c.Stamina.reset(); }, false},
      {"stamina reward of another item",
       [&](Config& c, Env&) { a(c).Placements[1].Reward->Item = "energy"; }, false},
      {"context seconds 60", [&](Config& c, Env&) { a(c).ContextSeconds = 60; }, true},
      {"context seconds 59", [&](Config& c, Env&) { a(c).ContextSeconds = 59; }, false},
      {"context seconds 3600", [&](Config& c, Env&) { a(c).ContextSeconds = 3600; }, true},
      {"context seconds 3601", [&](Config& c, Env&) { a(c).ContextSeconds = 3601; }, false},
      {"skew 30", [&](Config& c, Env&) { a(c).CallbackSkewSeconds = 30; }, true},
      {"skew 29", [&](Config& c, Env&) { a(c).CallbackSkewSeconds = 29; }, false},
      {"skew 86400", [&](Config& c, Env&) { a(c).CallbackSkewSeconds = 86400; }, true},
      {"skew 86401", [&](Config& c, Env&) { a(c).CallbackSkewSeconds = 86401; }, false},
      {"another provider", [&](Config& c, Env&) { a(c).Provider = "other"; }, false},
      {"no provider", [&](Config& c, Env&) { a(c).Provider = ""; }, false},
      {"cipher encoding hex", [&](Config& c, Env&) { a(c).CipherEncoding = "hex"; }, false},
      {"cipher encoding in capitals", [&](Config& c, Env&) { a(c).CipherEncoding = "RAW"; }, false},
      {"cipher encoding raw", [&](Config& c, Env&) { a(c).CipherEncoding = "raw"; }, true},
      {"no token variable", [&](Config& c, Env&) { a(c).TokenEnv = ""; }, false},
      {"no key variable", [&](Config& c, Env&) { a(c).AESKeyEnv = ""; }, false},
      {"one variable for both", [&](Config& c, Env&) { a(c).AESKeyEnv = "AD_TOKEN"; }, false},
      // Tokens.
      {"token of 15 bytes", token(Repeat('t', 15)), false},
      {"token of 16 bytes", token(Repeat('t', 16)), true},
      {"token of 256 bytes", token(Repeat('t', 256)), true},
      {"token of 257 bytes", token(Repeat('t', 257)), false},
      {"token unset", token(""), false},
      {"token with a space", token("ad-callback token-01"), false},
      {"token with a tab", token("ad-callback\ttoken-01"), false},
      {"token with a line feed", token("ad-callback-token-01\n"), false},
      {"token equal to the TapTap secret", token("taptap-secret-0000"), false},
      {"token equal to the WeChat secret", token("wechat-secret-0000"), false},
      {"token equal to the game token", token("game-token-000000000000000000000000"), false},
      // Keys.
      {"key without padding", key(std::string(kKeyBare)), true},
      {"key with a line break", key("AAECAwQFBgcICQoLDA0ODxAR\r\nEhMUFRYXGBkaGxwdHh8="), true},
      {"key of 24 bytes", key("AAECAwQFBgcICQoLDA0ODxAREhMUFRYX"), false},
      {"key of 48 bytes", key("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4v"),
       false},
      {"key in the URL-safe alphabet", key("____________________________________________8="),
       false},
      {"key with two pad characters", key("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=="), false},
      {"key unset", key(""), false},
  };
}

// Each case gets a fresh Config and Env, so no change carries into the next case. Any failure must
// show the fixed public message, and that message must not contain the default token.
TEST(FeaturesValidateTest, Rules) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    Config f = ValidFeatures();
    Env env;
    c.change(f, env);
    const Status st = ValidateWith(f, env);
    EXPECT_EQ(st.has_value(), c.ok);
    if (!st) {
      EXPECT_EQ(st.error().message(), "invalid stamina, ads or leaderboard configuration");
      EXPECT_EQ(st.error().message().find(kToken), std::string::npos);
    }
  }
}

// The one message never says which rule failed; its cause does, with the
// section, the key and the values allowed, and never a value of the file
// or the environment.
TEST(FeaturesValidateTest, CauseNamesTheKeyAndTheValuesAllowed) {
  auto s = [](Config& c) -> StaminaConfig& { return *c.Stamina; };
  auto a = [](Config& c) -> AdsConfig& { return *c.Ads; };
  struct Cause {
    std::string name;
    std::function<void(Config&, Env&)> change;
    std::string cause;
  };
  // Each change plants a secret-looking value. The expected causes name the section path, the
  // index or product name and the allowed values, but never the planted value itself.
  const Cause cases[] = {
      {"stamina maximum", [&](Config& c, Env&) { s(c).Maximum = 0; },
       "features.stamina.maximum must be 1..1000000"},
      {"product currency",
       [&](Config& c, Env&) { s(c).Products["small"].Currency = "sk-live-9f8e7d"; },
       "features.stamina.products.small.currency must be 1 to 64 of letters, digits and \"_\", "
       "not beginning with a digit"},
      {"product name",
       [&](Config& c, Env&) {
         s(c).Products["sk-live-9f8e7d"] = {1, "gem", 1};
       },
       "features.stamina.products: a product name must be 1 to 64 of letters, digits and \"_\", "
       "not beginning with a digit"},
      {"board order", [](Config& c, Env&) { c.Leaderboards[1].Order = "ASC"; },
       "features.leaderboards[1].order must be \"asc\" or \"desc\""},
      {"board repeated", [](Config& c, Env&) { c.Leaderboards[1].Field = "score"; },
       "features.leaderboards[1].field repeats an earlier board's"},
      {"placement type", [&](Config& c, Env&) { a(c).Placements[2].Type = "banner"; },
       "features.ads.placements[2].type must be \"rewarded\" or \"splash\""},
      {"stamina reward without stamina", [](Config& c, Env&) { c.Stamina.reset(); },
       "features.ads.placements[1].reward.kind \"stamina\" needs the stamina section"},
      {"context lifetime", [&](Config& c, Env&) { a(c).ContextSeconds = 59; },
       "features.ads.contextSeconds must be 60..3600 (0 means 900)"},
      {"cipher encoding", [&](Config& c, Env&) { a(c).CipherEncoding = "hex"; },
       "features.ads.cipherEncoding must be \"raw\" or \"base64\""},
      {"ad token short", [](Config&, Env& e) { e.vars["AD_TOKEN"] = "sk-live-9f8e7d"; },
       "variable AD_TOKEN (features.ads.tokenEnv) must hold 16 to 256 bytes"},
      {"ad token is the WeChat secret",
       [](Config&, Env& e) { e.vars["AD_TOKEN"] = "wechat-secret-0000"; },
       "variable AD_TOKEN (features.ads.tokenEnv) holds the WeChat secret"},
      {"AES key unset", [](Config&, Env& e) { e.vars.erase("AD_KEY"); },
       "variable AD_KEY (features.ads.aesKeyEnv) is unset or empty"},
      {"AES key of 16 bytes",
       [](Config&, Env& e) { e.vars["AD_KEY"] = "c2stbGl2ZS05ZjhlN2QxMg=="; },
       "variable AD_KEY (features.ads.aesKeyEnv) must hold 32 bytes in base64 (44 characters with "
       "one \"=\", or 43 without)"},
  };
  for (const Cause& c : cases) {
    SCOPED_TRACE(c.name);
    Config f = ValidFeatures();
    Env env;
    c.change(f, env);
    const Status st = ValidateWith(f, env);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "invalid stamina, ads or leaderboard configuration");
    // Undisclosed gives the detailed cause carried with the error. Its exact text is compared,
    // bracketed indices such as placements[2] included.
    const std::string cause = Undisclosed(st.error());
    EXPECT_EQ(cause, c.cause);
    // Fragments of every planted or default secret; a cause that quoted the file or the
    // environment would contain one of them.
    for (std::string_view secret : {std::string_view("sk-live"), std::string_view("wechat-secret"),
                                    std::string_view("c2stbGl2"), kToken}) {
      EXPECT_EQ(cause.find(secret), std::string::npos) << secret;
    }
  }
}

TEST(FeaturesValidateTest, StandardURLSafeCounterpartIsAccepted) {
  // The same 32 bytes of 0xff in the standard alphabet: only the alphabet differed above.
  Config f = ValidFeatures();
  Env env;
  // The standard-alphabet form of the URL-safe key refused in Cases. Validate accepts it here, so
  // that refusal came from the alphabet alone, not from the bytes.
  env.vars["AD_KEY"] = "//////////////////////////////////////////8=";
  ASSERT_TRUE(ValidateWith(f, env).has_value());
  // AESKey holds the decoded raw bytes, not the base64 text.
  EXPECT_EQ(f.Ads->AESKey, std::string(32, '\xff'));
}

TEST(FeaturesValidateTest, FillsDefaultsTokenAndKey) {
  // The padded and unpadded key texts must yield the same 32 bytes.
  for (std::string_view key_text : {kKeyPadded, kKeyBare}) {
    Config f = ValidFeatures();
    Env env;
    env.vars["AD_KEY"] = std::string(key_text);
    ASSERT_TRUE(ValidateWith(f, env).has_value());
    // ValidFeatures leaves both fields at 0, and Validate replaces 0 with 900 and 300.
    EXPECT_EQ(f.Ads->ContextSeconds, 900);
    EXPECT_EQ(f.Ads->CallbackSkewSeconds, 300);
    EXPECT_EQ(f.Ads->Token, kToken);
    EXPECT_EQ(f.Ads->AESKey, KeyBytes());
  }
}

// The first failing rule stops everything after it, the environment included.
TEST(FeaturesValidateTest, FirstFailureStops) {
  struct OrderCase {
    std::string name;
    std::function<void(Config&, Env&)> change;
    std::vector<std::string> reads;
  };
  // `reads` lists the variables Validate must have asked for before failing; an empty list means
  // the failure came before the environment was touched.
  const std::vector<OrderCase> cases = {
      {"stamina fails first", [](Config& c, Env&) { c.Stamina->Maximum = 0; }, {}},
      {"a board fails before ads", [](Config& c, Env&) { c.Leaderboards[0].Order = "up"; }, {}},
      {"a placement fails before the defaults",
       [](Config& c, Env&) { c.Ads->Placements[2].Type = "x"; },
       {}},
      {"cipher encoding fails before the environment",
       [](Config& c, Env&) { c.Ads->CipherEncoding = ""; },
       {}},
      {"the variable names fail before the environment",
       [](Config& c, Env&) { c.Ads->AESKeyEnv = "AD_TOKEN"; },
       {}},
      {"a token equal to the TapTap secret stops before the key",
       [](Config&, Env& e) { e.vars["AD_TOKEN"] = "taptap-secret-0000"; },
       {"AD_TOKEN"}},
      {"a short token is judged after the key is read",
       [](Config&, Env& e) { e.vars["AD_TOKEN"] = "short"; },
       {"AD_TOKEN", "AD_KEY"}},
      {"a bad key is read last",
       [](Config&, Env& e) { e.vars["AD_KEY"] = "x"; },
       {"AD_TOKEN", "AD_KEY"}},
  };
  for (const OrderCase& c : cases) {
    SCOPED_TRACE(c.name);
    Config f = ValidFeatures();
    // Set explicitly so the default-writing order does not depend on what ValidFeatures leaves in
    // this field.
    f.Ads->ContextSeconds = 0;
    Env env;
    c.change(f, env);
    EXPECT_FALSE(ValidateWith(f, env).has_value());
    // The token is read first and then the key. A token equal to a secret fails before the key is
    // read, but a short token is only judged after both are read.
    EXPECT_EQ(env.reads, c.reads);
  }
  // A board failure comes before the defaults are written.
  Config f = ValidFeatures();
  f.Ads->ContextSeconds = 0;
  f.Leaderboards[0].Order = "up";
  Env env;
  ASSERT_FALSE(ValidateWith(f, env).has_value());
  // Still 0: the board failure stopped Validate before it wrote the 900 default.
  EXPECT_EQ(f.Ads->ContextSeconds, 0);
}

TEST(FeaturesValidateTest, SectionsOffOrOnlySplash) {
  {
    // With both sections absent and no boards, Validate succeeds without reading any variable.
    Config f;  // no keys at all
    Env env;
    EXPECT_TRUE(ValidateWith(f, env).has_value());
    EXPECT_TRUE(env.reads.empty());
  }
  {
    Config f = ValidFeatures();
    // Without ads, stamina and boards still validate and the environment is never consulted.
    f.Ads.reset();
    Env env;
    EXPECT_TRUE(ValidateWith(f, env).has_value());
    EXPECT_TRUE(env.reads.empty());
  }
  // Only splash: the provider may be empty, the token variable is never read.
  Config f = ValidFeatures();
  // With only a splash placement, the empty provider, the empty cipher encoding and the unset
  // token variable all pass. Token and AESKey stay empty, yet the ContextSeconds default is still
  // written.
  f.Ads->Placements = {Placement{"sp1", "splash", "", 0, std::nullopt}};
  f.Ads->Provider = "";
  f.Ads->TokenEnv = "UNSET_VARIABLE";
  f.Ads->CipherEncoding = "";
  Env env;
  ASSERT_TRUE(ValidateWith(f, env).has_value());
  EXPECT_TRUE(env.reads.empty());
  EXPECT_TRUE(f.Ads->Token.empty());
  EXPECT_TRUE(f.Ads->AESKey.empty());
  EXPECT_EQ(f.Ads->ContextSeconds, 900);

  // Validate runs again on the already completed Config with the same Env. An empty provider
  // passed above, but a non-empty unknown one still fails without any rewarded placement.
  f.Ads->Provider = "another-provider";
  EXPECT_FALSE(ValidateWith(f, env).has_value());
}

TEST(FeaturesValidIDTest, Table) {
  struct IDCase {
    std::string name;
    std::string text;
    bool valid;
  };
  // 64 two-byte letters make exactly 128 bytes but only 64 characters, showing that the limit
  // counts bytes.
  std::string e_acute;
  for (int i = 0; i < 64; ++i) e_acute += "\xc3\xa9";
  // 43 three-byte letters make 129 bytes, one over the limit.
  std::string kana;
  for (int i = 0; i < 43; ++i) kana += "\xe3\x81\x82";
  // CR, LF, tab and NUL are refused anywhere. Vertical tab and the multi-byte spaces are refused
  // only at either end and allowed inside. Invalid bytes, an overlong form and a truncated
  // sequence are not treated as spaces.
  const std::vector<IDCase> cases = {
      {"empty", "", false},
      {"128 bytes", std::string(128, 'a'), true},
      {"129 bytes", std::string(129, 'a'), false},
      {"128 bytes of two-byte letters", e_acute, true},
      {"129 bytes of three-byte letters", kana, false},
      {"leading space", " a", false},
      {"trailing space", "a ", false},
      {"two words", "a b", true},
      {"tab inside", "a\tb", false},
      {"carriage return inside", "a\rb", false},
      {"line feed inside", "a\nb", false},
      {"NUL inside", std::string("a\0b", 3), false},
      {"NUL alone", std::string(1, '\0'), false},
      {"vertical tab at the end", "a\v", false},
      {"vertical tab inside", "a\vb", true},
      {"next line at the start",
       "\xc2\x85"
       "a",
       false},
      {"no-break space at the end", "a\xc2\xa0", false},
      {"no-break space at the start",
       "\xc2\xa0"
       "a",
       false},
      {"no-break space inside",
       "a\xc2\xa0"
       "b",
       true},
      {"ideographic space at the end", "a\xe3\x80\x80", false},
      {"ideographic space at the start",
       "\xe3\x80\x80"
       "a",
       false},
      {"ideographic space inside",
       "a\xe3\x80\x80"
       "b",
       true},
      {"invalid byte", "\xff", true},
      {"overlong space is not a space", "\xc0\xa0", true},
      {"truncated no-break space at the end", "a\xc2", true},
  };
  for (const IDCase& c : cases) {
    EXPECT_EQ(ValidID(c.text), c.valid) << c.name;
  }
}

// Parses the text, then reads it strictly; a parse failure or a read failure is returned as is, so
// has_value tells whether the text was accepted.
Result<Config> ReadConfig(std::string_view text) {
  TAVRIN_ASSIGN_OR_RETURN(json::Value v, json::Parse(text));
  Config c;
  TAVRIN_TRY(ReadJSON(v, &c));
  return c;
}

// Renders through the same WriteJSON overload the service uses, so the exact text and key order
// can be compared.
Result<std::string> Written(const Config& c) {
  json::Writer w;
  WriteJSON(w, c);
  return std::move(w).Finish();
}

// The input leaves out contextSeconds and callbackSkewSeconds. After Validate they are written as
// 900 and 300 in declared key order, while the filled Token and AESKey stay out of the output.
TEST(FeaturesConfigJSONTest, WrittenFormAfterValidate) {
  auto c = ReadConfig(R"({"stamina":{"initial":50,"maximum":100,"recoverySeconds":3600,
      "allowOverflow":false},"ads":{"provider":"wechat-sha256-aes256cbc","tokenEnv":"AD_TOKEN",
      "aesKeyEnv":"AD_KEY","cipherEncoding":"raw","placements":[{"id":"rw1","type":"rewarded",
      "providerItem":"coin","providerAmount":1,"reward":{"kind":"external","item":"coin",
      "amount":3}},{"id":"sp1","type":"splash"}]}})");
  ASSERT_TRUE(c.has_value()) << c.error().message();
  Env env;
  ASSERT_TRUE(ValidateWith(*c, env).has_value());
  auto out = Written(*c);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(
      *out,
      R"({"stamina":{"initial":50,"maximum":100,"recoverySeconds":3600,"allowOverflow":false},)"
      R"("ads":{"provider":"wechat-sha256-aes256cbc","tokenEnv":"AD_TOKEN","aesKeyEnv":"AD_KEY",)"
      R"("cipherEncoding":"raw","contextSeconds":900,"callbackSkewSeconds":300,"placements":[)"
      R"({"id":"rw1","type":"rewarded","providerItem":"coin","providerAmount":1,)"
      R"("reward":{"kind":"external","item":"coin","amount":3}},{"id":"sp1","type":"splash"}]}})");
  EXPECT_FALSE(c->Ads->Token.empty());
  EXPECT_EQ(out->find(kToken), std::string::npos);
  // The prefix of the key text from the default environment; neither the key text nor the token
  // may show up in the written form.
  EXPECT_EQ(out->find("AAECAwQF"), std::string::npos);
}

TEST(FeaturesConfigJSONTest, ProductsAndBoardsWritten) {
  Config c = ValidFeatures();
  c.Ads.reset();
  // Products are written in sorted key order, so "big" comes before "small" whatever the insertion
  // order.
  c.Stamina->Products["big"] = Product{500, "gem", 90};
  auto out = Written(c);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(
      *out,
      R"({"stamina":{"initial":50,"maximum":100,"recoverySeconds":3600,"allowOverflow":false,)"
      R"("products":{"big":{"amount":500,"currency":"gem","price":90},)"
      R"("small":{"amount":50,"currency":"gem","price":10}}},)"
      R"("leaderboards":[{"field":"score","order":"desc"},{"field":"time","order":"asc"}]})");
  // An empty Config writes no keys at all: absent optionals and empty vectors are both left out.
  EXPECT_EQ(*Written(Config{}), "{}");
}

TEST(FeaturesConfigJSONTest, Reading) {
  struct ReadCase {
    std::string name;
    std::string text;
    bool ok;
  };
  // Keys match regardless of case ("Stamina", "MAXIMUM"), but unknown keys fail at every depth.
  // Integers must be plain literals within int64: 9223372036854775807 is accepted, one more is
  // refused, and 5.0, 1e2 and "5" are all refused.
  const std::vector<ReadCase> cases = {
      {"empty object", "{}", true},
      {"null stamina is off", R"({"stamina":null})", true},
      {"keys in another case", R"({"Stamina":{"MAXIMUM":5}})", true},
      {"unknown key", R"({"stamina":{"maximum":5,"max":5}})", false},
      {"unknown section", R"({"shop":{}})", false},
      {"unknown placement key", R"({"ads":{"placements":[{"id":"a","kind":"splash"}]}})", false},
      {"unknown reward key",
       R"({"ads":{"placements":[{"id":"a","reward":{"kind":"external","count":1}}]}})", false},
      {"unknown product key", R"({"stamina":{"products":{"p":{"amount":1,"cost":1}}}})", false},
      {"unknown board key", R"({"leaderboards":[{"field":"a","order":"asc","x":1}]})", false},
      {"integer written with a fraction", R"({"stamina":{"maximum":5.0}})", false},
      {"integer written with an exponent", R"({"stamina":{"maximum":1e2}})", false},
      {"integer beyond int64", R"({"stamina":{"maximum":9223372036854775808}})", false},
      {"largest int64", R"({"stamina":{"maximum":9223372036854775807}})", true},
      {"text for an integer", R"({"stamina":{"maximum":"5"}})", false},
  };
  for (const ReadCase& c : cases) {
    EXPECT_EQ(ReadConfig(c.text).has_value(), c.ok) << c.name;
  }
  // A null section or list is the same as leaving the key out.
  auto off = ReadConfig(R"({"stamina":null,"leaderboards":null})");
  ASSERT_TRUE(off.has_value());
  EXPECT_FALSE(off->Stamina.has_value());
  // Checks that a key in another case is stored in the right field, not merely accepted by the
  // parser.
  auto folded = ReadConfig(R"({"Stamina":{"MAXIMUM":5}})");
  ASSERT_TRUE(folded.has_value());
  EXPECT_EQ(folded->Stamina->Maximum, 5);
}

}  // namespace
}  // namespace tavrin::common
