/*
 * Opens one game's store in its own schema of a shared PostgreSQL database. OpenPostgres derives
 * the schema name and the advisory-lock key from hashes of the game id, and builds a driver
 * connector whose sessions use that schema. It wraps that connector in pgConnector, whose pgConn
 * rewrites each statement from SQLite's dialect and locks each read-write transaction. After a
 * ping, migratePostgres replays the SQLite schema scripts, converted to PostgreSQL types, in one
 * transaction and binds the schema to the game.
 */
#include "internal/storage/postgres.h"

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/platform/crypto/crypto.h"
#include "internal/platform/postgres/postgres.h"
#include "internal/storage/sqlite_store.h"

namespace tavrin::storage {

const ErrorKind kInvalidPostgresConfig{"invalid PostgreSQL configuration"};
const ErrorKind kPostgresUnavailable{"PostgreSQL unavailable"};

namespace {

// Searches again just past the inserted text, so a replacement is never rescanned; replacing "a"
// with "aa" in "a" gives "aa" rather than looping.
void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

class pgConn final : public sql::Conn {
 public:
  pgConn(std::unique_ptr<sql::Conn> inner, int64_t lock) : inner_(std::move(inner)), lock_(lock) {}

  Result<int64_t> Exec(const Context& ctx, std::string_view query, sql::Args args) override {
    return inner_->Exec(ctx, postgresSQL(query), args);
  }
  Result<std::unique_ptr<sql::DriverRows>> Query(const Context& ctx, std::string_view query,
                                                 sql::Args args) override {
    return inner_->Query(ctx, postgresSQL(query), args);
  }
  Result<int64_t> ExecBatch(const Context& ctx, std::string_view query, size_t width,
                            sql::Args values) override {
    return inner_->ExecBatch(ctx, postgresSQL(query), width, values);
  }

  // pg_advisory_xact_lock holds until the transaction commits or rolls back, so the lock needs no
  // release of its own.
  Status Begin(const Context& ctx, sql::TxOptions opts) override {
    TAVRIN_TRY(inner_->Begin(ctx, opts));
    if (opts.read_only) return OkStatus();
    // Through our own Exec, so the statement reaches the server with "$1".
    const sql::Value key(lock_);
    // When the lock is not taken, for instance after the session's 5000 ms lock_timeout, the open
    // transaction is rolled back so the connection does not stay inside it; the rollback's own
    // error is dropped in favour of the lock's.
    if (auto r = Exec(ctx, "SELECT pg_advisory_xact_lock(?)", sql::Args(&key, 1)); !r) {
      (void)inner_->Rollback();
      return Fail(std::move(r).error());
    }
    return OkStatus();
  }

  Status Commit(const Context& ctx) override { return inner_->Commit(ctx); }
  Status Rollback() override { return inner_->Rollback(); }
  Status Ping(const Context& ctx) override { return inner_->Ping(ctx); }
  Status ResetSession(const Context& ctx) override { return inner_->ResetSession(ctx); }
  bool IsValid() const override { return inner_->IsValid(); }

 private:
  std::unique_ptr<sql::Conn> inner_;
  const int64_t lock_;
};

// Every connection the pool opens is wrapped with the same lock key, so all of the game's writers
// contend for one lock.
class pgConnector final : public sql::Connector {
 public:
  pgConnector(std::unique_ptr<sql::Connector> inner, int64_t lock)
      : inner_(std::move(inner)), lock_(lock) {}

  Result<std::unique_ptr<sql::Conn>> Connect(const Context& ctx) override {
    TAVRIN_ASSIGN_OR_RETURN(std::unique_ptr<sql::Conn> conn, inner_->Connect(ctx));
    return std::unique_ptr<sql::Conn>(std::make_unique<pgConn>(std::move(conn), lock_));
  }

 private:
  std::unique_ptr<sql::Connector> inner_;
  const int64_t lock_;
};

// The released SQLite script in PostgreSQL's types, in this order: the
// generated ids first, before "INTEGER" alone is replaced.
std::string PostgresScript(int version) {
  std::string text(SchemaScript(version));
  ReplaceAll(text, "INTEGER PRIMARY KEY AUTOINCREMENT", "BIGSERIAL PRIMARY KEY");
  ReplaceAll(text, "INTEGER", "BIGINT");
  ReplaceAll(text, "value REAL", "value DOUBLE PRECISION");
  // Runs after "INTEGER" has become "BIGINT", so it must match the already rewritten text.
  ReplaceAll(text, "enabled BIGINT NOT NULL", "enabled BOOLEAN NOT NULL");
  return text;
}

// An empty piece counts as blank, which skips the text after a script's final semicolon.
bool IsBlank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

// Every step runs in one transaction that commits only at the end, so a failure leaves no version
// partly applied. The transaction goes through pgConn, so a read-write one first takes the game's
// advisory lock and concurrent openers migrate in turn.
Status migratePostgres(const Context& ctx, sql::DB& db, std::string_view schema,
                       std::string_view game_id) {
  TAVRIN_ASSIGN_OR_RETURN(std::unique_ptr<sql::Tx> tx, db.Begin(ctx));
  // The schema name is ours (hex digits only), never outside input.
  if (auto r = tx->Exec(ctx, "CREATE SCHEMA IF NOT EXISTS " + std::string(schema)); !r) {
    return Fail(Error::Wrap("create game schema", std::move(r).error()));
  }
  TAVRIN_TRY(tx->Exec(ctx,
                      "CREATE TABLE IF NOT EXISTS schema_version(id BIGINT PRIMARY KEY "
                      "CHECK(id=1),version BIGINT NOT NULL)"));
  int64_t version = 0;
  TAVRIN_ASSIGN_OR_RETURN(std::optional<sql::Row> row,
                          tx->QueryRow(ctx, "SELECT version FROM schema_version WHERE id=1"));
  // No row means a fresh schema at version 0; a version higher than this build knows is refused.
  if (row) TAVRIN_TRY(row->Scan(&version));
  if (version > kSchemaVersion) return Fail(kSchemaTooNew);

  for (int i = 1; i <= kSchemaVersion; ++i) {
    if (version >= i) continue;
    std::string script = PostgresScript(i);
    std::string_view rest = script;
    // Splits on ";" and runs each non-blank piece alone: "A;B;" runs "A" and then "B".
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view piece = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      if (IsBlank(piece)) continue;
      if (auto r = tx->Exec(ctx, piece); !r) {
        return Fail(Error::Wrap("migrate game schema " + std::to_string(i), std::move(r).error()));
      }
    }
    if (i == 4) {
      if (auto r = RecountKept(ctx, *tx); !r) {
        return Fail(Error::Wrap("migrate game schema 4", std::move(r).error()));
      }
    }
    TAVRIN_TRY(tx->Exec(ctx,
                        "INSERT INTO schema_version(id,version) VALUES(1,?) ON CONFLICT(id) DO "
                        "UPDATE SET version=excluded.version",
                        {i}));
  }

  // The first opener binds the schema; a later one keeps the stored id, and any id other than
  // game_id fails with kOtherGame.
  TAVRIN_TRY(tx->Exec(ctx,
                      "INSERT INTO instance_binding(id,game_id) VALUES(1,?) ON CONFLICT DO NOTHING",
                      {game_id}));
  TAVRIN_ASSIGN_OR_RETURN(std::optional<sql::Row> binding,
                          tx->QueryRow(ctx, "SELECT game_id FROM instance_binding WHERE id=1"));
  std::string bound;
  if (binding) TAVRIN_TRY(binding->Scan(&bound));
  if (!binding || bound != game_id) return Fail(kOtherGame);
  return tx->Commit();
}

}  // namespace

// 32 hex digits after "tv_", 35 characters in all, within PostgreSQL's 63-byte identifier limit
// and made only of characters an unquoted identifier allows.
std::string SchemaName(std::string_view game_id) {
  std::array<uint8_t, 32> digest = crypto::Sha256(game_id);
  return "tv_" + crypto::HexEncode(std::span<const uint8_t>(digest.data(), 16));
}

// Shifts in eight bytes, most significant first; a first byte of 0x80 or more gives a negative
// key.
int64_t LockKey(std::string_view schema) {
  std::array<uint8_t, 32> digest = crypto::Sha256(schema);
  uint64_t key = 0;
  for (int i = 0; i < 8; ++i) key = key << 8 | digest[i];
  return static_cast<int64_t>(key);
}

std::string postgresSQL(std::string_view query) {
  std::string text(query);
  // These run before numbering; the GREATEST form keeps its "?", which is numbered with the rest.
  ReplaceAll(text, "MAX(recovered_at,?)", "GREATEST(recovered_at,?)");
  ReplaceAll(text, "AND 0", "AND FALSE");
  std::string out;
  out.reserve(text.size() + 16);
  bool in_literal = false;
  int ordinal = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // A doubled quote inside a literal is copied without toggling in_literal: in "a='it''s?' AND
    // b=?" only the last "?" becomes "$1".
    if (c == '\'') {
      if (in_literal && i + 1 < text.size() && text[i + 1] == '\'') {
        out += "''";
        ++i;
        continue;
      }
      in_literal = !in_literal;
      out += c;
    } else if (c == '?' && !in_literal) {
      out += '$';
      out += std::to_string(++ordinal);
    } else {
      out += c;
    }
  }
  return out;
}

std::unique_ptr<sql::Connector> WrapPostgresConnector(std::unique_ptr<sql::Connector> inner,
                                                      int64_t lock) {
  return std::make_unique<pgConnector>(std::move(inner), lock);
}

Result<std::shared_ptr<sql::DB>> OpenPostgres(
    const Context& ctx, std::string_view url, std::string_view game_id,
    std::function<std::chrono::steady_clock::time_point()> now) {
  std::string schema = SchemaName(game_id);
  // Sessions read the game's schema through search_path, stop statements after 12000 ms and stop
  // lock waits after 5000 ms.
  auto inner = postgres::NewConnector(
      url, {{"search_path", schema}, {"statement_timeout", "12000"}, {"lock_timeout", "5000"}});
  if (!inner) {
    return Fail(Error::WithCause(kInvalidPostgresConfig, std::string(kInvalidPostgresConfig.text()),
                                 std::move(inner).error()));
  }
  std::shared_ptr<sql::DB> db =
      sql::DB::Open(WrapPostgresConnector(std::move(*inner), LockKey(schema)),
                    sql::PoolOptions{.max_open = 4,
                                     .max_idle = 0,
                                     .max_lifetime = std::chrono::seconds(600),
                                     .now = std::move(now)});
  // The ping reaches the server before migration, so an unreachable server reports
  // kPostgresUnavailable rather than a migration error; each failure path closes the pool.
  if (auto pinged = db->Ping(ctx); !pinged) {
    db->Close();
    // The fixed text for callers; the driver's reason stays reachable for
    // an operator's log line.
    return Fail(Error::WithCause(kPostgresUnavailable, std::string(kPostgresUnavailable.text()),
                                 std::move(pinged).error()));
  }
  if (Status st = migratePostgres(ctx, *db, schema, game_id); !st) {
    db->Close();
    return Fail(std::move(st).error());
  }
  return db;
}

}  // namespace tavrin::storage
