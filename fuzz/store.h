// Store reads shared by the entry points that reset a database between inputs.
#pragma once

#include <string>

#include "fuzz/fuzz.h"
#include "internal/platform/context/context.h"
#include "internal/platform/sql/sql.h"

// The one boolean a query of one row and one column answers; any failure is
// a fault of the fixture, not of the input.
inline bool QueryHolds(tavrin::sql::DB& db, const tavrin::Context& ctx, const std::string& query) {
  auto row = db.QueryRow(ctx, query);
  FUZZ_CHECK(row.has_value() && row->has_value());
  bool found = true;
  FUZZ_CHECK((*row)->Scan(&found).has_value());
  return found;
}
