// The business routes of the game API: gift codes and claims, save
// archives, progress events, the export and import of undelivered events and
// the synchronisation status. registerBusiness (frame.h) adds them to the
// game's router, each inside the game guard; every handler reads its path,
// query or body, calls one operation of the gift-code service, the event log
// or the relay worker, and answers through businessError on failure.
//
// Package-internal. The handlers hold no state; the body records are plain
// values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/platform/errors/error.h"
#include "internal/platform/json/json.h"

namespace tavrin::httpapi {

// Whole-body caps of the routes that take more than kDefaultBodyCap.
inline constexpr int64_t kEventBodyCap = 65536;
inline constexpr int64_t kArchiveBodyCap = 1052672;
inline constexpr int64_t kImportBodyCap = 4194304;

// The body of an archive save. JSON keys: expectedVersion, data. `Data` is
// the exact text of the data value as sent (white space inside kept; the
// literal null stays "null"); empty when the key is absent. Left out,
// expectedVersion is 0, a first save.
struct archiveSave {
  int64_t ExpectedVersion = 0;
  std::string Data;
};

// Strict reader: undeclared keys are refused. `text` is the text `v` was
// parsed from.
Status readArchiveSave(const json::Value& v, std::string_view text, archiveSave* out);

}  // namespace tavrin::httpapi
