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
  if (!RE2::FullMatch(g.ID, kGameID) || !RE2::FullMatch(g.Prefix, kPrefix)) {
    return Refuse("invalid game ID or prefix");
  }
  if (g.TokenEnv.empty()) return Refuse("game token environment is required");
  g.Token = Lookup(env, g.TokenEnv);
  if (!ValidCallerToken(g.Token)) return Refuse("invalid game token");

  TAVRIN_TRY(ValidatePlatforms(g.Platforms, !g.WechatAppID.empty(), !g.TapTapAppID.empty()));

  if (!g.WechatAppID.empty()) {
    if (!RE2::FullMatch(g.WechatAppID, kWechatAppID)) return Refuse("invalid WeChat app ID");
    g.WechatSecret = Lookup(env, g.WechatSecretEnv);
    if (g.WechatSecretEnv.empty() || g.WechatSecretEnv == g.TokenEnv || g.WechatSecret.empty() ||
        text::HasEdgeSpace(g.WechatSecret) || g.WechatSecret == g.Token) {
      return Refuse("invalid independent WeChat secret");
    }
  } else if (!g.WechatSecretEnv.empty()) {
    return Refuse("WeChat secret without app ID");
  }

  if (!g.TapTapAppID.empty()) {
    if (!RE2::FullMatch(g.TapTapAppID, kTapTapAppID)) return Refuse("invalid TapTap app ID");
    g.TapTapSecret = Lookup(env, g.TapTapSecretEnv);
    if (g.TapTapSecretEnv.empty() || g.TapTapSecretEnv == g.TokenEnv ||
        g.TapTapSecretEnv == g.WechatSecretEnv || g.TapTapSecret.empty() ||
        text::HasEdgeSpace(g.TapTapSecret) || g.TapTapSecret == g.Token ||
        g.TapTapSecret == g.WechatSecret) {
      return Refuse("invalid independent TapTap secret");
    }
  } else if (!g.TapTapSecretEnv.empty()) {
    return Refuse("TapTap secret without app ID");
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
    if (!ValidCallerToken(s.Token) || s.Token == g.Token || s.Token == g.WechatSecret ||
        s.Token == g.TapTapSecret) {
      return Refuse("independent relay token is required");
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
