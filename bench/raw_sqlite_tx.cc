// The write baseline of the benchmark: commits one-row SQLite transactions,
// one after another on one connection, with the durability settings the
// service's store uses (WAL, synchronous=FULL), and prints the rate. The
// service also writes through a single connection, so this is the ceiling its
// write routes can approach.
//
// Usage: tavrin-bench-raw-sqlite -db PATH -count N [-seconds S]
// Stops after N transactions or S seconds (default 60), whichever comes first.
// Prints one line: "transactions=N seconds=S per_second=R".

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

namespace {

[[noreturn]] void Die(sqlite3* db, std::string_view what) {
  std::fprintf(stderr, "tavrin-bench-raw-sqlite: %.*s: %s\n", static_cast<int>(what.size()),
               what.data(), db ? sqlite3_errmsg(db) : "no database");
  std::exit(1);
}

[[noreturn]] void Usage() {
  std::fprintf(stderr, "usage: tavrin-bench-raw-sqlite -db PATH -count N [-seconds S]\n");
  std::exit(2);
}

void Exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) Die(db, sql);
}

sqlite3_stmt* Prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
    Die(db, sql);
  }
  return stmt;
}

void Step(sqlite3* db, sqlite3_stmt* stmt) {
  if (sqlite3_step(stmt) != SQLITE_DONE) Die(db, sqlite3_sql(stmt));
  sqlite3_reset(stmt);
}

int64_t ParseCount(const char* text) {
  char* end = nullptr;
  long long value = std::strtoll(text, &end, 10);
  if (end == text || *end != '\0' || value < 1) Usage();
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  std::string path;
  int64_t count = 0;
  int64_t max_seconds = 60;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view name = argv[i];
    if (name == "-db" || name == "--db") {
      path = argv[i + 1];
    } else if (name == "-count" || name == "--count") {
      count = ParseCount(argv[i + 1]);
    } else if (name == "-seconds" || name == "--seconds") {
      max_seconds = ParseCount(argv[i + 1]);
    } else {
      Usage();
    }
  }
  if (argc % 2 == 0 || path.empty() || count == 0) Usage();

  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    Die(db, "open");
  }
  Exec(db, "PRAGMA busy_timeout=5000");
  // Confirm the journal mode took: a file system without shared memory
  // support would silently fall back and measure something else.
  sqlite3_stmt* mode = Prepare(db, "PRAGMA journal_mode=WAL");
  if (sqlite3_step(mode) != SQLITE_ROW ||
      std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(mode, 0))) != "wal") {
    Die(db, "journal_mode=WAL not in effect");
  }
  sqlite3_finalize(mode);
  Exec(db, "PRAGMA synchronous=FULL");
  Exec(db,
       "CREATE TABLE IF NOT EXISTS bench_rows(id INTEGER PRIMARY KEY AUTOINCREMENT,"
       "event_id TEXT NOT NULL UNIQUE,amount INTEGER NOT NULL,created_at INTEGER NOT NULL)");

  sqlite3_stmt* begin = Prepare(db, "BEGIN IMMEDIATE");
  sqlite3_stmt* insert =
      Prepare(db, "INSERT INTO bench_rows(event_id,amount,created_at) VALUES(?,1,?)");
  sqlite3_stmt* commit = Prepare(db, "COMMIT");

  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + std::chrono::seconds(max_seconds);
  const auto run = static_cast<long long>(std::time(nullptr));
  int64_t done = 0;
  while (done < count && Clock::now() < deadline) {
    std::string event_id = "raw-" + std::to_string(run) + "-" + std::to_string(done);
    Step(db, begin);
    if (sqlite3_bind_text(insert, 1, event_id.data(), static_cast<int>(event_id.size()),
                          SQLITE_TRANSIENT) != SQLITE_OK ||
        sqlite3_bind_int64(insert, 2, std::time(nullptr)) != SQLITE_OK) {
      Die(db, "bind");
    }
    Step(db, insert);
    Step(db, commit);
    ++done;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  sqlite3_finalize(begin);
  sqlite3_finalize(insert);
  sqlite3_finalize(commit);
  if (sqlite3_close(db) != SQLITE_OK) Die(db, "close");
  std::printf("transactions=%lld seconds=%.3f per_second=%.1f\n", static_cast<long long>(done),
              seconds, seconds > 0 ? static_cast<double>(done) / seconds : 0.0);
  return 0;
}
