// The SQLite driver of the SQL interface.
//
// A connector opens `uri` with sqlite3_open_v2(SQLITE_OPEN_URI | READWRITE |
// CREATE) and runs each of `init_statements` (the connection pragmas) on every
// new connection, in order, before anything else. A running statement stops
// when its context ends (progress handler); the error then has the context's
// kind. A COMMIT is not interrupted once it starts.
//
// Text columns are read as UTF-8 whatever the file's encoding; BLOBs as
// their bytes. ExecBatch prepares its statement once for all rows.
//
// Exec runs a script of several statements only without arguments; with
// arguments the text must be one statement. Query takes one statement.
// Each connection keeps its single statements prepared, keyed by their exact
// text, and reuses them (reset, bindings cleared); scripts are prepared anew.
// sql::TxOptions::immediate begins with "BEGIN IMMEDIATE"; a read-only
// transaction is a plain BEGIN (SQLite has no read-only transactions).
//
// Each connection is used by one caller at a time; the connector is safe for
// concurrent use.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/sql/sql.h"

namespace tavrin::sqlite {

// SQLite's own failures (busy, constraint, I/O, ...). The message is
// SQLite's error text.
extern const ErrorKind kSQLiteError;
// A constraint violation (unique, primary key, check, foreign key), also of
// kinds sql::kConstraint and kSQLiteError.
extern const ErrorKind kConstraint;

std::unique_ptr<sql::Connector> NewConnector(std::string uri,
                                             std::vector<std::string> init_statements);

// Like NewConnector, but opens SQLITE_OPEN_READONLY (the file must exist) and
// refuses a statement that would write with sql::kNotReadOnly before running
// it.
std::unique_ptr<sql::Connector> NewReadConnector(std::string uri,
                                                 std::vector<std::string> init_statements);

// "file://" + the absolute path percent-escaped as a URL path (space, "#",
// "?", "%" and every byte outside the unreserved and path sets) + "?" + the
// query pairs joined by "&", each key and value URL-query-encoded (a space as
// "%20": SQLite does not read "+" as one). No "?" when `query` is empty.
std::string FileURI(std::string_view absolute_path,
                    const std::vector<std::pair<std::string, std::string>>& query);

}  // namespace tavrin::sqlite
