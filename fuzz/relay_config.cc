// The relay's configuration loader, on a file that lives only in memory.
// Each variable's value comes from its name, so inputs can make tokens
// short, spaced, or equal to a secret; "SHORT" names give their own text.
// What loads keeps every credential rule, and no error text holds a value
// read from the environment.
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/files.h"
#include "fuzz/fuzz.h"
#include "internal/relay/config.h"

int FuzzOne(const uint8_t* data, size_t size) {
  namespace relay = tavrin::relay;
  const MemoryFile file(data, size);
  std::vector<std::string> handed_out;
  auto env = [&handed_out](std::string_view name) -> std::string {
    if (name.empty()) return "";
    std::string value = name.starts_with("SHORT")
                            ? std::string(name)
                            : "value-of-" + std::string(name) + "-0123456789abcdef0123456789";
    handed_out.push_back(value);
    return value;
  };
  auto c = relay::Load(file.path(), env);
  if (!c) {
    const std::string text = c.error().message();
    for (const std::string& v : handed_out) {
      if (v.size() >= 16) FUZZ_CHECK(text.find(v) == std::string::npos);
    }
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
