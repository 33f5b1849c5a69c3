// The durable event log of a game: business events stored idempotently inside
// the caller's transaction, leased one at a time by delivery workers,
// retried with growing delays, exported and imported page by page.
//
// Also declares the four business error kinds used throughout the system.
// The functions keep no state; all coordination is the database's. Every
// change of an event's state goes through this package, in a transaction
// that also moves the game's counts by state (`event_counts`), so the counts
// stay exact across processes: on PostgreSQL every such transaction holds the
// game's advisory lock. Due events are leased in the order in which they
// became due: new ones by arrival, retried ones when their delay ends. Safe
// for concurrent use. `clock` is "now" for validation, storage times and
// leases.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/error.h"
#include "internal/platform/json/json.h"
#include "internal/platform/sql/sql.h"
#include "internal/platform/time/time.h"

namespace tavrin::events {

extern const ErrorKind ErrInvalid;      // "invalid business request"
extern const ErrorKind ErrConflict;     // "event content conflict"
extern const ErrorKind ErrNotFound;     // "record not found"
extern const ErrorKind ErrBacklogFull;  // "event backlog limit reached"

inline constexpr int64_t kBacklogLimit = 100000;

// JSON keys: eventId, gameId, playerId, cdkey, occurredAt, redeemedAt
// (absent when unset), data and fieldLabels (absent when empty).
struct Event {
  std::string ID;
  std::string GameID;
  std::string PlayerID;
  std::string Code;
  Time OccurredAt;
  std::optional<Time> RedeemedAt;
  // Values are booleans, numbers (a double or a literal) or texts.
  std::map<std::string, json::Value> Data;
  std::map<std::string, std::string> Labels;

  // Every failure is ErrInvalid.
  Status Validate(const Clock& clock = SystemClock()) const;
};

// JSON keys: event, state, attempts, result (absent when empty), lastError
// (absent when empty).
struct Record {
  events::Event Event;
  std::string State;
  int64_t Attempts = 0;
  std::string Result;  // raw JSON
  std::string LastError;
};

// JSON keys: version, events, sha256, nextAfterId (absent when empty), hasMore.
struct Bundle {
  // Zero until set: a bundle read from a document without a version must
  // fail Import's check, not pass it by default.
  int64_t Version = 0;
  // Absent (null) and empty ([]) digest differently.
  std::optional<std::vector<Event>> Events;
  std::string SHA256;
  std::string NextAfterID;
  bool HasMore = false;
};

// Writers in declared field order (maps in ascending key order).
void WriteEvent(json::Writer& w, const Event& e);
void WriteRecord(json::Writer& w, const Record& r);
void WriteBundle(json::Writer& w, const Bundle& b);
Result<std::string> EventJSON(const Event& e);
Result<std::string> RecordJSON(const Record& r);
Result<std::string> BundleJSON(const Bundle& b);

// Readers. Strict readers (request bodies) refuse unknown keys; lenient ones
// ignore them. Key matching and null handling follow json::DecodeObject;
// times keep the offset they were written with.
Status ReadEvent(const json::Value& v, Event* out, const json::DecodeOptions& opts = {});
// `source`, when given, is the text `v` was parsed from: `result` then keeps
// its members in their written order (compacted); without it the result is
// rewritten from the tree (keys sorted).
Status ReadRecord(const json::Value& v, Record* out, const json::DecodeOptions& opts = {},
                  std::string_view source = {});
Status ReadBundle(const json::Value& v, Bundle* out, const json::DecodeOptions& opts = {});

// The canonical payload of an event and its digest (64 lower-case hex).
struct Canonical {
  std::string payload;
  std::string digest;
};
Result<Canonical> CanonicalEvent(const Event& e);

// Stores the event through `tx` (the caller's open transaction): true when
// inserted, false when the same content was stored already.
Result<bool> Put(const Context& ctx, sql::Executor& tx, const Event& event,
                 const Clock& clock = SystemClock());
Result<Record> Get(const Context& ctx, sql::DB& db, std::string_view game_id,
                   std::string_view event_id);
// Leases for 60 seconds the due event that became due first (a new event on
// arrival, a retried one when its delay ended; the older stored first among
// equals); ErrNotFound when none is due.
Result<Record> Claim(const Context& ctx, sql::DB& db, std::string_view game_id,
                     const Clock& clock = SystemClock());
// Records one delivery outcome. A delivered event is never changed. `state`
// is "pending", "accepted", "delivered" or "failed".
Status Finish(const Context& ctx, sql::DB& db, const Event& event, std::string_view state,
              std::string_view result, std::string_view last_error,
              const Clock& clock = SystemClock());
// Sets a failed event back to pending; ErrConflict when it is not failed.
Status Retry(const Context& ctx, sql::DB& db, std::string_view game_id, std::string_view event_id);
// Marks every pending or sending event of the game failed with `last_error`
// (attempts, times and results untouched; leased events included).
Status FailUndelivered(const Context& ctx, sql::DB& db, std::string_view game_id,
                       std::string_view last_error);
// The game's events by state, from the counts kept with every change of
// state; states that hold no event are absent.
Result<std::map<std::string, int64_t>> CountByState(const Context& ctx, sql::DB& db,
                                                    std::string_view game_id);
Result<Bundle> ExportAfter(const Context& ctx, sql::DB& db, std::string_view game_id,
                           std::string_view after_id);
Status Import(const Context& ctx, sql::DB& db, std::string_view game_id, const Bundle& bundle,
              const Clock& clock = SystemClock());

}  // namespace tavrin::events
