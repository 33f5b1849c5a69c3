/*
 * Decodes, validates and writes back the stamina, ads and leaderboard configuration. The ReadJSON
 * overloads decode strictly, so unknown keys fail. Maps and optional sections start from what the
 * target already holds, while lists are replaced. Validate must run after decoding: it checks
 * names, IDs and ranges, fills the zero defaults for the two ads timings, and, when any placement
 * is rewarded, reads the token and AES key from the environment into AdsConfig. Every refusal
 * carries the same top-level message, with a cause naming the key and the values allowed.
 */
#include "internal/common/config.h"

#include <re2/re2.h>

#include <set>
#include <utility>

#include "internal/platform/configfile/configfile.h"
#include "internal/platform/crypto/crypto.h"
#include "internal/platform/text/text.h"

namespace tavrin::common {
namespace {

// Every refusal carries this same text. The specific rule is found only in the cause.
constexpr std::string_view kInvalidFeatures = "invalid stamina, ads or leaderboard configuration";

// Made afresh each time: nothing tests it by kind. The text never names the
// rule; its cause does, for the program to log, with keys and the values
// allowed, never a configured value or secret.
std::unexpected<Error> Refuse(std::string cause) {
  return Fail(
      Error::WithCause(kUnknownError, std::string(kInvalidFeatures), Error(std::move(cause))));
}

constexpr std::string_view kNameRule =
    "1 to 64 of letters, digits and \"_\", not beginning with a digit";
constexpr std::string_view kIDRule =
    "1 to 128 bytes without tab, CR, LF or NUL and without white space at either end";

// For example, At("features.ads.placements", 2) gives "features.ads.placements[2]".
std::string At(std::string_view list, size_t i) {
  return std::string(list) + "[" + std::to_string(i) + "]";
}

const RE2& NameRule() {
  // The pattern allows one letter or underscore followed by at most 63 more word characters, so
  // names are 1 to 64 long. The function-local static is compiled once, on first use.
  static const RE2 rule("^[a-zA-Z_][a-zA-Z0-9_]{0,63}$");
  return rule;
}

bool InRange(int64_t v, int64_t lo, int64_t hi) { return v >= lo && v <= hi; }

bool HasTokenSpace(std::string_view s) {
  // The length is given so that exactly these four characters are searched.
  return s.find_first_of(std::string_view(" \t\r\n", 4)) != std::string_view::npos;
}

// With this option, a key the reader does not list makes decoding fail.
const json::DecodeOptions kStrict{.disallow_unknown_fields = true};

Status ReadProduct(const json::Value& v, Product* out) {
  const json::Field fields[] = {
      {"amount", [out](const json::Value& x) { return json::ReadInt64(x, &out->Amount); }},
      {"currency", [out](const json::Value& x) { return json::ReadString(x, &out->Currency); }},
      {"price", [out](const json::Value& x) { return json::ReadInt64(x, &out->Price); }},
  };
  return json::DecodeObject(v, fields, kStrict);
}

// null empties the map. An object merges into it: names it does not mention keep their entries. A
// named entry starts from its current value, if there is one, not from a blank Product.
Status ReadProducts(const json::Value& v, std::map<std::string, Product>* out) {
  if (v.is_null()) {
    out->clear();
    return OkStatus();
  }
  if (!v.is_object()) return Fail(Error(json::kTypeError, "products: expected an object"));
  for (const auto& [name, value] : v.object()) {
    Product p;
    if (auto it = out->find(name); it != out->end()) p = it->second;
    TAVRIN_TRY(ReadProduct(value, &p));
    (*out)[name] = std::move(p);
  }
  return OkStatus();
}

// The result is decoded into a copy and assigned only when decoding succeeds, so a failure leaves
// *out as it was. null removes the reward.
Status ReadReward(const json::Value& v, std::optional<Reward>* out) {
  if (v.is_null()) {
    out->reset();
    return OkStatus();
  }
  Reward r = out->value_or(Reward{});
  const json::Field fields[] = {
      {"kind", [&r](const json::Value& x) { return json::ReadString(x, &r.Kind); }},
      {"item", [&r](const json::Value& x) { return json::ReadString(x, &r.Item); }},
      {"amount", [&r](const json::Value& x) { return json::ReadInt64(x, &r.Amount); }},
  };
  TAVRIN_TRY(json::DecodeObject(v, fields, kStrict));
  *out = std::move(r);
  return OkStatus();
}

// The reward goes through ReadReward, so a null reward removes any reward the placement held.
Status ReadPlacement(const json::Value& v, Placement* out) {
  const json::Field fields[] = {
      {"id", [out](const json::Value& x) { return json::ReadString(x, &out->ID); }},
      {"type", [out](const json::Value& x) { return json::ReadString(x, &out->Type); }},
      {"providerItem",
       [out](const json::Value& x) { return json::ReadString(x, &out->ProviderItem); }},
      {"providerAmount",
       [out](const json::Value& x) { return json::ReadInt64(x, &out->ProviderAmount); }},
      {"reward", [out](const json::Value& x) { return ReadReward(x, &out->Reward); }},
  };
  return json::DecodeObject(v, fields, kStrict);
}

// Unlike the map and optional readers, this one clears first, so a list always replaces the old
// one. null gives an empty list. If an item fails, the items before it stay in the list.
template <typename T, typename ReadOne>
Status ReadList(const json::Value& v, std::vector<T>* out, ReadOne read_one) {
  out->clear();
  if (v.is_null()) return OkStatus();
  if (!v.is_array()) return Fail(Error(json::kTypeError, "expected a list"));
  for (const json::Value& item : v.array()) {
    T t;
    TAVRIN_TRY(read_one(item, &t));
    out->push_back(std::move(t));
  }
  return OkStatus();
}

Status ReadBoard(const json::Value& v, BoardConfig* out) {
  const json::Field fields[] = {
      {"field", [out](const json::Value& x) { return json::ReadString(x, &out->Field); }},
      {"order", [out](const json::Value& x) { return json::ReadString(x, &out->Order); }},
  };
  return json::DecodeObject(v, fields, kStrict);
}

// T is StaminaConfig or AdsConfig. Their ReadJSON overloads are found by overload resolution at
// instantiation. The pattern is the same as ReadReward: a copy is written back only on success.
template <typename T>
Status ReadOptionalSection(const json::Value& v, std::optional<T>* out) {
  if (v.is_null()) {
    out->reset();
    return OkStatus();
  }
  T t = out->value_or(T{});
  TAVRIN_TRY(ReadJSON(v, &t));
  *out = std::move(t);
  return OkStatus();
}

Status ValidateStamina(const StaminaConfig& s) {
  if (!InRange(s.Maximum, 1, 1000000)) return Refuse("features.stamina.maximum must be 1..1000000");
  // Maximum is checked first because it bounds Initial. With maximum 100, an initial of 100 passes
  // and 101 is refused.
  if (!InRange(s.Initial, 0, s.Maximum)) {
    return Refuse("features.stamina.initial must be 0..features.stamina.maximum");
  }
  if (!InRange(s.RecoverySeconds, 1, 31536000)) {
    return Refuse("features.stamina.recoverySeconds must be 1..31536000");
  }
  if (s.Products.size() > 100) {
    return Refuse("features.stamina.products must hold at most 100 products");
  }
  // The map iterates in name order, so the first bad product reported is the first one in sorted
  // order.
  for (const auto& [name, p] : s.Products) {
    // A name that breaks the rule is not repeated: it may be anything.
    if (!ValidName(name)) {
      return Refuse("features.stamina.products: a product name must be " + std::string(kNameRule));
    }
    const std::string key = "features.stamina.products." + name;
    if (!InRange(p.Amount, 1, 1000000)) return Refuse(key + ".amount must be 1..1000000");
    if (!ValidName(p.Currency)) return Refuse(key + ".currency must be " + std::string(kNameRule));
    if (!InRange(p.Price, 1, 1000000000)) return Refuse(key + ".price must be 1..1000000000");
  }
  return OkStatus();
}

Status ValidateBoards(const std::vector<BoardConfig>& boards) {
  if (boards.size() > 64) return Refuse("features.leaderboards must hold at most 64 boards");
  std::set<std::string> seen;
  for (size_t i = 0; i < boards.size(); ++i) {
    const BoardConfig& b = boards[i];
    const std::string key = At("features.leaderboards", i);
    if (!ValidName(b.Field)) return Refuse(key + ".field must be " + std::string(kNameRule));
    // insert returns false for a field already seen. The later board is reported, by its index.
    if (!seen.insert(b.Field).second) return Refuse(key + ".field repeats an earlier board's");
    if (b.Order != "asc" && b.Order != "desc") {
      return Refuse(key + ".order must be \"asc\" or \"desc\"");
    }
  }
  return OkStatus();
}

Status ValidatePlacement(const Placement& p, bool has_stamina, const std::string& key) {
  // A splash placement must leave all three reward fields at their unset values: no reward, an
  // empty providerItem and an amount of 0.
  if (p.Type == "splash") {
    if (p.Reward || !p.ProviderItem.empty() || p.ProviderAmount != 0) {
      return Refuse(key + ": a splash placement takes no reward, providerItem or providerAmount");
    }
    return OkStatus();
  }
  if (p.Type != "rewarded") return Refuse(key + ".type must be \"rewarded\" or \"splash\"");
  if (!p.Reward) return Refuse(key + ".reward is required for a rewarded placement");
  if (!ValidID(p.ProviderItem)) {
    return Refuse(key + ".providerItem must be " + std::string(kIDRule));
  }
  if (!InRange(p.ProviderAmount, 1, 1000000000)) {
    return Refuse(key + ".providerAmount must be 1..1000000000");
  }
  if (!InRange(p.Reward->Amount, 1, 1000000)) {
    return Refuse(key + ".reward.amount must be 1..1000000");
  }
  // The item passes the name rule before the kind is looked at. For kind "stamina", it must then
  // be exactly "stamina". For "external", any valid name is allowed.
  if (!ValidName(p.Reward->Item)) {
    return Refuse(key + ".reward.item must be " + std::string(kNameRule));
  }
  if (p.Reward->Kind == "stamina") {
    // Only the presence of the stamina section is tested here. Its own values are checked by
    // ValidateStamina.
    if (!has_stamina) return Refuse(key + ".reward.kind \"stamina\" needs the stamina section");
    if (p.Reward->Item != "stamina") {
      return Refuse(key + ".reward.item must be \"stamina\" for kind \"stamina\"");
    }
    return OkStatus();
  }
  if (p.Reward->Kind != "external") {
    return Refuse(key + ".reward.kind must be \"stamina\" or \"external\"");
  }
  return OkStatus();
}

// Standard alphabet with "=" padding, else without; line breaks skipped by both.
std::optional<std::string> DecodeKey(std::string_view text) {
  if (auto padded = crypto::Base64Decode(text)) return std::move(*padded);
  if (auto bare = crypto::Base64DecodeUnpadded(text)) return std::move(*bare);
  return std::nullopt;
}

}  // namespace

bool ValidID(std::string_view s) {
  // Lengths are counted in bytes, not characters.
  if (s.empty() || s.size() > 128) return false;
  if (text::HasEdgeSpace(s)) return false;
  // NUL too: the public service's text columns cannot hold it.
  return s.find_first_of(std::string_view("\r\n\t\0", 4)) == std::string_view::npos;
}

// FullMatch anchors the whole string, so a valid prefix followed by other text fails.
bool ValidName(std::string_view s) { return RE2::FullMatch(s, NameRule()); }

// This changes f: it fills the ads timing defaults and, for rewarded ads, Token and AESKey. It
// stops at the first refusal, checking stamina, then leaderboards, then ads.
Status Validate(Config& f, const EnvLookup& env, std::string_view game_token,
                std::string_view wechat_secret, std::span<const std::string> other_secrets) {
  if (f.Stamina) TAVRIN_TRY(ValidateStamina(*f.Stamina));
  TAVRIN_TRY(ValidateBoards(f.Leaderboards));
  if (!f.Ads) return OkStatus();
  AdsConfig& ads = *f.Ads;

  // An ads section present with no placements is refused, as is one with more than 64.
  if (ads.Placements.empty() || ads.Placements.size() > 64) {
    return Refuse("features.ads.placements must hold 1 to 64 placements");
  }
  std::set<std::string> ids;
  bool rewarded = false;
  for (size_t i = 0; i < ads.Placements.size(); ++i) {
    const Placement& p = ads.Placements[i];
    const std::string key = At("features.ads.placements", i);
    if (!ValidID(p.ID)) return Refuse(key + ".id must be " + std::string(kIDRule));
    if (!ids.insert(p.ID).second) return Refuse(key + ".id repeats an earlier placement's");
    TAVRIN_TRY(ValidatePlacement(p, f.Stamina.has_value(), key));
    // Records whether any placement is rewarded. Only then are the provider secrets required and
    // read.
    rewarded = rewarded || p.Type == "rewarded";
  }

  // The defaults are applied before the range checks, so 0 becomes 900 or 300 and passes. A
  // configured 30 for contextSeconds stays 30 and is refused.
  if (ads.ContextSeconds == 0) ads.ContextSeconds = 900;
  if (ads.CallbackSkewSeconds == 0) ads.CallbackSkewSeconds = 300;
  if (!InRange(ads.ContextSeconds, 60, 3600)) {
    return Refuse("features.ads.contextSeconds must be 60..3600 (0 means 900)");
  }
  if (!InRange(ads.CallbackSkewSeconds, 30, 86400)) {
    return Refuse("features.ads.callbackSkewSeconds must be 30..86400 (0 means 300)");
  }

  const std::string provider_rule =
      "features.ads.provider must be \"" + std::string(kProviderWechat) + "\"";
  // With only splash placements, the environment is never read, and Token and AESKey stay as they
  // were.
  if (!rewarded) {
    if (!ads.Provider.empty() && ads.Provider != kProviderWechat) {
      return Refuse(provider_rule + " or empty");
    }
    return OkStatus();
  }

  if (ads.Provider != kProviderWechat) return Refuse(provider_rule + " with a rewarded placement");
  if (ads.CipherEncoding != "raw" && ads.CipherEncoding != "base64") {
    return Refuse("features.ads.cipherEncoding must be \"raw\" or \"base64\"");
  }
  // Both variable names must be set and distinct, so the token and the key never come from one
  // value.
  if (ads.TokenEnv.empty()) return Refuse("features.ads.tokenEnv is empty");
  if (ads.AESKeyEnv.empty()) return Refuse("features.ads.aesKeyEnv is empty");
  if (ads.TokenEnv == ads.AESKeyEnv) {
    return Refuse("features.ads.aesKeyEnv names the same variable as features.ads.tokenEnv");
  }
  auto token_cause = [&ads](std::string_view problem) {
    return configfile::VariableCause("features.ads.tokenEnv", ads.TokenEnv, problem);
  };
  ads.Token = env(ads.TokenEnv);
  // Empty secrets are skipped, so an unset token is never reported as matching one. The emptiness
  // of the token itself is reported a few checks later.
  for (const std::string& secret : other_secrets) {
    if (!secret.empty() && secret == ads.Token) {
      return Refuse(token_cause("holds another of the game's secrets"));
    }
  }
  const std::string key_text = env(ads.AESKeyEnv);
  if (ads.Token.empty()) return Refuse(token_cause("is unset or empty"));
  // The limit is 16 to 256 bytes, counted on the raw value.
  if (!InRange(static_cast<int64_t>(ads.Token.size()), 16, 256)) {
    return Refuse(token_cause("must hold 16 to 256 bytes"));
  }
  if (HasTokenSpace(ads.Token)) {
    return Refuse(token_cause("holds a space, tab, carriage return or line feed"));
  }
  if (!game_token.empty() && ads.Token == game_token) {
    return Refuse(token_cause("holds the game token"));
  }
  if (!wechat_secret.empty() && ads.Token == wechat_secret) {
    return Refuse(token_cause("holds the WeChat secret"));
  }
  // The key must decode to exactly 32 bytes. The cause separates an unset variable from one that
  // does not decode to that length.
  std::optional<std::string> key = DecodeKey(key_text);
  if (!key || key->size() != 32) {
    return Refuse(configfile::VariableCause(
        "features.ads.aesKeyEnv", ads.AESKeyEnv,
        key_text.empty()
            ? "is unset or empty"
            : "must hold 32 bytes in base64 (44 characters with one \"=\", or 43 without)"));
  }
  // AESKey is assigned only after every check has passed.
  ads.AESKey = std::move(*key);
  return OkStatus();
}

// Fields not listed here are refused by kStrict. Products merge through ReadProducts.
Status ReadJSON(const json::Value& v, StaminaConfig* out) {
  const json::Field fields[] = {
      {"initial", [out](const json::Value& x) { return json::ReadInt64(x, &out->Initial); }},
      {"maximum", [out](const json::Value& x) { return json::ReadInt64(x, &out->Maximum); }},
      {"recoverySeconds",
       [out](const json::Value& x) { return json::ReadInt64(x, &out->RecoverySeconds); }},
      {"allowOverflow",
       [out](const json::Value& x) { return json::ReadBool(x, &out->AllowOverflow); }},
      {"products", [out](const json::Value& x) { return ReadProducts(x, &out->Products); }},
  };
  return json::DecodeObject(v, fields, kStrict);
}

Status ReadJSON(const json::Value& v, AdsConfig* out) {
  const json::Field fields[] = {
      {"provider", [out](const json::Value& x) { return json::ReadString(x, &out->Provider); }},
      {"tokenEnv", [out](const json::Value& x) { return json::ReadString(x, &out->TokenEnv); }},
      {"aesKeyEnv", [out](const json::Value& x) { return json::ReadString(x, &out->AESKeyEnv); }},
      {"cipherEncoding",
       [out](const json::Value& x) { return json::ReadString(x, &out->CipherEncoding); }},
      {"contextSeconds",
       [out](const json::Value& x) { return json::ReadInt64(x, &out->ContextSeconds); }},
      {"callbackSkewSeconds",
       [out](const json::Value& x) { return json::ReadInt64(x, &out->CallbackSkewSeconds); }},
      {"placements",
       [out](const json::Value& x) { return ReadList(x, &out->Placements, ReadPlacement); }},
  };
  return json::DecodeObject(v, fields, kStrict);
}

// Each section has its own reader: stamina and ads as optional sections that null removes, and
// leaderboards as a list that replaces the old one.
Status ReadJSON(const json::Value& v, Config* out) {
  const json::Field fields[] = {
      {"stamina", [out](const json::Value& x) { return ReadOptionalSection(x, &out->Stamina); }},
      {"ads", [out](const json::Value& x) { return ReadOptionalSection(x, &out->Ads); }},
      {"leaderboards",
       [out](const json::Value& x) { return ReadList(x, &out->Leaderboards, ReadBoard); }},
  };
  return json::DecodeObject(v, fields, kStrict);
}

// Products are written only when there are some, in the map's sorted name order.
void WriteJSON(json::Writer& w, const StaminaConfig& s) {
  w.BeginObject();
  w.Key("initial").Int(s.Initial);
  w.Key("maximum").Int(s.Maximum);
  w.Key("recoverySeconds").Int(s.RecoverySeconds);
  w.Key("allowOverflow").Bool(s.AllowOverflow);
  if (!s.Products.empty()) {
    w.Key("products").BeginObject();
    for (const auto& [name, p] : s.Products) {
      w.Key(name).BeginObject();
      w.Key("amount").Int(p.Amount);
      w.Key("currency").String(p.Currency);
      w.Key("price").Int(p.Price);
      w.EndObject();
    }
    w.EndObject();
  }
  w.EndObject();
}

void WriteJSON(json::Writer& w, const Reward& r) {
  w.BeginObject();
  w.Key("kind").String(r.Kind);
  w.Key("item").String(r.Item);
  w.Key("amount").Int(r.Amount);
  w.EndObject();
}

// Empty providerItem, zero providerAmount and a missing reward are left out. A splash placement is
// therefore written with only id and type, which are the fields ValidatePlacement lets it have.
void WriteJSON(json::Writer& w, const Placement& p) {
  w.BeginObject();
  w.Key("id").String(p.ID);
  w.Key("type").String(p.Type);
  if (!p.ProviderItem.empty()) w.Key("providerItem").String(p.ProviderItem);
  if (p.ProviderAmount != 0) w.Key("providerAmount").Int(p.ProviderAmount);
  if (p.Reward) {
    w.Key("reward");
    WriteJSON(w, *p.Reward);
  }
  w.EndObject();
}

// Only the variable names are written. The token and key that Validate reads into Token and AESKey
// never appear in the output.
void WriteJSON(json::Writer& w, const AdsConfig& a) {
  w.BeginObject();
  w.Key("provider").String(a.Provider);
  w.Key("tokenEnv").String(a.TokenEnv);
  w.Key("aesKeyEnv").String(a.AESKeyEnv);
  w.Key("cipherEncoding").String(a.CipherEncoding);
  w.Key("contextSeconds").Int(a.ContextSeconds);
  w.Key("callbackSkewSeconds").Int(a.CallbackSkewSeconds);
  w.Key("placements").BeginArray();
  for (const Placement& p : a.Placements) WriteJSON(w, p);
  w.EndArray();
  w.EndObject();
}

void WriteJSON(json::Writer& w, const BoardConfig& b) {
  w.BeginObject();
  w.Key("field").String(b.Field);
  w.Key("order").String(b.Order);
  w.EndObject();
}

// Sections that are absent, and an empty leaderboard list, are left out. Their keys do not appear
// at all.
void WriteJSON(json::Writer& w, const Config& c) {
  w.BeginObject();
  if (c.Stamina) {
    w.Key("stamina");
    WriteJSON(w, *c.Stamina);
  }
  if (c.Ads) {
    w.Key("ads");
    WriteJSON(w, *c.Ads);
  }
  if (!c.Leaderboards.empty()) {
    w.Key("leaderboards").BeginArray();
    for (const BoardConfig& b : c.Leaderboards) WriteJSON(w, b);
    w.EndArray();
  }
  w.EndObject();
}

}  // namespace tavrin::common
