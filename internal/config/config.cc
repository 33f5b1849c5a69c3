#include "internal/config/config.h"

#include <re2/re2.h>

#include <cstdlib>
#include <utility>

#include "internal/platform/configfile/configfile.h"
#include "internal/platform/ipaddr/ipaddr.h"
#include "internal/platform/text/text.h"
#include "internal/transport/transport.h"

namespace tavrin::config {
namespace {

using configfile::DirPath;
using configfile::JoinPath;
using configfile::Lookup;

constexpr size_t kMaxConfigBytes = 1048576;
constexpr std::string_view kDefaultListen = "127.0.0.1:8088";
constexpr json::DecodeOptions kStrict{.disallow_unknown_fields = true};

std::unexpected<Error> Refuse(std::string_view message) {
  return Fail(Error(std::string(message)));
}

// The fixed message, with the key or variable behind it as its cause, for
// the program to log: the message itself must stay as it is.
std::unexpected<Error> Refuse(std::string_view message, std::string cause) {
  return Fail(Error::WithCause(kUnknownError, std::string(message), Error(std::move(cause))));
}

Error DecodeFailure(const Error& e) {
  return Error::Wrap("decode configuration", configfile::DecodeFailure(e));
}

Status ReadPlatforms(const json::Value& v, Platforms* out) {
  if (v.is_null()) {
    out->clear();
    return OkStatus();
  }
  if (!v.is_object()) return Fail(Error(json::kTypeError, "expected an object"));
  for (const auto& [platform, list] : v.object()) {
    std::vector<std::string> methods;
    if (!list.is_null()) {
      if (!list.is_array()) return Fail(Error(json::kTypeError, "expected an array"));
      for (const json::Value& item : list.array()) {
        std::string method;
        TAVRIN_TRY(json::ReadString(item, &method));
        methods.push_back(std::move(method));
      }
    }
    (*out)[platform] = std::move(methods);
  }
  return OkStatus();
}

Status ReadGame(const json::Value& v, Game* g) {
  auto text = [](std::string* field) {
    return [field](const json::Value& x) { return json::ReadString(x, field); };
  };
  const json::Field fields[] = {
      {"platforms", [g](const json::Value& x) { return ReadPlatforms(x, &g->Platforms); }},
      {"id", text(&g->ID)},
      {"prefix", text(&g->Prefix)},
      {"tokenEnv", text(&g->TokenEnv)},
      {"taptapAppId", text(&g->TapTapAppID)},
      {"taptapSecretEnv", text(&g->TapTapSecretEnv)},
      {"wechatAppId", text(&g->WechatAppID)},
      {"wechatSecretEnv", text(&g->WechatSecretEnv)},
  };
  return json::DecodeObject(v, fields, kStrict);
}

Status ReadSync(const json::Value& v, SyncConfig* s) {
  const json::Field fields[] = {
      {"relayUrl", [s](const json::Value& x) { return json::ReadString(x, &s->RelayURL); }},
      {"tokenEnv", [s](const json::Value& x) { return json::ReadString(x, &s->TokenEnv); }},
      {"allowPrivateHttp",
       [s](const json::Value& x) { return json::ReadBool(x, &s->AllowPrivateHTTP); }},
  };
  return json::DecodeObject(v, fields, kStrict);
}

Status ReadConfig(const json::Value& v, Config* c) {
  const json::Field fields[] = {
      {"listen", [c](const json::Value& x) { return json::ReadString(x, &c->Listen); }},
      {"databasePath", [c](const json::Value& x) { return json::ReadString(x, &c->DatabasePath); }},
      {"sessionHours", [c](const json::Value& x) { return json::ReadInt64(x, &c->SessionHours); }},
      {"loginPerMinute",
       [c](const json::Value& x) { return json::ReadInt64(x, &c->LoginPerMinute); }},
      {"game", [c](const json::Value& x) { return ReadGame(x, &c->Game); }},
      {"sync", [c](const json::Value& x) { return ReadSync(x, &c->Sync); }},
      {"features", [c](const json::Value& x) { return common::ReadJSON(x, &c->Features); }},
      {"enrollment",
       [c](const json::Value& x) { return enrollment::ReadConfig(x, &c->Enrollment, kStrict); }},
  };
  return json::DecodeObject(v, fields, kStrict);
}

// ---- Secrets ----

bool HasTokenBreak(std::string_view s) {
  return s.find_first_of(std::string_view(" \t\r\n")) != std::string_view::npos;
}

bool ValidCallerToken(std::string_view s) { return s.size() >= 32 && !HasTokenBreak(s); }

// Why a provider secret is not independent; empty when it is.
std::string SecretProblem(std::string_view key, std::string_view name, std::string_view secret,
                          std::string_view token, std::string_view clash_key, bool name_clash,
                          std::string_view other_secret, std::string_view other) {
  using configfile::VariableCause;
  if (name.empty()) return std::string(key) + " is empty";
  if (name_clash) return std::string(key) + " names the same variable as " + std::string(clash_key);
  if (secret.empty()) return VariableCause(key, name, "is unset or empty");
  if (text::HasEdgeSpace(secret)) {
    return VariableCause(key, name, "begins or ends with white space");
  }
  if (secret == token) return VariableCause(key, name, "holds the game token");
  if (!other.empty() && secret == other) {
    return VariableCause(key, name, "holds the " + std::string(other_secret));
  }
  return {};
}

bool KnownMethod(std::string_view m) { return m == "password" || m == "wechat" || m == "taptap"; }

}  // namespace

Status ValidatePlatforms(const Platforms& platforms, bool wechat_configured,
                         bool taptap_configured) {
  if (platforms.empty()) return Refuse("explicit platform login methods are required");
  for (const auto& [platform, methods] : platforms) {
    if (platform != "app" && platform != "wechat" && platform != "taptap") {
      return Refuse("unknown platform");
    }
    if (methods.empty() || methods.size() > 3) return Refuse("invalid login methods");
    for (size_t i = 0; i < methods.size(); ++i) {
      const std::string& m = methods[i];
      bool repeated = false;
      for (size_t j = 0; j < i; ++j) repeated = repeated || methods[j] == m;
      if (repeated || !KnownMethod(m)) {
        return Refuse("only password, wechat and taptap login methods are supported");
      }
      if ((m == "wechat" && !wechat_configured) || (m == "taptap" && !taptap_configured)) {
        return Refuse("enabled login method requires its credentials");
      }
    }
  }
  return OkStatus();
}

Result<Config> Load(std::string_view path, const EnvReader& env) {
  static const RE2 kGameID("[a-z0-9][a-z0-9_-]{0,63}");
  static const RE2 kPrefix("[a-z]{2,3}");
  static const RE2 kWechatAppID("wx[a-zA-Z0-9]{8,64}");
  static const RE2 kTapTapAppID("[a-zA-Z0-9_-]{1,128}");

  auto data = configfile::ReadCapped(std::string(path), kMaxConfigBytes);
  if (!data) return Fail(Error::Wrap("open configuration", std::move(data).error()));
  if (data->size() > kMaxConfigBytes) return Refuse("configuration too large");

  const std::string_view text = *data;
  const size_t end = configfile::FirstValueEnd(text);
  Config c;
  {
    auto value = json::Parse(text.substr(0, end));
    if (!value) return Fail(DecodeFailure(value.error()));
    auto st = ReadConfig(*value, &c);
    if (!st) return Fail(DecodeFailure(st.error()));
  }
  if (!configfile::OnlyJSONSpace(text.substr(end))) {
    return Refuse("configuration must contain one JSON object");
  }

  if (c.Listen.empty()) c.Listen = kDefaultListen;
  c.Enrollment.StatePath.clear();
  TAVRIN_TRY(enrollment::Validate(c.Enrollment));

  std::string_view host;
  std::string_view port;
  if (!configfile::SplitHostPort(c.Listen, &host, &port)) return Refuse("invalid listen address");
  if (ipaddr::Classify(host, ipaddr::MappedForm::kAsIPv4) != ipaddr::Range::kLoopback ||
      !configfile::ValidPort(port)) {
    return Refuse("listen must use a loopback IP and port 1..65535");
  }

  Game& g = c.Game;
  if (!RE2::FullMatch(g.ID, kGameID)) {
    return Refuse(
        "invalid game ID or prefix",
        "game.id must be 1 to 64 of a-z, 0-9, \"_\" and \"-\", beginning with a-z or 0-9");
  }
  if (!RE2::FullMatch(g.Prefix, kPrefix)) {
    return Refuse("invalid game ID or prefix", "game.prefix must be 2 or 3 letters a-z");
  }
  if (g.TokenEnv.empty()) {
    return Refuse("game token environment is required", "game.tokenEnv is empty");
  }
  g.Token = Lookup(env, g.TokenEnv);
  if (!ValidCallerToken(g.Token)) {
    return Refuse("invalid game token",
                  configfile::VariableCause("game.tokenEnv", g.TokenEnv,
                                            configfile::TokenProblem(g.Token, 32)));
  }

  TAVRIN_TRY(ValidatePlatforms(g.Platforms, !g.WechatAppID.empty(), !g.TapTapAppID.empty()));

  if (!g.WechatAppID.empty()) {
    if (!RE2::FullMatch(g.WechatAppID, kWechatAppID)) {
      return Refuse("invalid WeChat app ID",
                    "game.wechatAppId must be \"wx\" and 8 to 64 letters or digits");
    }
    g.WechatSecret = Lookup(env, g.WechatSecretEnv);
    if (std::string why =
            SecretProblem("game.wechatSecretEnv", g.WechatSecretEnv, g.WechatSecret, g.Token,
                          "game.tokenEnv", g.WechatSecretEnv == g.TokenEnv, "", "");
        !why.empty()) {
      return Refuse("invalid independent WeChat secret", std::move(why));
    }
  } else if (!g.WechatSecretEnv.empty()) {
    return Refuse("WeChat secret without app ID",
                  "game.wechatSecretEnv is set, game.wechatAppId is empty");
  }

  if (!g.TapTapAppID.empty()) {
    if (!RE2::FullMatch(g.TapTapAppID, kTapTapAppID)) {
      return Refuse("invalid TapTap app ID",
                    "game.taptapAppId must be 1 to 128 of letters, digits, \"_\" and \"-\"");
    }
    g.TapTapSecret = Lookup(env, g.TapTapSecretEnv);
    const bool clash = g.TapTapSecretEnv == g.TokenEnv || g.TapTapSecretEnv == g.WechatSecretEnv;
    if (std::string why = SecretProblem(
            "game.taptapSecretEnv", g.TapTapSecretEnv, g.TapTapSecret, g.Token,
            g.TapTapSecretEnv == g.TokenEnv ? "game.tokenEnv" : "game.wechatSecretEnv", clash,
            "WeChat secret", g.WechatSecret);
        !why.empty()) {
      return Refuse("invalid independent TapTap secret", std::move(why));
    }
  } else if (!g.TapTapSecretEnv.empty()) {
    return Refuse("TapTap secret without app ID",
                  "game.taptapSecretEnv is set, game.taptapAppId is empty");
  }

  if (c.DatabasePath.empty() || c.DatabasePath.starts_with("file:") ||
      c.DatabasePath == ":memory:") {
    return Refuse("databasePath must be a local file path");
  }
  // SQLite would stop at an embedded NUL and open another file.
  if (c.DatabasePath.find('\0') != std::string::npos) return Refuse("invalid database path");
  const std::string config_dir = DirPath(path);
  std::string db = c.DatabasePath;
  if (!db.starts_with('/')) db = JoinPath(config_dir, db);
  auto absolute = configfile::AbsolutePath(db);
  if (!absolute) return Refuse("invalid database path");
  c.DatabasePath = std::move(*absolute);

  if (!c.Enrollment.URL.empty()) {
    c.Enrollment.StatePath = JoinPath(DirPath(c.DatabasePath), "tavrin-enrollment.json");
    if (!c.Enrollment.ProfilePath.starts_with('/')) {
      c.Enrollment.ProfilePath = JoinPath(config_dir, c.Enrollment.ProfilePath);
    }
  }

  if (c.SessionHours == 0) c.SessionHours = 24;
  if (c.SessionHours < 1 || c.SessionHours > 720) return Refuse("sessionHours must be 1..720");
  if (c.LoginPerMinute == 0) c.LoginPerMinute = 120;
  if (c.LoginPerMinute < 1 || c.LoginPerMinute > 10000) {
    return Refuse("loginPerMinute must be 1..10000");
  }

  SyncConfig& s = c.Sync;
  if (!s.RelayURL.empty()) {
    if (!transport::SafeURL(s.RelayURL, s.AllowPrivateHTTP)) return Refuse("invalid relay URL");
    s.Token = Lookup(env, s.TokenEnv);
    std::string problem = configfile::TokenProblem(s.Token, 32);
    if (problem.empty() && s.Token == g.Token) problem = "holds the game token";
    if (problem.empty() && s.Token == g.WechatSecret) problem = "holds the WeChat secret";
    if (problem.empty() && s.Token == g.TapTapSecret) problem = "holds the TapTap secret";
    if (!problem.empty()) {
      return Refuse("independent relay token is required",
                    configfile::VariableCause("sync.tokenEnv", s.TokenEnv, problem));
    }
  }

  const std::string others[] = {g.TapTapSecret};
  TAVRIN_TRY(common::Validate(c.Features, env, g.Token, g.WechatSecret, others));
  return c;
}

void WriteJSON(json::Writer& w, const Game& g) {
  w.BeginObject();
  w.Key("platforms").BeginObject();
  for (const auto& [platform, methods] : g.Platforms) {
    w.Key(platform).BeginArray();
    for (const std::string& m : methods) w.String(m);
    w.EndArray();
  }
  w.EndObject();
  w.Key("id").String(g.ID);
  w.Key("prefix").String(g.Prefix);
  w.Key("tokenEnv").String(g.TokenEnv);
  if (!g.TapTapAppID.empty()) w.Key("taptapAppId").String(g.TapTapAppID);
  if (!g.TapTapSecretEnv.empty()) w.Key("taptapSecretEnv").String(g.TapTapSecretEnv);
  w.Key("wechatAppId").String(g.WechatAppID);
  w.Key("wechatSecretEnv").String(g.WechatSecretEnv);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const SyncConfig& s) {
  w.BeginObject();
  w.Key("relayUrl").String(s.RelayURL);
  w.Key("tokenEnv").String(s.TokenEnv);
  w.Key("allowPrivateHttp").Bool(s.AllowPrivateHTTP);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const Config& c) {
  w.BeginObject();
  w.Key("listen").String(c.Listen);
  w.Key("databasePath").String(c.DatabasePath);
  w.Key("sessionHours").Int(c.SessionHours);
  w.Key("loginPerMinute").Int(c.LoginPerMinute);
  w.Key("game");
  WriteJSON(w, c.Game);
  w.Key("sync");
  WriteJSON(w, c.Sync);
  w.Key("features");
  common::WriteJSON(w, c.Features);
  w.Key("enrollment");
  enrollment::WriteConfig(w, c.Enrollment);
  w.EndObject();
}

std::string EncodeJSON(const Config& c) {
  json::Writer w;
  WriteJSON(w, c);
  auto out = std::move(w).Finish();
  // The record holds only text, integers and booleans, which always write.
  if (!out) std::abort();
  return std::move(*out);
}

}  // namespace tavrin::config
