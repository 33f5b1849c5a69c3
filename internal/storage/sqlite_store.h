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
extern const ErrorKind kNoDatabase;    // "database file does not exist: PATH"

// The current schema version, and the text of schema script 1 to 4.
inline constexpr int kSchemaVersion = 4;
std::string_view SchemaScript(int version);

// Rebuilds the kept counts through `tx`: `event_counts` from the rows of
// `events`, `leaderboard_counts` from those of `leaderboard_scores`. It reads
// the whole log and every board: for the migration that brings the tables,
// the transfer's destination, and stores filled with SQL by hand (fixtures,
// benchmarks). Every other writer of an event's state or of a score keeps
// the counts itself, in its own transaction.
Status RecountKept(const Context& ctx, sql::Executor& tx);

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
  // Writes fixed planner statistics for `events`, `event_counts`,
  // `leaderboard_counts`, `code_commands` and `sessions` in the migration's
  // transaction, replacing any measured ones, so that the searches for due
  // events use the partial indexes whatever the store holds: measured
  // figures average over all states, and delivered events, never deleted,
  // swamp them. A write: off for a store that is only read.
  bool pin_event_plans = false;
  // Off for a store that must already be there (a backup's source): a
  // missing file is then kNoDatabase, and nothing is created.
  bool create = true;
};

// `path` must be absolute. Creates missing directories (0700) and the file
// (0600), opens the handle (the writer with the four connection pragmas, the
// readers with busy_timeout and foreign_keys) and migrates it within `ctx`.
// On failure no handle stays open.
Result<std::shared_ptr<sql::DB>> Open(const Context& ctx, std::string_view path,
                                      std::string_view game_id, const OpenOptions& options = {});

// Writes a consistent snapshot of `db` to the new absolute path `destination`
// (mode 0600, never readable by others, also while it is being written). The
// destination is judged before anything is written: it must name a file (no
// trailing slash) that does not exist, not even as a dangling symlink, and
// every existing folder on its way must be a directory that can be searched.
// The destination appears only once the snapshot is complete and synced; on
// any failure it stays absent, and neither a temporary file nor a directory
// the run created is left. The snapshot is written beside the destination
// under the hidden name kBackupTempPrefix + 16 hex digits of the
// destination's name, locked for the run; while another run holds it the
// answer is "another backup is running: ...". Each run first removes the
// files of that shape in the destination's folder that no running backup
// holds, and no other file.
Status Backup(const Context& ctx, sql::DB& db, std::string_view destination);
inline constexpr std::string_view kBackupTempPrefix = ".tavrin-backup-";

}  // namespace tavrin::storage
