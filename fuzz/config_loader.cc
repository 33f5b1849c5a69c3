// The configuration loader, on a file that lives only in memory.
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "fuzz/fuzz.h"
#include "internal/config/config.h"

int FuzzOne(const uint8_t* data, size_t size) {
  const int fd = memfd_create("config", MFD_CLOEXEC);
  FUZZ_CHECK(fd >= 0);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = write(fd, data + done, size - done);
    FUZZ_CHECK(n > 0);
    done += static_cast<size_t>(n);
  }
  // Every variable a configuration may name is set, so the checks past the
  // secrets are reached too.
  auto env = [](std::string_view name) -> std::string {
    if (name.find("KEY") != std::string_view::npos) {
      return "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
    }
    return "fuzz-token-0123456789abcdef0123456789";
  };
  (void)tavrin::config::Load("/proc/self/fd/" + std::to_string(fd), env);
  close(fd);
  return 0;
}
