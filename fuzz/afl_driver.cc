// The AFL++ side of an entry point, for builds with gcc's
// -fsanitize-coverage=trace-pc (AFL++'s gcc plugin does not load on this
// compiler): the trace-pc callback feeds AFL's edge map in its shared
// memory, and a classic fork server runs FuzzOne once per child on the
// input file named by the first argument (afl-fuzz's "@@") or on stdin.
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "fuzz/fuzz.h"
#include "internal/platform/thread/thread.h"

namespace {

constexpr size_t kMapSize = 1 << 16;
constexpr int kControlFd = 198;  // afl-fuzz's FORKSRV_FD; status is one above
uint8_t fallback_map[kMapSize];
uint8_t* area = fallback_map;

// Attaches the map before main, so coverage of static constructors counts.
__attribute__((constructor, no_sanitize_coverage)) void AttachMap() {
  // The name afl-fuzz looks for to see that a binary is instrumented.
  if (const char* id = std::getenv("__AFL_SHM_ID")) {
    void* p = shmat(std::atoi(id), nullptr, 0);
    if (p != reinterpret_cast<void*>(-1)) area = static_cast<uint8_t*>(p);
  }
}

// Returns in each child, to run one input; the parent never returns.
__attribute__((no_sanitize_coverage)) void ForkServer() {
  uint32_t word = 0;
  if (write(kControlFd + 1, &word, 4) != 4) return;  // not under afl-fuzz
  while (true) {
    if (read(kControlFd, &word, 4) != 4) std::_Exit(1);
    const pid_t child = fork();
    if (child < 0) std::_Exit(1);
    if (child == 0) {
      close(kControlFd);
      close(kControlFd + 1);
      return;
    }
    int status = 0;
    if (write(kControlFd + 1, &child, 4) != 4) std::_Exit(1);
    if (waitpid(child, &status, 0) < 0) std::_Exit(1);
    if (write(kControlFd + 1, &status, 4) != 4) std::_Exit(1);
  }
}

}  // namespace

// Edges as AFL counts them: the previous location shifted, xor the current.
extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_pc() {
  static thread_local uintptr_t prev = 0;
  const uintptr_t pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  const uintptr_t cur = (pc ^ (pc >> 16)) & (kMapSize - 1);
  ++area[cur ^ prev];
  prev = cur >> 1;
}

int main(int argc, char** argv) {
  ForkServer();
  std::string data;
  if (argc > 1) {
    std::ifstream in(argv[1], std::ios::binary);
    data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } else {
    data.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  }
  // The platform's stack, as in the programs.
  tavrin::thread::Thread([&] {
    FuzzOne(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  }).join();
  return 0;
}
