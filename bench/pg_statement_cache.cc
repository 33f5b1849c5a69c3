// Benchmark of the PostgreSQL driver's statement cache, not a test. Runs a
// game-like read-write transaction (BEGIN, the advisory lock, a read by key,
// an update, COMMIT) from 4 threads on a pool of 4 connections for a fixed
// time, with the cache on and off, on a pool that keeps no idle connection
// (a game's pool: each transaction on a fresh connection) and on one that
// keeps them (the registry's shape), and prints transactions per second of
// each and the ratio on/off.
//
// Usage: tavrin-bench-pg-statement-cache POSTGRES_URL [SECONDS]
// The URL names a database the bench may write a table "bench_cache" into.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/postgres/postgres.h"
#include "internal/platform/sql/sql.h"

namespace tavrin {
namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::exit(1);
}

std::shared_ptr<sql::DB> Open(const std::string& url, bool cache, int idle) {
  auto connector = postgres::NewConnector(
      url, {{"statement_timeout", "12000"}, {"lock_timeout", "5000"}}, {.cache_statements = cache});
  if (!connector) Die(connector.error().message());
  return sql::DB::Open(std::move(*connector), {.max_open = 4, .max_idle = idle});
}

double Run(const std::string& url, bool cache, int idle, std::chrono::seconds span) {
  auto db = Open(url, cache, idle);
  std::atomic<int64_t> done{0};
  std::atomic<bool> failed{false};
  const Clock::time_point end = Clock::now() + span;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const Context ctx;
      int64_t k = t;
      while (Clock::now() < end && !failed) {
        auto tx = db->Begin(ctx);
        if (!tx) {
          failed = true;
          std::fprintf(stderr, "bench: %s\n", tx.error().message().c_str());
          return;
        }
        k = (k + 4) % 1000;
        bool ok = (*tx)->Exec(ctx, "SELECT pg_advisory_xact_lock($1)", {k}).has_value() &&
                  (*tx)->QueryRow(ctx, "SELECT v FROM bench_cache WHERE k=$1", {k}).has_value() &&
                  (*tx)->Exec(ctx, "UPDATE bench_cache SET v=v+1 WHERE k=$1", {k}).has_value() &&
                  (*tx)->Commit().has_value();
        if (!ok) {
          failed = true;
          return;
        }
        ++done;
      }
    });
  }
  for (auto& th : threads) th.join();
  db->Close();
  if (failed) Die("a transaction failed");
  return static_cast<double>(done.load()) / static_cast<double>(span.count());
}

}  // namespace
}  // namespace tavrin

int main(int argc, char** argv) {
  using namespace tavrin;
  if (argc < 2) Die("usage: tavrin-bench-pg-statement-cache POSTGRES_URL [SECONDS]");
  const std::string url = argv[1];
  const std::chrono::seconds span(argc > 2 ? std::atoi(argv[2]) : 10);
  {
    auto db = Open(url, false, 1);
    const Context ctx;
    for (const char* s : {"DROP TABLE IF EXISTS bench_cache",
                          "CREATE TABLE bench_cache(k BIGINT PRIMARY KEY, v BIGINT)",
                          "INSERT INTO bench_cache SELECT g, 0 FROM generate_series(0,999) g"}) {
      if (auto r = db->Exec(ctx, s); !r) Die(r.error().message());
    }
    db->Close();
  }
  for (int idle : {0, 4}) {
    const double off = Run(url, false, idle, span);
    const double on = Run(url, true, idle, span);
    std::printf("%-34s cache off %8.0f tx/s, on %8.0f tx/s, on/off %.2f\n",
                idle == 0 ? "no idle connection (a game pool):" : "4 idle connections:", off, on,
                on / off);
  }
  return 0;
}
