// The `features` section of a game file: stamina, advertisements and
// leaderboards, with the identifier and name rules of the common features.
//
// The records are plain data owned by the configuration loader. Validate
// completes them in place once, before any task uses them; afterwards they are
// read-only and shared by all tasks without a lock. The readers and writers
// are pure functions.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/error.h"
#include "internal/platform/json/json.h"

namespace tavrin::common {

inline constexpr std::string_view kProviderWechat = "wechat-sha256-aes256cbc";

// JSON keys: amount, currency, price.
struct Product {
  int64_t Amount = 0;
  std::string Currency;
  int64_t Price = 0;
};

// JSON keys: initial, maximum, recoverySeconds, allowOverflow, products
// (left out when empty; keys in sorted order).
struct StaminaConfig {
  int64_t Initial = 0;
  int64_t Maximum = 0;
  int64_t RecoverySeconds = 0;
  bool AllowOverflow = false;
  std::map<std::string, Product> Products;
};

// JSON keys: kind, item, amount.
struct Reward {
  std::string Kind;  // "stamina" or "external"
  std::string Item;
  int64_t Amount = 0;

  friend bool operator==(const Reward&, const Reward&) = default;
};

// JSON keys: id, type, providerItem (left out when empty), providerAmount
// (left out when 0), reward (left out when absent).
struct Placement {
  std::string ID;
  std::string Type;  // "rewarded" or "splash"
  std::string ProviderItem;
  int64_t ProviderAmount = 0;
  std::optional<common::Reward> Reward;
};

// JSON keys: provider, tokenEnv, aesKeyEnv, cipherEncoding, contextSeconds,
// callbackSkewSeconds, placements. Token and AESKey never enter JSON.
struct AdsConfig {
  std::string Provider;
  std::string TokenEnv;
  std::string AESKeyEnv;
  std::string CipherEncoding;  // "raw" or "base64"
  int64_t ContextSeconds = 0;
  int64_t CallbackSkewSeconds = 0;
  std::vector<common::Placement> Placements;
  std::string Token;   // the ad-callback token, filled by Validate
  std::string AESKey;  // 32 raw bytes, filled by Validate
};

// JSON keys: field, order.
struct BoardConfig {
  std::string Field;
  std::string Order;  // "asc" or "desc"
};

// JSON keys: stamina and ads (each left out when absent), leaderboards (left
// out when empty).
struct Config {
  std::optional<StaminaConfig> Stamina;
  std::optional<AdsConfig> Ads;
  std::vector<BoardConfig> Leaderboards;
};

// Gives the value of an environment variable, empty text when unset.
using EnvLookup = std::function<std::string(std::string_view)>;

// 1 to 128 bytes, no Unicode white space at either end, and no CR, LF, tab or
// NUL anywhere. Bytes that are not valid UTF-8 are allowed.
bool ValidID(std::string_view text);

// "^[a-zA-Z_][a-zA-Z0-9_]{0,63}$" over the whole text.
bool ValidName(std::string_view text);

// Checks the whole section in rule order and completes it in place (the two
// ads defaults; Token and AESKey when a placement is rewarded). Every failure
// is the one plain error "invalid stamina, ads or leaderboard configuration";
// nothing after the first failing rule runs, the environment included.
// `other_secrets` are further secrets the token must differ from (empty
// entries are skipped).
Status Validate(Config& features, const EnvLookup& env, std::string_view game_token,
                std::string_view wechat_secret, std::span<const std::string> other_secrets);

// Strict readers of the configuration file: undeclared keys are refused,
// integers must be integer literals within int64, null leaves the zero value
// (so "stamina": null is off). Failures are json::kTypeError.
Status ReadJSON(const json::Value& v, Config* out);
Status ReadJSON(const json::Value& v, StaminaConfig* out);
Status ReadJSON(const json::Value& v, AdsConfig* out);

// The written form, keys in declared order, never Token or AESKey.
void WriteJSON(json::Writer& w, const Config& c);
void WriteJSON(json::Writer& w, const StaminaConfig& s);
void WriteJSON(json::Writer& w, const AdsConfig& a);
void WriteJSON(json::Writer& w, const Placement& p);
void WriteJSON(json::Writer& w, const common::Reward& r);
void WriteJSON(json::Writer& w, const BoardConfig& b);

}  // namespace tavrin::common
