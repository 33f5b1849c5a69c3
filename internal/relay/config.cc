#include "internal/relay/config.h"

#include <re2/re2.h>

#include <optional>
#include <string>
#include <utility>

#include "internal/events/events.h"
#include "internal/platform/configfile/configfile.h"
#include "internal/platform/ipaddr/ipaddr.h"
#include "internal/platform/json/json.h"
#include "internal/transport/transport.h"

namespace tavrin::relay {
namespace {

constexpr size_t kMaxConfigBytes = 1048576;
constexpr size_t kMinToken = 32;
constexpr json::DecodeOptions kStrict{.disallow_unknown_fields = true};

constexpr std::string_view kListenRule = "relay must listen on explicit private or loopback IP";
constexpr std::string_view kURLRule =
    "platformUrl must be HTTPS without query, credentials or fragment";
constexpr std::string_view kCredentialsRule = "invalid or duplicate relay game credentials";

std::unexpected<Error> Invalid() { return Fail(events::ErrInvalid); }
std::unexpected<Error> Refuse(std::string_view message) {
  return Fail(Error(std::string(message)));
}

auto Text(std::string* field) {
  return [field](const json::Value& x) { return json::ReadString(x, field); };
}

Status ReadGame(const json::Value& v, Game* g) {
  const json::Field fields[] = {
      {"id", Text(&g->ID)},
      {"tokenEnv", Text(&g->TokenEnv)},
      {"machineId", Text(&g->MachineID)},
      {"secretEnv", Text(&g->SecretEnv)},
      {"applicationType", Text(&g->Type)},
      {"applicationId",
       [g](const json::Value& x) { return json::ReadInt64(x, &g->ApplicationID); }},
  };
  return json::DecodeObject(v, fields, kStrict);
}

Status ReadGames(const json::Value& v, std::vector<Game>* out) {
  out->clear();
  if (v.is_null()) return OkStatus();
  if (!v.is_array()) return Fail(Error(json::kTypeError, "expected an array"));
  for (const json::Value& item : v.array()) {
    Game g;
    TAVRIN_TRY(ReadGame(item, &g));
    out->push_back(std::move(g));
  }
  return OkStatus();
}

Status ReadConfig(const json::Value& v, Config* c) {
  const json::Field fields[] = {
      {"listen", Text(&c->Listen)},
      {"databasePath", Text(&c->DatabasePath)},
      {"platformUrl", Text(&c->PlatformURL)},
      {"games", [c](const json::Value& x) { return ReadGames(x, &c->Games); }},
  };
  return json::DecodeObject(v, fields, kStrict);
}

// No byte below 0x20 nor 0x7F: the value travels in a signed request header.
bool HeaderSafe(std::string_view s) {
  for (unsigned char ch : s) {
    if (ch < 0x20 || ch == 0x7F) return false;
  }
  return true;
}

bool ValidGame(const std::vector<Game>& games, size_t i) {
  static const RE2 kGameID("[a-z0-9][a-z0-9_-]{0,63}");
  const Game& g = games[i];
  if (!RE2::FullMatch(g.ID, kGameID)) return false;
  if (g.MachineID.empty() || !HeaderSafe(g.MachineID)) return false;
  if (g.Token.size() < kMinToken || g.Secret.empty() || g.Secret == g.Token) return false;
  if (g.Token.find_first_of(std::string_view(" \r\n\t")) != std::string::npos) return false;
  if (g.ApplicationID <= 0) return false;
  if (g.Type != "self_game" && g.Type != "self_app" && g.Type != "wechat_game") return false;
  const std::string pair = g.Type + ":" + std::to_string(g.ApplicationID);
  for (size_t j = 0; j < i; ++j) {
    const Game& e = games[j];
    if (e.ID == g.ID || e.Token == g.Token) return false;
    if (e.Type + ":" + std::to_string(e.ApplicationID) == pair) return false;
  }
  // A game service holding its relay token must not be able to sign another
  // game's platform commands.
  for (size_t j = 0; j < games.size(); ++j) {
    if (j != i && games[j].Token == g.Secret) return false;
  }
  return true;
}

}  // namespace

Result<Config> Load(std::string_view path, const EnvReader& env) {
  TAVRIN_ASSIGN_OR_RETURN(const std::string data,
                          configfile::ReadCapped(std::string(path), kMaxConfigBytes));
  if (data.size() > kMaxConfigBytes) return Invalid();

  const std::string_view text = data;
  const size_t end = configfile::FirstValueEnd(text);
  Config c;
  {
    Result<json::Value> value = json::Parse(text.substr(0, end));
    if (!value)
      return Fail(Error::Wrap("decode configuration", configfile::DecodeFailure(value.error())));
    if (Status st = ReadConfig(*value, &c); !st) {
      return Fail(Error::Wrap("decode configuration", configfile::DecodeFailure(st.error())));
    }
  }
  if (!configfile::OnlyJSONSpace(text.substr(end))) return Invalid();

  std::string_view host;
  std::string_view port;
  if (!configfile::SplitHostPort(c.Listen, &host, &port)) return Invalid();
  const std::optional<ipaddr::Range> range = ipaddr::Classify(host, ipaddr::MappedForm::kAsIPv4);
  if (!range || *range == ipaddr::Range::kOther || !configfile::ValidPort(port)) {
    return Refuse(kListenRule);
  }

  if (!transport::SafeURL(c.PlatformURL, /*allow_private_http=*/false)) return Refuse(kURLRule);

  // SQLite would stop at an embedded NUL and open another file.
  if (c.DatabasePath.empty() || c.DatabasePath == ":memory:" ||
      c.DatabasePath.starts_with("file:") || c.DatabasePath.find('\0') != std::string::npos) {
    return Invalid();
  }
  if (!c.DatabasePath.starts_with('/')) {
    std::optional<std::string> absolute =
        configfile::AbsolutePath(configfile::JoinPath(configfile::DirPath(path), c.DatabasePath));
    if (!absolute) return Invalid();
    c.DatabasePath = std::move(*absolute);
  }

  if (c.Games.empty()) return Invalid();
  for (Game& g : c.Games) {
    g.Token = configfile::Lookup(env, g.TokenEnv);
    g.Secret = configfile::Lookup(env, g.SecretEnv);
  }
  for (size_t i = 0; i < c.Games.size(); ++i) {
    if (!ValidGame(c.Games, i)) return Refuse(kCredentialsRule);
  }
  return c;
}

}  // namespace tavrin::relay
