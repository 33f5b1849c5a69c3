/*
 * Loads the central configuration: one strict JSON object naming the listener, TLS files, the
 * database URL variable and a list of games. Each game's own file is then loaded through Load.
 * Each step can stop the load with Refuse, which keeps a fixed message and puts the file and key
 * in its cause. The order is parse, then listener and TLS rules, then path resolution, then the
 * database URL, then the games in array order. Taken carries what earlier games hold, so each game
 * is checked against those before it for duplicate ids, prefixes, app ids and tokens.
 */
#include "internal/config/central.h"

#include <string>
#include <unordered_set>
#include <utility>

#include "internal/platform/configfile/configfile.h"
#include "internal/platform/ipaddr/ipaddr.h"
#include "internal/platform/json/json.h"

namespace tavrin::config {
namespace {

// 16 MiB (16 × 1024 × 1024 bytes).
constexpr size_t kMaxCentralBytes = 16777216;
constexpr size_t kMaxGames = 20000;
// Used when a game's requestsPerMinute is 0, before the 1..1000000 range check.
constexpr int64_t kDefaultRequestsPerMinute = 6000;
constexpr int64_t kMaxRequestsPerMinute = 1000000;
// Any key missing from a field table fails the decode.
constexpr json::DecodeOptions kStrict{.disallow_unknown_fields = true};

std::unexpected<Error> Refuse(std::string message) { return Fail(Error(std::move(message))); }

// The fixed message, with the file and key behind it as its cause, for the
// program to log: the message itself must stay as it is.
std::unexpected<Error> Refuse(std::string message, std::string cause) {
  return Fail(Error::WithCause(kUnknownError, std::move(message), Error(std::move(cause))));
}

// null leaves the value unset rather than false, so "not given" stays distinct from an explicit
// false.
Status ReadOptionalBool(const json::Value& v, std::optional<bool>* out) {
  if (v.is_null()) {
    out->reset();
    return OkStatus();
  }
  bool b = false;
  TAVRIN_TRY(json::ReadBool(v, &b));
  *out = b;
  return OkStatus();
}

Status ReadCentralGame(const json::Value& v, CentralGame* g) {
  const json::Field fields[] = {
      {"configFile", [g](const json::Value& x) { return json::ReadString(x, &g->ConfigFile); }},
      {"enabled", [g](const json::Value& x) { return ReadOptionalBool(x, &g->Enabled); }},
      {"previousTokenEnv",
       [g](const json::Value& x) { return json::ReadString(x, &g->PreviousTokenEnv); }},
      {"requestsPerMinute",
       [g](const json::Value& x) { return json::ReadInt64(x, &g->RequestsPerMinute); }},
  };
  return json::DecodeObject(v, fields, kStrict);
}

// null yields an empty list, which LoadCentral later refuses because at least one game is
// required.
Status ReadGames(const json::Value& v, std::vector<CentralGame>* games) {
  if (v.is_null()) {
    games->clear();
    return OkStatus();
  }
  if (!v.is_array()) return Fail(Error(json::kTypeError, "expected an array"));
  games->clear();
  games->resize(v.array().size());
  for (size_t i = 0; i < games->size(); ++i) {
    TAVRIN_TRY(ReadCentralGame(v.array()[i], &(*games)[i]));
  }
  return OkStatus();
}

Status ReadCentral(const json::Value& v, Central* c) {
  const json::Field fields[] = {
      {"listen", [c](const json::Value& x) { return json::ReadString(x, &c->Listen); }},
      {"databaseUrlEnv",
       [c](const json::Value& x) { return json::ReadString(x, &c->DatabaseURLEnv); }},
      {"tlsCertFile", [c](const json::Value& x) { return json::ReadString(x, &c->TLSCertFile); }},
      {"tlsKeyFile", [c](const json::Value& x) { return json::ReadString(x, &c->TLSKeyFile); }},
      {"allowPrivateHttp",
       [c](const json::Value& x) { return json::ReadBool(x, &c->AllowPrivateHTTP); }},
      {"games", [c](const json::Value& x) { return ReadGames(x, &c->Games); }},
  };
  return json::DecodeObject(v, fields, kStrict);
}

// What earlier games hold; app ids are compared only with their own kind,
// tokens and previous tokens together.
struct Taken {
  std::unordered_set<std::string> ids;
  std::unordered_set<std::string> prefixes;
  std::unordered_set<std::string> wechat_apps;
  std::unordered_set<std::string> taptap_apps;
  std::unordered_set<std::string> tokens;

  // The key of `g` that an earlier game holds already; empty when none.
  std::string_view Held(const Game& g) const {
    if (ids.contains(g.ID)) return "game.id";
    if (prefixes.contains(g.Prefix)) return "game.prefix";
    if (!g.WechatAppID.empty() && wechat_apps.contains(g.WechatAppID)) return "game.wechatAppId";
    if (!g.TapTapAppID.empty() && taptap_apps.contains(g.TapTapAppID)) return "game.taptapAppId";
    if (tokens.contains(g.Token)) return "the token of game.tokenEnv";
    return {};
  }
  void Record(const Game& g) {
    ids.insert(g.ID);
    prefixes.insert(g.Prefix);
    if (!g.WechatAppID.empty()) wechat_apps.insert(g.WechatAppID);
    if (!g.TapTapAppID.empty()) taptap_apps.insert(g.TapTapAppID);
    tokens.insert(g.Token);
  }
};

}  // namespace

Result<Central> LoadCentral(std::string_view path, const EnvReader& getenv) {
  auto data = configfile::ReadCapped(std::string(path), kMaxCentralBytes);
  if (!data) return Fail(std::move(data).error());
  // Only the capped bytes count: an object the cap cuts is a decode failure.
  const std::string_view text = std::string_view(*data).substr(0, kMaxCentralBytes);

  // Only the first JSON value is parsed; the check further down requires everything after it to be
  // JSON whitespace.
  const size_t end = configfile::FirstValueEnd(text);
  Central c;
  {
    auto value = json::Parse(text.substr(0, end));
    // A parse failure goes through the same path as a read failure, so both report the same fixed
    // message with the decode detail as cause.
    Status read = value ? ReadCentral(*value, &c) : Status(Fail(value.error()));
    if (!read) {
      return Refuse("invalid central configuration",
                    std::string(path) + ": " + configfile::DecodeFailure(read.error()).message());
    }
  }
  if (!configfile::OnlyJSONSpace(text.substr(end))) {
    return Refuse("one central configuration object required");
  }

  std::string_view host;
  std::string_view port;
  // The mapped IPv6 form of an IPv4 address is no loopback or private
  // literal here, unlike the single-game rule.
  std::optional<ipaddr::Range> range;
  // If the listen text does not split into host and port, range stays empty and the check below
  // refuses it.
  if (configfile::SplitHostPort(c.Listen, &host, &port)) {
    range = ipaddr::Classify(host, ipaddr::MappedForm::kAsIPv6);
  }
  if ((range != ipaddr::Range::kLoopback && range != ipaddr::Range::kPrivate) ||
      !configfile::ValidPort(port)) {
    return Refuse("central listen requires an explicit private or loopback IP");
  }
  // TLS needs both files or neither. Plain HTTP is allowed on loopback, and on a private address
  // only with allowPrivateHttp.
  const bool tls = !c.TLSCertFile.empty();
  if (tls != !c.TLSKeyFile.empty()) return Refuse("both TLS certificate and key are required");
  if (!tls && range != ipaddr::Range::kLoopback && !c.AllowPrivateHTTP) {
    return Refuse("private listener requires TLS or explicit allowPrivateHttp");
  }

  const std::string dir = configfile::DirPath(path);
  // Relative paths are resolved against the central file's directory; absolute and empty paths are
  // left as they are.
  auto resolve = [&dir](std::string& file) {
    if (!file.empty() && !file.starts_with('/')) file = configfile::JoinPath(dir, file);
  };
  resolve(c.TLSCertFile);
  resolve(c.TLSKeyFile);

  c.DatabaseURL = configfile::Lookup(getenv, c.DatabaseURLEnv);
  if (c.DatabaseURL.empty()) {
    return Refuse(
        "central database URL environment is required",
        std::string(path) + ": " +
            configfile::VariableCause("databaseUrlEnv", c.DatabaseURLEnv, "is unset or empty"));
  }

  if (c.Games.empty() || c.Games.size() > kMaxGames) {
    return Refuse("central games count must be 1..20000");
  }

  Taken taken;
  for (size_t i = 0; i < c.Games.size(); ++i) {
    CentralGame& entry = c.Games[i];
    std::string file = entry.ConfigFile;
    // A game's config path is likewise relative to the central file's directory, but it is always
    // resolved, even when empty.
    if (!file.starts_with('/')) file = configfile::JoinPath(dir, file);
    const std::string key = "games[" + std::to_string(i) + "]";
    auto loaded = Load(file, getenv);
    if (!loaded) {
      return Refuse("invalid game configuration at index " + std::to_string(i),
                    file + ": " + Explained(loaded.error()));
    }
    entry.Config = std::move(*loaded);

    const Game& g = entry.Config.Game;
    // Held is checked before Record, so a game is compared only with earlier games, never with
    // itself.
    if (std::string_view held = taken.Held(g); !held.empty()) {
      return Refuse("duplicate game identity, prefix, WeChat app or credential",
                    file + ": " + std::string(held) + " is an earlier game's");
    }
    taken.Record(g);

    if (!entry.PreviousTokenEnv.empty()) {
      entry.PreviousToken = getenv(entry.PreviousTokenEnv);
      const std::string& prev = entry.PreviousToken;
      std::string problem = configfile::TokenProblem(prev, 32);
      // The tokens set by now includes this game's own token, so a previous token equal to the
      // current one is refused.
      if (problem.empty() && taken.tokens.contains(prev)) {
        problem = "holds a token or previous token configured already";
      }
      if (problem.empty() && (prev == g.WechatSecret || prev == g.TapTapSecret)) {
        problem = "holds the game's WeChat or TapTap secret";
      }
      if (problem.empty() && prev == entry.Config.Sync.Token)
        problem = "holds the game's relay token";
      if (!problem.empty()) {
        return Refuse("invalid previous credential",
                      std::string(path) + ": " +
                          configfile::VariableCause(key + ".previousTokenEnv",
                                                    entry.PreviousTokenEnv, problem));
      }
      // Recorded, so a later game's token or previous token cannot reuse it.
      taken.tokens.insert(prev);
    }

    // 0 becomes 6000; any negative value and anything above 1000000 is refused.
    if (entry.RequestsPerMinute == 0) entry.RequestsPerMinute = kDefaultRequestsPerMinute;
    if (entry.RequestsPerMinute < 1 || entry.RequestsPerMinute > kMaxRequestsPerMinute) {
      return Refuse(
          "invalid game request limit",
          std::string(path) + ": " + key + ".requestsPerMinute must be 1..1000000 (0 means 6000)");
    }
  }
  return c;
}

}  // namespace tavrin::config
