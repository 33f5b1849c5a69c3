// events_load_child PATH opens the SQLite store at PATH (game "g") and runs
// four writers of events::testing::WriteLoad on it until it is killed; a
// failure's text goes to standard error with exit status 1.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/events/load_test_support.h"
#include "internal/platform/context/context.h"
#include "internal/platform/thread/thread.h"
#include "internal/storage/sqlite_store.h"

int main(int argc, char** argv) {
  using namespace tavrin;
  if (argc != 2) {
    std::fputs("usage: events_load_child PATH\n", stderr);
    return 2;
  }
  const Context ctx;
  auto db = storage::Open(Context().WithTimeout(std::chrono::seconds(60)), argv[1], "g");
  if (!db) {
    std::fprintf(stderr, "%s\n", db.error().message().c_str());
    return 1;
  }
  std::vector<thread::Thread> writers;
  for (int i = 0; i < 4; ++i) {
    writers.emplace_back([&db, &ctx, i] {
      // Each run its own ids: a run after a killed one stores new events.
      const std::string prefix = std::to_string(::getpid()) + "-w" + std::to_string(i);
      Status st = events::testing::WriteLoad(ctx, **db, "g", prefix, -1);
      std::fprintf(stderr, "%s\n", st ? "ended" : st.error().message().c_str());
      std::_Exit(1);
    });
  }
  for (thread::Thread& t : writers) t.join();
  return 1;
}
