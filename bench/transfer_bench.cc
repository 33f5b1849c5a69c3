// Benchmark of the SQLite-to-PostgreSQL copy, not a test. Builds a bound
// game file of about 1.1 million rows across the big tables (realistic
// widths), writes the same rows as CSV, then times
//   PostgreSQL's own COPY of the CSV into one fresh schema (one transaction,
//   the same tables and indexes), and
//   storage::Transfer of the file into another fresh schema,
// and prints rows per second of each, their ratio and whether the copy
// reaches half of COPY's rate.
//
// Usage: tavrin-bench-transfer DIR POSTGRES_URL GAME_ID [ROWS]
// DIR receives game.db and the CSV files. ROWS scales the file (default
// 1000000; about 1.1 x ROWS rows are made).

#include <libpq-fe.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/json/json.h"
#include "internal/platform/sql/sql.h"
#include "internal/storage/postgres.h"
#include "internal/storage/sqlite_store.h"
#include "internal/storage/transfer.h"

namespace tavrin {
namespace {

using Clock = std::chrono::steady_clock;
using Row = std::vector<sql::Value>;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::exit(1);
}

template <typename T>
T Must(Result<T> r, const char* what) {
  if (!r) Die(std::string(what) + ": " + r.error().message());
  return std::move(*r);
}
void Must(Status st, const char* what) {
  if (!st) Die(std::string(what) + ": " + st.error().message());
}

// Deterministic filler text of `n` hex characters from `seed`.
std::string Hex(uint64_t seed, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s(n, '0');
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    s[i] = kHex[(x * 0x2545F4914F6CDD1Dull) >> 60];
  }
  return s;
}

std::string PlayerID(int64_t i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "bb6121%06" PRId64, i % 1000000);
  return std::string(buf) + (i >= 1000000 ? std::to_string(i / 1000000) : "");
}

struct Table {
  std::string name;
  std::vector<std::string> columns;
  int64_t rows;
  std::function<Row(int64_t)> make;
};

std::vector<Table> Tables(int64_t scale, const std::string& game) {
  const int64_t players = scale / 5;
  const int64_t base = 1765000000000;
  return {
      {"players",
       {"player_id", "game_id", "created_at", "platform"},
       players,
       [=](int64_t i) {
         return Row{PlayerID(i), game, base + i, i % 3 == 0 ? "wechat" : "app"};
       }},
      {"sessions",
       {"token_hash", "player_id", "game_id", "login_method", "expires_at", "revoked_at",
        "created_at"},
       scale / 5,
       [=](int64_t i) {
         return Row{Hex(i, 64),
                    PlayerID(i % players),
                    game,
                    i % 3 == 0 ? "wechat" : "password",
                    base + 86400000 + i,
                    i % 4 == 0 ? sql::Value(base + i) : sql::Value(),
                    base + i};
       }},
      {"events",
       {"game_id", "event_id", "payload", "digest", "state", "attempts", "next_at", "lease_until",
        "result", "last_error", "created_at"},
       scale * 3 / 10,
       [=](int64_t i) {
         const std::string id = "ev-" + Hex(i + 7, 32);
         const std::string payload =
             R"({"cdkey":")" + Hex(i, 16) + R"(","data":{"level":)" + std::to_string(i % 90) +
             R"(,"score":)" + std::to_string(i * 37 % 100000) + R"(},"eventId":")" + id +
             R"(","fieldLabels":{"level":"Level","score":"Score"},"gameId":")" + game +
             R"(","occurredAt":"2026-12-16T01:02:03.456Z","playerId":")" + PlayerID(i % players) +
             R"(","redeemedAt":"2026-12-16T01:02:04Z"})";
         const bool delivered = i % 2 == 0;
         return Row{game,
                    id,
                    payload,
                    Hex(i + 3, 64),
                    delivered ? "delivered" : "pending",
                    delivered ? 1 : 0,
                    base + i,
                    0,
                    delivered ? R"({"accepted":true,"receipt":")" + Hex(i, 24) + R"("})" : "",
                    "",
                    base + i};
       }},
      {"stamina_logs",
       {"id", "player_id", "operation_id", "delta", "balance", "reason", "created_at"},
       scale * 3 / 10,
       [=](int64_t i) {
         return Row{i + 1,  PlayerID(i % players),        "op-" + Hex(i + 11, 32), i % 2 ? -1 : 5,
                    i % 20, i % 2 ? "consume" : "reward", base / 1000 + i};
       }},
      {"leaderboard_scores",
       {"field", "player_id", "value", "revision", "updated_at"},
       scale / 10,
       [=](int64_t i) {
         return Row{"best_score", PlayerID(i % players), static_cast<double>(i % 9973) * 1.25 + 0.1,
                    1 + i % 5, base / 1000 + i};
       }},
  };
}

std::string Insert(const Table& t) {
  std::string q = "INSERT INTO " + t.name + "(";
  for (size_t i = 0; i < t.columns.size(); ++i) q += (i ? "," : "") + t.columns[i];
  q += ") VALUES(";
  for (size_t i = 0; i < t.columns.size(); ++i) q += i ? ",?" : "?";
  return q + ")";
}

void Fill(sql::DB& db, const std::vector<Table>& tables) {
  const Context ctx;
  auto tx = Must(db.Begin(ctx, {.immediate = true}), "begin");
  for (const Table& t : tables) {
    std::vector<sql::Value> batch;
    for (int64_t i = 0; i < t.rows; ++i) {
      for (sql::Value& v : t.make(i)) batch.push_back(std::move(v));
      if (i % 1000 == 999 || i + 1 == t.rows) {
        Must(tx->ExecBatch(ctx, Insert(t), t.columns.size(), batch), "fill");
        batch.clear();
      }
    }
  }
  Must(tx->Commit(), "commit fill");
}

// Every text quoted: COPY reads an empty unquoted field as NULL.
void AppendCSV(std::string& out, const sql::Value& v) {
  const auto& var = v.variant();
  if (v.is_null()) return;
  if (const auto* b = std::get_if<bool>(&var)) {
    out += *b ? "true" : "false";
  } else if (const auto* n = std::get_if<int64_t>(&var)) {
    out += std::to_string(*n);
  } else if (const auto* d = std::get_if<double>(&var)) {
    out += Must(json::FormatDouble(*d), "format");
  } else {
    out += '"';
    for (char c : std::get<std::string>(var)) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
}

std::string WriteCSV(const std::string& dir, const Table& t) {
  const std::string path = dir + "/" + t.name + ".csv";
  std::ofstream f(path, std::ios::binary);
  std::string line;
  for (int64_t i = 0; i < t.rows; ++i) {
    line.clear();
    const Row row = t.make(i);
    for (size_t c = 0; c < row.size(); ++c) {
      if (c) line += ',';
      AppendCSV(line, row[c]);
    }
    line += '\n';
    f.write(line.data(), static_cast<std::streamsize>(line.size()));
  }
  if (!f) Die("write " + path);
  return path;
}

void Exec(PGconn* conn, const std::string& sql, ExecStatusType want = PGRES_COMMAND_OK) {
  PGresult* r = PQexec(conn, sql.c_str());
  if (PQresultStatus(r) != want) Die(sql + ": " + PQerrorMessage(conn));
  PQclear(r);
}

// COPY of every CSV into `schema`, in one transaction.
void Copy(const std::string& url, const std::string& schema, const std::vector<Table>& tables,
          const std::vector<std::string>& files) {
  PGconn* conn = PQconnectdb(url.c_str());
  if (PQstatus(conn) != CONNECTION_OK) Die(std::string("connect: ") + PQerrorMessage(conn));
  Exec(conn, "BEGIN");
  Exec(conn, "SET LOCAL search_path TO " + schema);
  std::vector<char> buf(1 << 16);
  for (size_t i = 0; i < tables.size(); ++i) {
    std::string cols;
    for (const std::string& c : tables[i].columns) cols += (cols.empty() ? "" : ",") + c;
    Exec(conn, "COPY " + tables[i].name + "(" + cols + ") FROM STDIN WITH (FORMAT csv)",
         PGRES_COPY_IN);
    std::ifstream f(files[i], std::ios::binary);
    while (f) {
      f.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      if (f.gcount() > 0 && PQputCopyData(conn, buf.data(), static_cast<int>(f.gcount())) != 1) {
        Die(std::string("copy data: ") + PQerrorMessage(conn));
      }
    }
    if (PQputCopyEnd(conn, nullptr) != 1) Die(std::string("copy end: ") + PQerrorMessage(conn));
    PGresult* r = PQgetResult(conn);
    if (PQresultStatus(r) != PGRES_COMMAND_OK) Die(std::string("copy: ") + PQerrorMessage(conn));
    PQclear(r);
    while ((r = PQgetResult(conn)) != nullptr) PQclear(r);
  }
  Exec(conn, "COMMIT");
  PQfinish(conn);
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace
}  // namespace tavrin

int main(int argc, char** argv) {
  using namespace tavrin;
  if (argc < 4) Die("usage: tavrin-bench-transfer DIR POSTGRES_URL GAME_ID [ROWS]");
  const std::string dir = argv[1];
  const std::string url = argv[2];
  const std::string game = argv[3];
  const int64_t scale = argc > 4 ? std::atoll(argv[4]) : 1000000;
  const std::vector<Table> tables = Tables(scale, game);
  int64_t total = 0;
  for (const Table& t : tables) total += t.rows;
  const Context ctx = Context().WithTimeout(std::chrono::minutes(30));

  auto file = Must(storage::Open(ctx, dir + "/game.db", game), "open file");
  std::fprintf(stderr, "bench: filling %" PRId64 " rows\n", total);
  Fill(*file, tables);
  std::vector<std::string> csv;
  for (const Table& t : tables) csv.push_back(WriteCSV(dir, t));

  // The COPY target: a schema of another game, made by the same store.
  const std::string copy_game = game + "-copy";
  auto copy_db = Must(storage::OpenPostgres(ctx, url, copy_game), "open copy schema");
  copy_db->Close();
  auto t0 = Clock::now();
  Copy(url, storage::SchemaName(copy_game), tables, csv);
  const double copy_s = Seconds(Clock::now() - t0);

  auto pg = Must(storage::OpenPostgres(ctx, url, game), "open transfer schema");
  t0 = Clock::now();
  storage::TransferReport report = Must(storage::Transfer(ctx, *file, *pg, game, true), "transfer");
  const double transfer_s = Seconds(Clock::now() - t0);
  pg->Close();
  file->Close();
  int64_t copied = 0;
  for (const auto& [name, snap] : report) copied += snap.Rows;
  if (copied != total) Die("copied " + std::to_string(copied) + " of " + std::to_string(total));

  const double copy_rate = static_cast<double>(total) / copy_s;
  const double transfer_rate = static_cast<double>(total) / transfer_s;
  const double ratio = transfer_rate / copy_rate;
  std::printf("rows                  %" PRId64 "\n", total);
  std::printf("COPY from CSV         %.2f s  %.0f rows/s\n", copy_s, copy_rate);
  std::printf("Transfer              %.2f s  %.0f rows/s\n", transfer_s, transfer_rate);
  std::printf("ratio                 %.2fx COPY (target >= 0.5x: %s)\n", ratio,
              ratio >= 0.5 ? "met" : "MISSED");
  return 0;
}
