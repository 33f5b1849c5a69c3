// The configuration loader, on a file that lives only in memory.
#include <string>
#include <string_view>

#include "fuzz/files.h"
#include "fuzz/fuzz.h"
#include "internal/config/config.h"

int FuzzOne(const uint8_t* data, size_t size) {
  const MemoryFile file(data, size);
  // Every variable a configuration may name is set, so the checks past the
  // secrets are reached too.
  auto env = [](std::string_view name) -> std::string {
    if (name.find("KEY") != std::string_view::npos) {
      return "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
    }
    return "fuzz-token-0123456789abcdef0123456789";
  };
  (void)tavrin::config::Load(file.path(), env);
  return 0;
}
