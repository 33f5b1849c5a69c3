// The configuration of one game: the record a single-game file loads into,
// its loader and its written form.
//
// Load reads the file once, completes the record (defaults, secrets from the
// environment, absolute database path, enrollment paths, the features
// defaults) and checks every rule in a fixed order; the first failing rule is
// the error. The caller keeps the result as a const value that every service
// of the game shares read-only; nothing changes it afterwards.
//
// Secrets (the game token, the provider secrets, the relay token and the ad
// secrets) come only from the environment: no error text, and no written
// form, ever holds one, and no error text holds content of the file. Do not
// print or log a Config.
//
// All functions are pure apart from reading the file and the environment;
// safe for concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/config.h"
#include "internal/config/sync_config.h"
#include "internal/enrollment/worker.h"
#include "internal/platform/configfile/configfile.h"
#include "internal/platform/errors/error.h"
#include "internal/platform/json/json.h"

namespace tavrin::config {

// Player platform -> login methods, both free text until ValidatePlatforms.
using Platforms = std::map<std::string, std::vector<std::string>>;

// The `game` section. JSON keys: platforms, id, prefix, tokenEnv, taptapAppId
// and taptapSecretEnv (each left out of the written form when empty),
// wechatAppId, wechatSecretEnv. TapTapSecret, Token and WechatSecret never
// enter JSON: Load reads them from the variables the *Env fields name.
struct Game {
  config::Platforms Platforms;
  std::string ID;
  std::string Prefix;  // begins every player id of the game
  std::string TokenEnv;
  std::string TapTapAppID;
  std::string TapTapSecretEnv;
  std::string TapTapSecret;
  std::string WechatAppID;
  std::string WechatSecretEnv;
  std::string Token;  // every request of the game's API presents it
  std::string WechatSecret;
};

// The whole file. JSON keys: listen, databasePath, sessionHours,
// loginPerMinute, game, sync, features, enrollment. Enrollment.StatePath is
// never read from the file; Load sets it.
struct Config {
  std::string Listen;          // loopback IP and port; default "127.0.0.1:8088"
  std::string DatabasePath;    // absolute and cleaned after Load
  int64_t SessionHours = 0;    // default 24
  int64_t LoginPerMinute = 0;  // default 120
  config::Game Game;
  SyncConfig Sync;
  common::Config Features;
  enrollment::Config Enrollment;
};

// Gives the value of an environment variable, empty text when unset.
using EnvReader = configfile::EnvReader;

// Loads the file at `path` (relative to the working directory when not
// absolute). Errors are plain texts, except "open configuration: ..." and
// "decode configuration: ..." whose causes keep their kinds (the JSON
// reader's json::kSyntaxError and json::kTypeError for the latter). The
// features and enrollment rules return their own errors unchanged.
Result<Config> Load(std::string_view path, const EnvReader& env);

// Checks the platforms map against the login methods the game can offer.
// Entries are judged in sorted key order, so the first fault is stable.
Status ValidatePlatforms(const Platforms& platforms, bool wechat_configured,
                         bool taptap_configured);

// The written form: keys in declared order, values as Load completed them,
// `platforms` with sorted keys and lists in stored order, `features` and
// `enrollment` always objects; no secret and no state path.
void WriteJSON(json::Writer& w, const Game& g);
void WriteJSON(json::Writer& w, const SyncConfig& s);
void WriteJSON(json::Writer& w, const Config& c);
// The written form as compact JSON text.
std::string EncodeJSON(const Config& c);

}  // namespace tavrin::config
