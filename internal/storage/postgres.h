// The PostgreSQL store of one game: a pooled handle on the game's own schema
// of a shared database, migrated to the current schema and bound to the game.
//
// The handle answers the same statements as the SQLite store's, written in
// SQLite's dialect with "?" placeholders: a connection wrapper rewrites each
// statement on its way to the server, and every read-write transaction first
// takes the game's advisory lock, so the game's writers run one at a time in
// every process that shares the database. Read-only transactions and single
// statements outside a transaction take no lock.
//
// The handle keeps at most 4 connections, none idle, each closed after 600 s
// of life; it is safe for concurrent use and owned by the caller, who closes
// it. Part of the `storage` library, beside the SQLite store.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/error.h"
#include "internal/platform/sql/sql.h"

namespace tavrin::storage {

// "invalid PostgreSQL configuration", with the URL parser's reason as its
// cause.
extern const ErrorKind kInvalidPostgresConfig;
// "PostgreSQL unavailable", with the driver's reason as its cause.
extern const ErrorKind kPostgresUnavailable;

// "tv_" and the lower-case hex of the first 16 bytes of SHA-256(game_id).
std::string SchemaName(std::string_view game_id);

// The game's advisory-lock key: the first 8 bytes of SHA-256(schema name),
// big-endian, signed.
int64_t LockKey(std::string_view schema);

// `url` is a libpq URL or key=value string; `ctx` bounds the first
// connection and the migration. On failure no handle stays open. `now`
// measures connection ages (empty: the steady clock); tests inject one.
Result<std::shared_ptr<sql::DB>> OpenPostgres(
    const Context& ctx, std::string_view url, std::string_view game_id,
    std::function<std::chrono::steady_clock::time_point()> now = nullptr);

// The statement rewrite from SQLite's dialect: "MAX(recovered_at,?)" becomes
// GREATEST, "AND 0" becomes "AND FALSE", and every "?" outside a
// single-quoted literal becomes "$n".
std::string postgresSQL(std::string_view query);

// Decorates `inner` (the PostgreSQL driver's connector): statements are
// rewritten, read-write transactions take the advisory lock `lock` first.
std::unique_ptr<sql::Connector> WrapPostgresConnector(std::unique_ptr<sql::Connector> inner,
                                                      int64_t lock);

}  // namespace tavrin::storage
