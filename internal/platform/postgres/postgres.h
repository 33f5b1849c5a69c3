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
// may carry a password) nor the parser's message.
extern const ErrorKind kInvalidURL;

// A run-time parameter sent at connection start ("-c name=value").
using RuntimeParam = std::pair<std::string, std::string>;

// Parses `url` (a "postgresql://" URI or a "key=value" string; run-time
// settings of its own go in `options=-c name=value`). Only the keywords the
// URL sets reach libpq, so the others keep libpq's environment defaults.
// `runtime` is appended to the URL's `options` and wins over it; the client
// encoding is always UTF8.
Result<std::unique_ptr<sql::Connector>> NewConnector(std::string_view url,
                                                     std::vector<RuntimeParam> runtime);

}  // namespace tavrin::postgres
