// The AFL++ side of an entry point, for builds with gcc's
// -fsanitize-coverage=trace-pc (AFL++'s gcc plugin does not load on this
// compiler): the trace-pc callback feeds AFL's edge map in its shared
// memory, and a fork server hands each child to one long-lived thread of the
// platform's stack, which runs many inputs in a row (AFL++'s persistent
// mode): it stops itself after each input and afl-fuzz continues it with the
// next. An input comes from afl-fuzz's shared memory when it offers it, else
// from the file named by the first argument ("@@") or stdin. A fork per input
// costs tens of milliseconds under the sanitizers; an input costs
// microseconds. TAVRIN_FUZZ_WARMUP names seeds (a file or a folder) that
// each child runs first, outside any input's map.
#include <fcntl.h>
#include <signal.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "fuzz/files.h"
#include "fuzz/fuzz.h"
#include "internal/platform/thread/thread.h"

namespace {

constexpr size_t kMapSize = 1 << 16;
constexpr int kControlFd = 198;  // afl-fuzz's FORKSRV_FD; status is one above
// Inputs per child: enough to make the fork's cost vanish, few enough that a
// slow leak in a target cannot take the child down.
constexpr int kInputsPerChild = 20000;

// The fork server's hello and afl-fuzz's answer, as AFL++ encodes options.
// Without the map's size afl-fuzz assumes 8 MiB, and clearing and scanning
// that costs more than running most inputs.
constexpr uint32_t kOptEnabled = 0x80000001;
constexpr uint32_t kOptMapSize = 0x40000000 | ((kMapSize - 1) << 1);
constexpr uint32_t kOptSharedInput = 0x01000000;

// afl-fuzz looks for this in the binary to run it in persistent mode.
__attribute__((used)) const char kPersistentSignature[] = "##SIG_AFL_PERSISTENT##";

// Edges land in afl-fuzz's map only while an input runs; before and after,
// in the fallback map, so a child's start and exit and the edges of a
// target's threads between inputs belong to no input. Read and written
// atomically: a target's own threads call the callback too.
uint8_t fallback_map[kMapSize];
uint8_t* shared_map = fallback_map;
uint8_t* area = fallback_map;
// A new generation at every input makes each thread start its edges afresh,
// threads a target keeps between inputs included. Atomic builtins, not
// std::atomic, whose out-of-line helpers would call the callback again.
uint32_t generation = 0;

struct SharedInput {
  const uint32_t* size = nullptr;
  const uint8_t* data = nullptr;
};

// Attaches afl-fuzz's map; edges reach it only inside RunOne.
__attribute__((constructor, no_sanitize_coverage)) void AttachMap() {
  // The name afl-fuzz looks for to see that a binary is instrumented.
  if (const char* id = std::getenv("__AFL_SHM_ID")) {
    void* p = shmat(std::atoi(id), nullptr, 0);
    if (p != reinterpret_cast<void*>(-1)) shared_map = static_cast<uint8_t*>(p);
  }
}

// Offers to take inputs from shared memory when afl-fuzz made some; returns
// whether afl-fuzz is there at all.
__attribute__((no_sanitize_coverage)) bool Hello(SharedInput* shared) {
  const char* id = std::getenv("__AFL_SHM_FUZZ_ID");
  const uint32_t hello = kOptEnabled | kOptMapSize | (id != nullptr ? kOptSharedInput : 0);
  if (write(kControlFd + 1, &hello, 4) != 4) return false;
  if (id == nullptr) return true;
  uint32_t answer = 0;
  if (read(kControlFd, &answer, 4) != 4) std::_Exit(1);
  if ((answer & (kOptEnabled | kOptSharedInput)) != (kOptEnabled | kOptSharedInput)) return true;
  void* p = shmat(std::atoi(id), nullptr, SHM_RDONLY);
  if (p == reinterpret_cast<void*>(-1)) std::_Exit(1);
  shared->size = static_cast<const uint32_t*>(p);
  shared->data = static_cast<const uint8_t*>(p) + sizeof(uint32_t);
  return true;
}

// A child that crashed or was killed ran no destructors.
void RemoveScratch(pid_t child) {
  namespace fs = std::filesystem;
  const std::string prefix = ScratchPrefix(child);
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(ScratchBase(), ec)) {
    if (e.path().filename().string().starts_with(prefix)) fs::remove_all(e.path(), ec);
  }
}

// Returns in each child; the parent never returns. A child that stopped
// itself after an input is continued for the next one, unless afl-fuzz
// killed it for running too long.
__attribute__((no_sanitize_coverage)) void ForkServer(bool persistent) {
  pid_t child = -1;
  bool stopped = false;
  int status = 0;
  while (true) {
    uint32_t killed = 0;
    if (read(kControlFd, &killed, 4) != 4) std::_Exit(1);
    if (stopped && killed != 0) {
      stopped = false;
      if (waitpid(child, &status, 0) < 0) std::_Exit(1);
      RemoveScratch(child);
    }
    if (stopped) {
      stopped = false;
      kill(child, SIGCONT);
    } else {
      child = fork();
      if (child < 0) std::_Exit(1);
      if (child == 0) {
        close(kControlFd);
        close(kControlFd + 1);
        return;
      }
    }
    if (write(kControlFd + 1, &child, 4) != 4) std::_Exit(1);
    if (waitpid(child, &status, persistent ? WUNTRACED : 0) < 0) std::_Exit(1);
    stopped = WIFSTOPPED(status);
    if (write(kControlFd + 1, &status, 4) != 4) std::_Exit(1);
    if (!stopped) RemoveScratch(child);
  }
}

std::string ReadAll(int fd) {
  std::string data;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
  return data;
}

std::string ReadInput(const char* path) {
  if (path == nullptr) {
    lseek(0, 0, SEEK_SET);  // afl-fuzz rewrites the same file for each input
    return ReadAll(0);
  }
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string data = ReadAll(fd);
  close(fd);
  return data;
}

// Each input gets a buffer of exactly its size, so a read one byte past the
// end is caught. Only FuzzOne's edges go into `map`.
__attribute__((no_sanitize_coverage)) void RunOne(const uint8_t* data, size_t size, uint8_t* map) {
  const std::unique_ptr<uint8_t[]> copy(new uint8_t[size]);
  if (size > 0) std::memcpy(copy.get(), data, size);
  std::memset(map, 0, kMapSize);
  __atomic_fetch_add(&generation, 1, __ATOMIC_RELAXED);
  __atomic_store_n(&area, map, __ATOMIC_RELAXED);
  FuzzOne(copy.get(), size);
  __atomic_store_n(&area, static_cast<uint8_t*>(fallback_map), __ATOMIC_RELAXED);
}

// Runs the seeds named by TAVRIN_FUZZ_WARMUP, or an empty input without it.
// What a target makes once (a server, a store, static patterns) is made
// here, so the first input's edges are those its own bytes reach; an empty
// input alone misses what only a well-formed one sets up.
void WarmUp() {
  namespace fs = std::filesystem;
  std::vector<fs::path> seeds;
  if (const char* named = std::getenv("TAVRIN_FUZZ_WARMUP")) {
    std::error_code ec;
    if (fs::is_directory(named, ec)) {
      for (const auto& e : fs::directory_iterator(named, ec)) {
        if (e.is_regular_file(ec)) seeds.push_back(e.path());
      }
    } else {
      seeds.emplace_back(named);
    }
  }
  std::sort(seeds.begin(), seeds.end());  // every child the same way
  RunOne(nullptr, 0, fallback_map);
  for (const fs::path& seed : seeds) {
    const std::string data = ReadInput(seed.c_str());
    RunOne(reinterpret_cast<const uint8_t*>(data.data()), data.size(), fallback_map);
  }
}

}  // namespace

// Edges as AFL counts them: the previous location shifted, xor the current.
// Called on every edge, so nothing in it may be instrumented.
extern "C" __attribute__((no_sanitize_coverage, no_sanitize_address, no_sanitize_undefined)) void
__sanitizer_cov_trace_pc() {
  static thread_local uintptr_t prev = 0;
  static thread_local uint32_t seen = 0;
  const uint32_t now = __atomic_load_n(&generation, __ATOMIC_RELAXED);
  if (seen != now) {
    seen = now;
    prev = 0;
  }
  const uintptr_t pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  const uintptr_t cur = (pc ^ (pc >> 16)) & (kMapSize - 1);
  ++__atomic_load_n(&area, __ATOMIC_RELAXED)[cur ^ prev];
  prev = cur >> 1;
}

int main(int argc, char** argv) {
  SharedInput shared;
  const bool under_afl = Hello(&shared);
  // Set by afl-fuzz when it found the signature; other AFL++ tools (tmin,
  // showmap) expect one input per child.
  const bool persistent = under_afl && std::getenv("__AFL_PERSISTENT") != nullptr;
  if (under_afl) ForkServer(persistent);
  const char* path = argc > 1 ? argv[1] : nullptr;
  const int inputs = persistent ? kInputsPerChild : 1;
  tavrin::thread::Thread([&] {
    WarmUp();
    for (int i = 0; i < inputs; ++i) {
      // afl-fuzz writes the next input while the child is stopped.
      if (i > 0) raise(SIGSTOP);
      if (shared.size != nullptr) {
        RunOne(shared.data, *shared.size, shared_map);
      } else {
        const std::string data = ReadInput(path);
        RunOne(reinterpret_cast<const uint8_t*>(data.data()), data.size(), shared_map);
      }
    }
  }).join();
  return 0;
}
