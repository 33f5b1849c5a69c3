// Rebuilds the kept counts of a game's SQLite store after it was filled with
// SQL by hand, with the service's own recount, so a benchmark's store holds
// the counts the service would have written. Not a test.
//
// Usage: tavrin-bench-recount DATABASE GAME_ID
// DATABASE must exist and be bound to GAME_ID.

#include <cstdio>
#include <memory>
#include <string>

#include "internal/platform/context/context.h"
#include "internal/platform/sql/sql.h"
#include "internal/storage/sqlite_store.h"

namespace tavrin {
namespace {

int Run(const std::string& path, const std::string& game) {
  const Context ctx = Context::Background();
  auto db = storage::Open(ctx, path, game, {.create = false});
  if (!db) {
    std::fprintf(stderr, "bench: open %s: %s\n", path.c_str(), db.error().message().c_str());
    return 1;
  }
  Status st = [&]() -> Status {
    TAVRIN_ASSIGN_OR_RETURN(std::unique_ptr<sql::Tx> tx, (*db)->Begin(ctx, {.immediate = true}));
    TAVRIN_TRY(storage::RecountKept(ctx, *tx));
    return tx->Commit();
  }();
  (*db)->Close();
  if (!st) {
    std::fprintf(stderr, "bench: recount: %s\n", st.error().message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace tavrin

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s DATABASE GAME_ID\n", argv[0]);
    return 2;
  }
  return tavrin::Run(argv[1], argv[2]);
}
