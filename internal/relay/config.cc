/*
 * Loads the relay's configuration file and stops at the first fault it finds. Load reads the
 * capped file and decodes only its first JSON value, through ReadConfig, ReadGames and ReadGame,
 * with undeclared keys refused. It then checks the rest of the text, the listen address, the
 * platform URL, the database path and the games, in that fixed order. Every game's token and
 * secret are read from the environment before any game is checked, because GameProblem compares
 * each game with the others. Failures leave through Invalid or Refuse, which keep a fixed message
 * apart from the specific problem carried as its cause.
 */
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

// The size cap, 1 MiB: a file of exactly this many bytes still loads, one byte more is refused.
constexpr size_t kMaxConfigBytes = 1048576;
// Shortest relay token accepted, in bytes: 31 fails and 32 passes.
constexpr size_t kMinToken = 32;
// Any key not declared in a field table fails decoding, so a misspelled or pasted key never loads
// silently.
constexpr json::DecodeOptions kStrict{.disallow_unknown_fields = true};

// These three texts are the whole message of their failures; what exactly went wrong travels only
// as the cause.
constexpr std::string_view kListenRule = "relay must listen on explicit private or loopback IP";
constexpr std::string_view kURLRule =
    "platformUrl must be HTTPS without query, credentials or fragment";
constexpr std::string_view kCredentialsRule = "invalid or duplicate relay game credentials";

// The fixed failures carry the key behind them as their cause, for the
// program to log; their text and kind stay as they are.
std::unexpected<Error> Invalid(std::string cause) {
  // Both the kind and the message are ErrInvalid's own, so callers match on the kind while the
  // reason sits only in the cause.
  return Fail(Error::WithCause(events::ErrInvalid, std::string(events::ErrInvalid.text()),
                               Error(std::move(cause))));
}
std::unexpected<Error> Refuse(std::string_view message) {
  // A plain error whose message is the fixed rule, with no cause attached.
  return Fail(Error(std::string(message)));
}
std::unexpected<Error> Refuse(std::string_view message, std::string cause) {
  // Kind kUnknownError with the fixed rule as message; `cause` is the text GameProblem built,
  // naming keys and variables.
  return Fail(Error::WithCause(kUnknownError, std::string(message), Error(std::move(cause))));
}

// Builds a field reader that stores a JSON string into *field; each table points into the Game or
// Config being filled, which outlives the decode.
auto Text(std::string* field) {
  return [field](const json::Value& x) { return json::ReadString(x, field); };
}

// Token and Secret have no key here; they stay empty until Load reads the environment.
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

// A null games value gives an empty list rather than an error, which Load later refuses as empty;
// the first bad entry stops the loop with its error.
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

// games goes through ReadGames, which clears c->Games before filling it.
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

// Names an entry in the keys' own form, e.g. Entry(1) is "games[1]".
std::string Entry(size_t i) { return "games[" + std::to_string(i) + "]"; }

// What the game at `i` breaks, naming its keys and variables, never a
// value; empty when it passes. The id is named once it passes its rule.
std::string GameProblem(const std::vector<Game>& games, size_t i) {
  // One leading a-z or 0-9, then up to 63 more of a-z, 0-9, '_' or '-': 1 to 64 bytes in all.
  static const RE2 kGameID("[a-z0-9][a-z0-9_-]{0,63}");
  const Game& g = games[i];
  const std::string key = Entry(i);
  if (!RE2::FullMatch(g.ID, kGameID)) {
    return key + ".id must be 1 to 64 of a-z, 0-9, \"_\" and \"-\", beginning with a-z or 0-9";
  }
  // Every later message starts with the entry and its id, e.g. "games[1] (game game-b): ".
  const std::string game = key + " (game " + g.ID + "): ";
  auto token = [&](std::string_view problem) {
    return game + configfile::VariableCause(key + ".tokenEnv", g.TokenEnv, problem);
  };
  auto secret = [&](std::string_view problem) {
    return game + configfile::VariableCause(key + ".secretEnv", g.SecretEnv, problem);
  };
  if (g.MachineID.empty() || !HeaderSafe(g.MachineID)) {
    return game + key + ".machineId is empty or holds a control character";
  }
  // A short token is reported before any secret problem, with the text TokenProblem gives for it.
  if (g.Token.size() < kMinToken) return token(configfile::TokenProblem(g.Token, kMinToken));
  if (g.Secret.empty()) return secret("is unset or empty");
  if (g.Secret == g.Token) return secret("holds the relay token of " + key + ".tokenEnv");
  // TokenProblem returns an empty text when the token passes; any other text names the fault.
  if (std::string problem = configfile::TokenProblem(g.Token, kMinToken); !problem.empty()) {
    return token(problem);
  }
  if (g.ApplicationID <= 0) return game + key + ".applicationId must be greater than 0";
  if (g.Type != "self_game" && g.Type != "self_app" && g.Type != "wechat_game") {
    return game + key + ".applicationType must be \"self_game\", \"self_app\" or \"wechat_game\"";
  }
  // E.g. "self_game:7001"; the same application id under another type is a different pair and
  // allowed.
  const std::string pair = g.Type + ":" + std::to_string(g.ApplicationID);
  // Only earlier entries are compared, so each duplicate is reported once, on its later entry,
  // checking id, then token, then the pair.
  for (size_t j = 0; j < i; ++j) {
    const Game& e = games[j];
    if (e.ID == g.ID) return game + key + ".id repeats " + Entry(j) + "'s";
    if (e.Token == g.Token) return token("holds the relay token of " + Entry(j));
    if (e.Type + ":" + std::to_string(e.ApplicationID) == pair) {
      return game + key + ".applicationType and applicationId repeat " + Entry(j) + "'s";
    }
  }
  // A game service holding its relay token must not be able to sign another
  // game's platform commands.
  for (size_t j = 0; j < games.size(); ++j) {
    // Unlike the loop above, every other entry is compared, later ones too, since games[0]'s
    // secret may equal games[1]'s token.
    if (j != i && games[j].Token == g.Secret) return secret("holds the relay token of " + Entry(j));
  }
  // An empty text means the game passes.
  return {};
}

}  // namespace

Result<Config> Load(std::string_view path, const EnvReader& env) {
  TAVRIN_ASSIGN_OR_RETURN(const std::string data,
                          configfile::ReadCapped(std::string(path), kMaxConfigBytes));
  // Only a read longer than the cap fails here; a file of exactly 1048576 bytes goes on.
  if (data.size() > kMaxConfigBytes) return Invalid("the file is longer than 1048576 bytes");

  const std::string_view text = data;
  // Only the text up to the end of the first JSON value is decoded; the rest is checked after
  // decoding, so a decode error wins over trailing text.
  const size_t end = configfile::FirstValueEnd(text);
  Config c;
  {
    Result<json::Value> value = json::Parse(text.substr(0, end));
    // Parse errors and field errors get the same "decode configuration" prefix.
    if (!value)
      return Fail(Error::Wrap("decode configuration", configfile::DecodeFailure(value.error())));
    if (Status st = ReadConfig(*value, &c); !st) {
      return Fail(Error::Wrap("decode configuration", configfile::DecodeFailure(st.error())));
    }
  }
  if (!configfile::OnlyJSONSpace(text.substr(end))) {
    return Invalid("something other than white space follows the first JSON value");
  }

  std::string_view host;
  std::string_view port;
  if (!configfile::SplitHostPort(c.Listen, &host, &port)) {
    return Invalid("listen must be host:port or [host]:port");
  }
  // Refused with the fixed listen rule when Classify gives no range or kOther, or when the port is
  // not valid.
  const std::optional<ipaddr::Range> range = ipaddr::Classify(host, ipaddr::MappedForm::kAsIPv4);
  if (!range || *range == ipaddr::Range::kOther || !configfile::ValidPort(port)) {
    return Refuse(kListenRule);
  }

  // Plain http is refused here, even for a private host.
  if (!transport::SafeURL(c.PlatformURL, /*allow_private_http=*/false)) return Refuse(kURLRule);

  // SQLite would stop at an embedded NUL and open another file.
  if (c.DatabasePath.empty() || c.DatabasePath == ":memory:" ||
      c.DatabasePath.starts_with("file:") || c.DatabasePath.find('\0') != std::string::npos) {
    return Invalid("databasePath must be a local file path");
  }
  // A relative path resolves against the configuration file's directory, not the working
  // directory; an absolute path is kept exactly as written.
  if (!c.DatabasePath.starts_with('/')) {
    std::optional<std::string> absolute =
        configfile::AbsolutePath(configfile::JoinPath(configfile::DirPath(path), c.DatabasePath));
    if (!absolute) return Invalid("databasePath cannot be made absolute");
    c.DatabasePath = std::move(*absolute);
  }

  // Checked after the database path, so a file with a bad path and no games reports the path.
  if (c.Games.empty()) return Invalid("games is empty");
  // All tokens and secrets are filled before any game is checked, because GameProblem compares a
  // game with later games too.
  for (Game& g : c.Games) {
    g.Token = configfile::Lookup(env, g.TokenEnv);
    g.Secret = configfile::Lookup(env, g.SecretEnv);
  }
  // The first game with a problem ends Load; games after it are not checked.
  for (size_t i = 0; i < c.Games.size(); ++i) {
    if (std::string problem = GameProblem(c.Games, i); !problem.empty()) {
      return Refuse(kCredentialsRule, std::move(problem));
    }
  }
  return c;
}

}  // namespace tavrin::relay
