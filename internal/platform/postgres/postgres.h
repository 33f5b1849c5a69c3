// The PostgreSQL driver of the SQL interface, on libpq.
//
// A connector holds parsed connection settings; each Connect opens a new
// server connection without blocking, bounded by its context and by the
// URL's `connect_timeout` (per address tried; at least 2 s, none when absent
// or not positive). Statements use PostgreSQL's own "$n" placeholders: this
// driver rewrites nothing. Parameters are sent as text (integers in decimal,
// booleans "true"/"false", doubles in shortest round-trip form); results are
// read by column type (boolean, the integer types and the float types as
// such, everything else as text). A statement whose context ends is
// cancelled on the server and its connection discarded.
//
// A query outside a transaction streams its rows one at a time (single-row
// mode); inside one, the result is read whole so that other statements can
// run between its rows. ExecBatch and Pipeline send all their statements
// before reading the first answer (libpq's pipeline mode) and answer the
// first failure; the server skips what follows it.
// sql::Isolation::kRepeatableRead begins "ISOLATION LEVEL REPEATABLE READ".
//
// Statement cache: each connection keeps up to sql::kStatementCacheSize
// statements prepared on the server under generated names ("s1", "s2", ...,
// never reused), keyed by their exact text; the least recently used one is
// DEALLOCATEd with the next statement when the bound is passed. A text seen
// for the first time is prepared in the same round trip as its first run, so
// a fresh connection pays no extra round trip; a failed Parse keeps nothing.
// A cached statement that DDL on the session left with other result columns
// (SQLSTATE 0A000) is dropped; outside a transaction it runs once more,
// prepared afresh, inside one the failure stands (the transaction is
// aborted). A multi-statement script cannot be prepared: it fails as it
// would unprepared.
//
// Server failures have kind kPostgresError and the text
// "postgres: <SQLSTATE> <primary message>" (never the DETAIL, which can echo
// row values); integrity violations (class 23) also have sql::kConstraint.
// Broken connections and the server's shutdown codes carry sql::kBadConn.
//
// A plain pooled handle, for example the registry's (no rewrite, "$n"
// statements, its own run-time parameters):
//
//   auto connector = postgres::NewConnector(url, {{"search_path", "tavrin_control"},
//                                                 {"statement_timeout", "12000"}});
//   auto db = sql::DB::Open(std::move(*connector), {.max_open = 4, .max_idle = 1});
//
// Each connection is used by one caller at a time; the connector is safe for
// concurrent use.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/errors/error.h"
#include "internal/platform/sql/sql.h"

namespace tavrin::postgres {

extern const ErrorKind kPostgresError;
// The URL cannot be parsed. The text is fixed: it never holds the URL (which
// may carry a password). Its cause is the parser's reason with every piece
// of the URL it quotes left out, save the name of a server setting written
// as a URL parameter, which it names with the fix.
extern const ErrorKind kInvalidURL;

// A run-time parameter sent at connection start ("-c name=value").
using RuntimeParam = std::pair<std::string, std::string>;

struct ConnectorOptions {
  // Each connection prepares every statement under a name of its own and
  // reuses it for the same text (see above); off, every statement is parsed
  // afresh, unnamed.
  bool cache_statements = true;
};

// The password `url` carries (decoded), for keeping it out of log lines;
// empty when it names none or does not parse.
std::string Password(std::string_view url);

// Password and, for a "postgresql://" URI, the password as written
// (percent-encoded): the forms to keep out of a line that carries a driver's
// text. Empty entries are left out.
std::vector<std::string> Passwords(std::string_view url);

// Parses `url` (a "postgresql://" URI or a "key=value" string; run-time
// settings of its own go in `options=-c name=value`). Only the keywords the
// URL sets reach libpq, so the others keep libpq's environment defaults.
// `runtime` is appended to the URL's `options` and wins over it; the client
// encoding is always UTF8.
Result<std::unique_ptr<sql::Connector>> NewConnector(std::string_view url,
                                                     std::vector<RuntimeParam> runtime,
                                                     ConnectorOptions options = {});

}  // namespace tavrin::postgres
