// The public service's central configuration loader: the input is the
// central file, in a scratch folder beside three fixed game files ("a.json",
// "b.json" with a relay token, "c.json" with a's prefix), with variables
// named by the input (fuzz/env.h). What loads has every count and limit in
// range and every current and previous token unique; no error text holds a
// value read from the environment.
#include <set>
#include <string>
#include <string_view>

#include "fuzz/env.h"
#include "fuzz/files.h"
#include "fuzz/fuzz.h"
#include "internal/config/central.h"

namespace {

constexpr std::string_view kGameA = R"({
  "databasePath": "data/a.db",
  "game": {"platforms": {"app": ["password"]}, "id": "game-a", "prefix": "ga", "tokenEnv": "A_TOKEN"}
})";
constexpr std::string_view kGameB = R"({
  "databasePath": "data/b.db",
  "game": {"platforms": {"app": ["password"]}, "id": "game-b", "prefix": "gb", "tokenEnv": "B_TOKEN"},
  "sync": {"relayUrl": "https://relay.example/", "tokenEnv": "B_RELAY"}
})";
constexpr std::string_view kGameC = R"({
  "databasePath": "data/c.db",
  "game": {"platforms": {"app": ["password"]}, "id": "game-c", "prefix": "ga", "tokenEnv": "C_TOKEN"}
})";

// The game files, written once per process: the loader only reads, and each
// input replaces the central file.
const ScratchDir& GameFiles() {
  static const ScratchDir dir;
  static const bool written =
      (dir.Write("a.json", kGameA), dir.Write("b.json", kGameB), dir.Write("c.json", kGameC), true);
  (void)written;
  return dir;
}

}  // namespace

int FuzzOne(const uint8_t* data, size_t size) {
  namespace config = tavrin::config;
  const std::string path = GameFiles().Write(
      "central.json", std::string_view(reinterpret_cast<const char*>(data), size));

  NamedEnv names;
  auto env = [&names](std::string_view name) { return names(name); };
  auto c = config::LoadCentral(path, env);
  if (!c) {
    FUZZ_CHECK(!names.Leaks(c.error().message()));
    return 0;
  }
  FUZZ_CHECK(!c->DatabaseURL.empty());
  FUZZ_CHECK(c->Games.size() >= 1 && c->Games.size() <= 20000);
  FUZZ_CHECK(c->TLSCertFile.empty() == c->TLSKeyFile.empty());
  FUZZ_CHECK(c->TLSCertFile.empty() || c->TLSCertFile.starts_with('/'));
  std::set<std::string> ids, prefixes, tokens;
  for (const config::CentralGame& g : c->Games) {
    FUZZ_CHECK(g.RequestsPerMinute >= 1 && g.RequestsPerMinute <= 1000000);
    FUZZ_CHECK(ids.insert(g.Config.Game.ID).second);
    FUZZ_CHECK(prefixes.insert(g.Config.Game.Prefix).second);
    FUZZ_CHECK(tokens.insert(g.Config.Game.Token).second);
    if (!g.PreviousTokenEnv.empty()) {
      FUZZ_CHECK(g.PreviousToken.size() >= 32);
      FUZZ_CHECK(tokens.insert(g.PreviousToken).second);
    }
  }
  return 0;
}
