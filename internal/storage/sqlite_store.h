// The SQLite store of one game: opens the database file, migrates it to the
// current schema and binds it to the game; writes snapshots.
//
// The handle that Open returns writes through one connection, on which
// transactions that arrive together commit as a group (one COMMIT, each in
// its own savepoint), and reads statements outside a transaction through a
// few read-only connections on the same file. It is safe for concurrent use
// and owned by the caller, who closes it last.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/error.h"
#include "internal/platform/sql/sql.h"

namespace tavrin::storage {

extern const ErrorKind kSchemaTooNew;  // "database schema is newer than this service"
extern const ErrorKind kOtherGame;     // "database belongs to another game"

// The current schema version, and the text of schema script 1, 2 or 3.
inline constexpr int kSchemaVersion = 3;
std::string_view SchemaScript(int version);

// A table of the game schema with its columns in the scripts' order.
struct GameTable {
  std::string_view name;
  std::span<const std::string_view> columns;
  bool generated_id;  // `id` is generated (AUTOINCREMENT, BIGSERIAL on PostgreSQL)
};
// Every table that holds a game's data, in an order where references always
// point to an earlier table; `instance_binding` is not among them.
std::span<const GameTable> GameTables();

struct OpenOptions {
  // Writes fixed planner statistics for `events` in the migration's
  // transaction, replacing any measured ones, so that the searches for due
  // events use the state index whatever the store holds: measured figures
  // average over all states, and delivered events, never deleted, swamp
  // them. A write: off for a store that is only read.
  bool pin_event_plans = false;
};

// `path` must be absolute. Creates missing directories (0700) and the file
// (0600), opens the handle (the writer with the four connection pragmas, the
// readers with busy_timeout and foreign_keys) and migrates it within `ctx`.
// On failure no handle stays open.
Result<std::shared_ptr<sql::DB>> Open(const Context& ctx, std::string_view path,
                                      std::string_view game_id, const OpenOptions& options = {});

// Writes a consistent snapshot of `db` to the new absolute path `destination`
// (mode 0600, never readable by others, also while it is being written). The
// destination appears only once the snapshot is complete and synced; on any
// failure it stays absent and no temporary file is left. The snapshot is
// written as "`destination`.tmp", locked for the run: a file left there by a
// killed run is removed first (also when the destination exists), and while
// another run holds it the answer is "another backup is running: ...".
Status Backup(const Context& ctx, sql::DB& db, std::string_view destination);

}  // namespace tavrin::storage
