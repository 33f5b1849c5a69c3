// The relay's configuration loader, on a file that lives only in memory,
// with variables named by the input (fuzz/env.h). What loads keeps every
// credential rule, and no error text holds a value read from the
// environment.
#include <set>
#include <string>
#include <string_view>

#include "fuzz/env.h"
#include "fuzz/files.h"
#include "fuzz/fuzz.h"
#include "internal/relay/config.h"

int FuzzOne(const uint8_t* data, size_t size) {
  namespace relay = tavrin::relay;
  const MemoryFile file(data, size);
  NamedEnv names;
  auto env = [&names](std::string_view name) { return names(name); };
  auto c = relay::Load(file.path(), env);
  if (!c) {
    FUZZ_CHECK(!names.Leaks(c.error().message()));
    return 0;
  }
  FUZZ_CHECK(!c->Games.empty());
  FUZZ_CHECK(c->DatabasePath.starts_with('/'));
  FUZZ_CHECK(c->DatabasePath.find('\0') == std::string::npos);
  std::set<std::string> ids, tokens;
  for (const relay::Game& g : c->Games) {
    FUZZ_CHECK(ids.insert(g.ID).second);
    FUZZ_CHECK(tokens.insert(g.Token).second);
    FUZZ_CHECK(g.Token.size() >= 32);
    FUZZ_CHECK(g.Token.find_first_of(" \t\r\n") == std::string::npos);
    FUZZ_CHECK(!g.Secret.empty() && g.Secret != g.Token);
    FUZZ_CHECK(!g.MachineID.empty());
    for (unsigned char ch : g.MachineID) FUZZ_CHECK(ch >= 0x20 && ch != 0x7F);
    FUZZ_CHECK(g.ApplicationID > 0);
  }
  for (const relay::Game& g : c->Games) FUZZ_CHECK(!tokens.contains(g.Secret));
  return 0;
}
