// Copying a game's tables between two game databases (a SQLite file and a
// PostgreSQL schema, either way) and the per-table content report that
// proves the copy.
//
// The report does not depend on the kind of database: the same rows give the
// same report on SQLite and on PostgreSQL, whatever order they are read in.
// A row is normalised before it is written or digested: a BLOB is text with
// the same bytes, an integer in a column named `enabled` a boolean, and -0.0
// is 0.0 (SQLite cannot keep -0).
//
// Transfer and Inspect borrow the handles; the caller owns and closes them.
// Run one at a time per destination; the functions are otherwise pure.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/error.h"
#include "internal/platform/json/json.h"
#include "internal/platform/sql/sql.h"

namespace tavrin::storage {

// JSON keys: rows, sha256.
struct TableSnapshot {
  int64_t Rows = 0;
  std::string SHA256;  // 64 lower-case hex digits
  friend bool operator==(const TableSnapshot&, const TableSnapshot&) = default;
};

// One entry per copied table (GameTables), keyed by table name.
using TransferReport = std::map<std::string, TableSnapshot, std::less<>>;

// The report as one JSON object, table names in ascending byte order.
void WriteJSON(json::Writer& w, const TransferReport& report);

// Copies every table of GameTables from `source` into the empty `destination`
// in one destination transaction, and answers the report of what it copied.
// Both databases must be bound to `game_id`. The source is read in one
// read-only snapshot; towards PostgreSQL the generated-id sequences are set
// to continue after the largest copied id. Every failure leaves the
// destination as it was (sequences aside). Failures: "game binding
// mismatch", "destination table <t> must be empty", "transfer <t>:
// unexpected columns" when the source's columns differ from the schema's,
// "transfer <t>: <cause>" for a row that cannot be written, else the
// database's own failure.
Result<TransferReport> Transfer(const Context& ctx, sql::DB& source, sql::DB& destination,
                                std::string_view game_id, bool towards_postgres);

// The report of one database, read table by table outside any transaction.
Result<TransferReport> Inspect(const Context& ctx, sql::DB& db);

// SHA-256 hex of the normalised `row` written as one canonical JSON array.
// A NaN or infinite real cannot be written: kWriteError of json.
Result<std::string> rowDigest(std::span<const sql::Value> row);

// The row count and the table digest of a table's row digests (hex): SHA-256
// of the digests sorted and joined by line feeds.
TableSnapshot summarize(std::span<const std::string> row_digests);

// Whether the game's PostgreSQL schema exists, asked on a connection opened
// from `url` as OpenPostgres opens one, but creating nothing. An unusable
// URL is kInvalidPostgresConfig; any other failure is the database's.
Result<bool> PostgresSchemaExists(const Context& ctx, std::string_view url,
                                  std::string_view game_id);

// The schema version (`user_version`) of the SQLite file at `path`, read
// through a read-only connection, which writes nothing.
Result<int64_t> SQLiteFileVersion(const Context& ctx, std::string_view path);

}  // namespace tavrin::storage
