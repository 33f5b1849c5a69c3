/*
 * Implements the event log declared in events.h: validation of incoming events, their JSON writers
 * and readers, a canonical payload with its SHA-256 digest, and the database operations built on
 * them. Put stores a validated, canonicalized event inside the caller's transaction. Claim,
 * Finish, Retry and FailUndelivered each change event states in their own transaction. Every state
 * change is paired with MoveCounts in that same transaction, so event_counts moves together with
 * the rows it counts. ExportAfter pages undelivered events by event_id and digests the page.
 * Import checks that digest and replays each event through Put in one transaction.
 */
#include "internal/events/events.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

#include "internal/platform/crypto/crypto.h"
#include "internal/platform/text/text.h"

namespace tavrin::events {

const ErrorKind ErrInvalid{"invalid business request"};
const ErrorKind ErrConflict{"event content conflict"};
const ErrorKind ErrNotFound{"record not found"};
const ErrorKind ErrBacklogFull{"event backlog limit reached"};

namespace {

// Limit in bytes on the event's JSON as WriteEvent renders it. Put checks it before
// canonicalization.
constexpr size_t kMaxEventJSON = 32768;
// Caps the number of Data entries and, separately, the number of Labels entries per event.
constexpr size_t kMaxEntries = 64;
constexpr size_t kMaxLabel = 100;
constexpr size_t kMaxText = 512;
constexpr size_t kMaxIDLength = 128;
// Export page length. kExport asks for one row more (LIMIT 101), so ExportAfter can tell whether
// another page follows.
constexpr size_t kPageSize = 100;
// Validate accepts event times up to this far ahead of the clock. With the clock at 12:00:00, an
// OccurredAt of 12:04:59 passes and one of 12:05:01 fails.
constexpr std::chrono::seconds kMaxClockSkew{300};
// Lease length. Claim writes now plus this value into both lease_until and next_at.
constexpr int64_t kLeaseMillis = 60000;
// Finish turns a "pending" outcome into "failed" once the stored attempts reach this count. Each
// lease in Claim adds one attempt.
constexpr int64_t kMaxAttempts = 12;

constexpr std::string_view kSelectDigest =
    "SELECT digest FROM events WHERE game_id=? AND event_id=?";
// The counts are kept by every transaction that changes an event's state, so
// the rule reads at most four rows however long the log is. Summed here:
// PostgreSQL's SUM of a BIGINT is a NUMERIC.
constexpr std::string_view kCountBacklog =
    "SELECT n FROM event_counts WHERE game_id=? AND state!='delivered'";
// Upsert that adds n to the game's count for one state, creating the row on first use. MoveCounts
// passes a negative n to subtract.
constexpr std::string_view kAddCount =
    "INSERT INTO event_counts(game_id,state,n) VALUES(?,?,?) ON CONFLICT(game_id,state) DO "
    "UPDATE SET n=event_counts.n+excluded.n";
// Rows whose count fell to zero are skipped, which is why CountByState leaves empty states out.
constexpr std::string_view kCountByState =
    "SELECT state,n FROM event_counts WHERE game_id=? AND n>0";
// A new event is due from its arrival: the lease search reads the due events
// in order of the time they became due, which for new ones is arrival.
constexpr std::string_view kInsert =
    "INSERT INTO events(game_id,event_id,payload,digest,next_at,created_at) "
    "VALUES(?,?,?,?,?,?)";
constexpr std::string_view kSelectRecord =
    "SELECT payload,state,attempts,result,last_error FROM events WHERE game_id=? AND event_id=?";
constexpr std::string_view kSelectState =
    "SELECT state,attempts FROM events WHERE game_id=? AND event_id=?";
// The trailing AND 0 makes the WHERE clause false, so no row changes. The statement is run only
// for the lock it takes.
constexpr std::string_view kLockGame = "UPDATE events SET state=state WHERE game_id=? AND 0";
// Due events lie at the front of events_due_idx, in the order of the time
// each became due: the search reads one entry, or the few leases of other
// workers that passed their next attempt's time.
constexpr std::string_view kSelectDue =
    "SELECT event_id,state FROM events WHERE game_id=? AND state IN "
    "('pending','accepted','sending') AND next_at<=? AND lease_until<=? ORDER BY "
    "next_at,created_at,event_id LIMIT 1";
// The lease's end is also the next attempt's time, so a leased event leaves
// the front of the due order until its lease has passed.
constexpr std::string_view kLease =
    "UPDATE events SET state='sending',attempts=attempts+1,lease_until=?,next_at=? WHERE "
    "game_id=? AND event_id=?";
// Clears lease_until to zero, so the event's next due time is governed by next_at alone.
constexpr std::string_view kFinish =
    "UPDATE events SET state=?,attempts=?,result=?,last_error=?,lease_until=0,next_at=? WHERE "
    "game_id=? AND event_id=?";
// The state='failed' guard makes the update touch no row in any other state, and Retry reports
// that as ErrConflict. Attempts and next_at are reset, so the event is due at once.
constexpr std::string_view kRetry =
    "UPDATE events SET state='pending',attempts=0,next_at=0,lease_until=0,last_error='' WHERE "
    "game_id=? AND event_id=? AND state='failed'";
// One state per run, for its count. The IN list is the condition of
// events_due_idx: with it the update seeks among the game's undelivered
// events instead of walking its history.
constexpr std::string_view kFailState =
    "UPDATE events SET state='failed',last_error=? WHERE game_id=? AND state IN "
    "('pending','accepted','sending') AND state=?";
// Pages strictly after the cursor in event_id order; delivered events never appear in an export.
constexpr std::string_view kExport =
    "SELECT payload FROM events WHERE game_id=? AND state!='delivered' AND event_id>? ORDER BY "
    "event_id LIMIT 101";

std::unexpected<Error> Invalid() { return Fail(ErrInvalid); }

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// "^[a-zA-Z0-9:_-]{1,128}$"
bool ValidEventID(std::string_view id) {
  if (id.empty() || id.size() > kMaxIDLength) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return IsAsciiLetter(c) || IsAsciiDigit(c) || c == ':' || c == '_' || c == '-';
  });
}

// "^[a-zA-Z_][a-zA-Z0-9_]{0,63}$"
bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  if (!IsAsciiLetter(name[0]) && name[0] != '_') return false;
  return std::all_of(name.begin() + 1, name.end(),
                     [](char c) { return IsAsciiLetter(c) || IsAsciiDigit(c) || c == '_'; });
}

bool ValidLength(std::string_view s, size_t max) { return !s.empty() && s.size() <= max; }

// Accepts only booleans, numbers and strings of at most kMaxText bytes. Null, arrays and objects
// make Validate fail.
bool ValidDataValue(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::kBool:
      return true;
    case json::Kind::kNumber:
      // A number built from a double is taken as it is; a literal must read
      // as a finite double.
      return v.number_text().empty() || v.AsDouble().has_value();
    case json::Kind::kString:
      return v.string().size() <= kMaxText;
    default:
      return false;
  }
}

// Null leaves the time unchanged, like every scalar.
Status ReadTime(const json::Value& v, Time* out) {
  if (v.is_null()) return OkStatus();
  if (!v.is_string()) return Fail(Error(json::kTypeError, "json: time must be a string"));
  TAVRIN_ASSIGN_OR_RETURN(*out, Time::ParseRFC3339(v.string()));
  return OkStatus();
}

Status ReadOptionalTime(const json::Value& v, std::optional<Time>* out) {
  // Unlike ReadTime, null here clears the optional, so an explicit null redeemedAt removes a value
  // read earlier.
  if (v.is_null()) {
    out->reset();
    return OkStatus();
  }
  Time t;
  TAVRIN_TRY(ReadTime(v, &t));
  *out = t;
  return OkStatus();
}

// Rebuilds an Event from a stored canonical payload, using the default decode options.
Result<Event> ParsePayload(std::string_view payload) {
  TAVRIN_ASSIGN_OR_RETURN(json::Value v, json::Parse(payload));
  Event e;
  TAVRIN_TRY(ReadEvent(v, &e));
  return e;
}

// Renders the list the same way WriteBundle does: null when absent, an array otherwise.
// ExportAfter and Import both hash this text, so their digests only agree if both go through it.
Result<std::string> EventsJSON(const std::optional<std::vector<Event>>& events) {
  json::Writer w;
  if (!events) {
    w.Null();
  } else {
    w.BeginArray();
    for (const Event& e : *events) WriteEvent(w, e);
    w.EndArray();
  }
  return std::move(w).Finish();
}

// Moves `n` events of the game from state `from` to state `to` in the
// counts, through the transaction that moves the events themselves. An
// empty `from` adds new events.
Status MoveCounts(const Context& ctx, sql::Executor& tx, std::string_view game_id,
                  std::string_view from, std::string_view to, int64_t n) {
  // Either case skips both writes. n is zero when FailUndelivered found no rows in a state; from
  // equals to when Claim re-leases an event whose lease expired while it was still "sending".
  if (from == to || n == 0) return OkStatus();
  // Example: claiming a pending event adds -1 to the "pending" row and +1 to the "sending" row.
  if (!from.empty()) TAVRIN_TRY(tx.Exec(ctx, kAddCount, {game_id, from, -n}));
  TAVRIN_TRY(tx.Exec(ctx, kAddCount, {game_id, to, n}));
  return OkStatus();
}

}  // namespace

Status Event::Validate(const Clock& clock) const {
  if (!ValidEventID(ID) || !ValidLength(GameID, 64) || !ValidLength(PlayerID, 128) ||
      !ValidLength(Code, 128)) {
    return Invalid();
  }
  const Time latest = clock.NowTime().Add(kMaxClockSkew);
  if (OccurredAt.IsZero() || OccurredAt > latest) return Invalid();
  // Data may be empty only when RedeemedAt is set. A set RedeemedAt must obey the same non-zero
  // and skew bounds as OccurredAt.
  if (!RedeemedAt) {
    if (Data.empty()) return Invalid();
  } else if (RedeemedAt->IsZero() || *RedeemedAt > latest) {
    return Invalid();
  }
  if (Data.size() > kMaxEntries || Labels.size() > kMaxEntries) return Invalid();
  // Every data key needs a valid name and a label that is non-blank after trimming and at most
  // kMaxLabel bytes. Labels that have no data key are not checked here.
  for (const auto& [name, value] : Data) {
    if (!ValidName(name)) return Invalid();
    auto label = Labels.find(name);
    if (label == Labels.end() || text::TrimSpace(label->second).empty() ||
        label->second.size() > kMaxLabel) {
      return Invalid();
    }
    if (!ValidDataValue(value)) return Invalid();
  }
  return OkStatus();
}

void WriteEvent(json::Writer& w, const Event& e) {
  w.BeginObject();
  w.Key("eventId").String(e.ID);
  w.Key("gameId").String(e.GameID);
  w.Key("playerId").String(e.PlayerID);
  w.Key("cdkey").String(e.Code);
  w.Key("occurredAt").String(e.OccurredAt.RFC3339());
  if (e.RedeemedAt) w.Key("redeemedAt").String(e.RedeemedAt->RFC3339());
  if (!e.Data.empty()) {
    w.Key("data").BeginObject();
    // Values as they are: a literal keeps its text until the canonical pass.
    for (const auto& [name, value] : e.Data) w.Key(name).Tree(value, /*numbers_as_doubles=*/false);
    w.EndObject();
  }
  if (!e.Labels.empty()) {
    w.Key("fieldLabels").BeginObject();
    for (const auto& [name, label] : e.Labels) w.Key(name).String(label);
    w.EndObject();
  }
  w.EndObject();
}

void WriteRecord(json::Writer& w, const Record& r) {
  w.BeginObject();
  w.Key("event");
  WriteEvent(w, r.Event);
  w.Key("state").String(r.State);
  w.Key("attempts").Int(r.Attempts);
  // Result holds raw JSON, so it is inserted unquoted, exactly as stored.
  if (!r.Result.empty()) w.Key("result").Raw(r.Result);
  if (!r.LastError.empty()) w.Key("lastError").String(r.LastError);
  w.EndObject();
}

void WriteBundle(json::Writer& w, const Bundle& b) {
  w.BeginObject();
  w.Key("version").Int(b.Version);
  w.Key("events");
  if (!b.Events) {
    w.Null();
  } else {
    w.BeginArray();
    for (const Event& e : *b.Events) WriteEvent(w, e);
    w.EndArray();
  }
  w.Key("sha256").String(b.SHA256);
  if (!b.NextAfterID.empty()) w.Key("nextAfterId").String(b.NextAfterID);
  w.Key("hasMore").Bool(b.HasMore);
  w.EndObject();
}

Result<std::string> EventJSON(const Event& e) {
  json::Writer w;
  WriteEvent(w, e);
  return std::move(w).Finish();
}

Result<std::string> RecordJSON(const Record& r) {
  json::Writer w;
  WriteRecord(w, r);
  return std::move(w).Finish();
}

Result<std::string> BundleJSON(const Bundle& b) {
  json::Writer w;
  WriteBundle(w, b);
  return std::move(w).Finish();
}

Status ReadEvent(const json::Value& v, Event* out, const json::DecodeOptions& opts) {
  // Each lambda writes straight into *out, and DecodeObject drives them through this table by key.
  const std::array<json::Field, 8> fields = {{
      {"eventId", [out](const json::Value& x) { return json::ReadString(x, &out->ID); }},
      {"gameId", [out](const json::Value& x) { return json::ReadString(x, &out->GameID); }},
      {"playerId", [out](const json::Value& x) { return json::ReadString(x, &out->PlayerID); }},
      {"cdkey", [out](const json::Value& x) { return json::ReadString(x, &out->Code); }},
      {"occurredAt", [out](const json::Value& x) { return ReadTime(x, &out->OccurredAt); }},
      {"redeemedAt", [out](const json::Value& x) { return ReadOptionalTime(x, &out->RedeemedAt); }},
      {"data", [out](const json::Value& x) { return json::ReadValueMap(x, &out->Data); }},
      {"fieldLabels", [out](const json::Value& x) { return json::ReadStringMap(x, &out->Labels); }},
  }};
  return json::DecodeObject(v, fields, opts);
}

Status ReadRecord(const json::Value& v, Record* out, const json::DecodeOptions& opts,
                  std::string_view source) {
  auto read_result = [out, source](const json::Value& x) -> Status {
    if (x.is_null()) {
      out->Result.clear();
      return OkStatus();
    }
    // The range check guards the substr call. An empty source, or a span that is empty or runs
    // past the source's end, falls back to rewriting x from the tree.
    if (!source.empty() && x.begin() < x.end() && x.end() <= source.size()) {
      TAVRIN_ASSIGN_OR_RETURN(out->Result,
                              json::Compact(source.substr(x.begin(), x.end() - x.begin())));
      return OkStatus();
    }
    json::Writer w;
    w.Tree(x, /*numbers_as_doubles=*/false);
    TAVRIN_ASSIGN_OR_RETURN(out->Result, std::move(w).Finish());
    return OkStatus();
  };
  const std::array<json::Field, 5> fields = {{
      {"event", [out, &opts](const json::Value& x) { return ReadEvent(x, &out->Event, opts); }},
      {"state", [out](const json::Value& x) { return json::ReadString(x, &out->State); }},
      {"attempts", [out](const json::Value& x) { return json::ReadInt64(x, &out->Attempts); }},
      {"result", read_result},
      {"lastError", [out](const json::Value& x) { return json::ReadString(x, &out->LastError); }},
  }};
  return json::DecodeObject(v, fields, opts);
}

Status ReadBundle(const json::Value& v, Bundle* out, const json::DecodeOptions& opts) {
  // Builds into a local vector, so a failing item leaves out->Events as it was. Null makes Events
  // absent rather than empty.
  auto read_events = [out, &opts](const json::Value& x) -> Status {
    if (x.is_null()) {
      out->Events.reset();
      return OkStatus();
    }
    if (!x.is_array()) return Fail(Error(json::kTypeError, "json: events must be a list"));
    std::vector<Event> events;
    events.reserve(x.array().size());
    for (const json::Value& item : x.array()) {
      Event e;
      TAVRIN_TRY(ReadEvent(item, &e, opts));
      events.push_back(std::move(e));
    }
    out->Events = std::move(events);
    return OkStatus();
  };
  const std::array<json::Field, 5> fields = {{
      {"version", [out](const json::Value& x) { return json::ReadInt64(x, &out->Version); }},
      {"events", read_events},
      {"sha256", [out](const json::Value& x) { return json::ReadString(x, &out->SHA256); }},
      {"nextAfterId",
       [out](const json::Value& x) { return json::ReadString(x, &out->NextAfterID); }},
      {"hasMore", [out](const json::Value& x) { return json::ReadBool(x, &out->HasMore); }},
  }};
  return json::DecodeObject(v, fields, opts);
}

// Uses the same three steps as Put (write, canonicalize, hash) but skips validation and the size
// limit. For a valid event, the digest therefore equals the one Put stores.
Result<Canonical> CanonicalEvent(const Event& e) {
  TAVRIN_ASSIGN_OR_RETURN(std::string text, EventJSON(e));
  TAVRIN_ASSIGN_OR_RETURN(std::string payload, json::Canonical(text));
  std::string digest = crypto::Sha256Hex(payload);
  return Canonical{std::move(payload), std::move(digest)};
}

Result<bool> Put(const Context& ctx, sql::Executor& tx, const Event& event, const Clock& clock) {
  TAVRIN_TRY(event.Validate(clock));
  auto text = EventJSON(event);
  // The limit is on the event as the caller's fields write it, before the
  // canonical pass can shorten number literals.
  if (!text || text->size() > kMaxEventJSON) return Invalid();
  auto payload = json::Canonical(*text);
  if (!payload) return Invalid();
  std::string digest = crypto::Sha256Hex(*payload);

  // An existing row with the same game and ID decides the outcome before the backlog check. The
  // same digest is an idempotent replay and returns false, even when the backlog is full; a
  // different digest is ErrConflict.
  TAVRIN_ASSIGN_OR_RETURN(std::optional<sql::Row> stored,
                          tx.QueryRow(ctx, kSelectDigest, {event.GameID, event.ID}));
  if (stored) {
    std::string stored_digest;
    TAVRIN_TRY(stored->Scan(&stored_digest));
    if (stored_digest == digest) return false;
    return Fail(ErrConflict);
  }

  // Adds up every non-delivered count. Example: pending 99,990 plus failed 10 gives 100,000, which
  // reaches kBacklogLimit and refuses the insert.
  int64_t backlog = 0;
  {
    TAVRIN_ASSIGN_OR_RETURN(sql::Rows counts, tx.Query(ctx, kCountBacklog, {event.GameID}));
    for (;;) {
      TAVRIN_ASSIGN_OR_RETURN(bool more, counts.Next());
      if (!more) break;
      int64_t n = 0;
      TAVRIN_TRY(counts.row().Scan(&n));
      backlog += n;
    }
  }
  if (backlog >= kBacklogLimit) return Fail(ErrBacklogFull);

  const int64_t now = clock.NowUnixMilli();
  // next_at and created_at both get the arrival time, so a new event is due immediately.
  TAVRIN_TRY(tx.Exec(ctx, kInsert, {event.GameID, event.ID, *payload, digest, now, now}));
  TAVRIN_TRY(MoveCounts(ctx, tx, event.GameID, "", "pending", 1));
  return true;
}

Result<Record> Get(const Context& ctx, sql::DB& db, std::string_view game_id,
                   std::string_view event_id) {
  TAVRIN_ASSIGN_OR_RETURN(std::optional<sql::Row> row,
                          db.QueryRow(ctx, kSelectRecord, {game_id, event_id}));
  if (!row) return Fail(ErrNotFound);
  std::string payload, result;
  Record rec;
  // The result column is scanned as text and kept as raw JSON in the Record.
  TAVRIN_TRY(row->Scan(&payload, &rec.State, &rec.Attempts, &result, &rec.LastError));
  TAVRIN_ASSIGN_OR_RETURN(rec.Event, ParsePayload(payload));
  rec.Result = std::move(result);
  return rec;
}

Result<Record> Claim(const Context& ctx, sql::DB& db, std::string_view game_id,
                     const Clock& clock) {
  std::string event_id;
  {
    TAVRIN_ASSIGN_OR_RETURN(std::unique_ptr<sql::Tx> tx, db.Begin(ctx));
    const int64_t now = clock.NowUnixMilli();
    // Matches no row, but takes the write lock (SQLite) or the game's lock
    // (PostgreSQL) before the search, so two workers never lease one event.
    TAVRIN_TRY(tx->Exec(ctx, kLockGame, {game_id}));
    TAVRIN_ASSIGN_OR_RETURN(std::optional<sql::Row> due,
                            tx->QueryRow(ctx, kSelectDue, {game_id, now, now}));
    if (!due) return Fail(ErrNotFound);
    std::string state;
    TAVRIN_TRY(due->Scan(&event_id, &state));
    // Example: with now = 1,000,000 ms, until = 1,060,000. If no outcome arrives by then, the
    // event becomes due again.
    const int64_t until = now + kLeaseMillis;
    TAVRIN_TRY(tx->Exec(ctx, kLease, {until, until, game_id, event_id}));
    // Moves the count from the state that was read. A pending or accepted event moves to
    // "sending"; an expired "sending" lease moves nothing.
    TAVRIN_TRY(MoveCounts(ctx, *tx, game_id, state, "sending", 1));
    TAVRIN_TRY(tx->Commit());
  }
  // The transaction has given its connection back: with one connection the
  // read below would otherwise wait for itself.
  return Get(ctx, db, game_id, event_id);
}

Status Finish(const Context& ctx, sql::DB& db, const Event& event, std::string_view state,
              std::string_view result, std::string_view last_error, const Clock& clock) {
  // One transaction: the state read, the state written and the counts moved
  // belong together.
  TAVRIN_ASSIGN_OR_RETURN(std::unique_ptr<sql::Tx> tx, db.Begin(ctx));
  // Takes the same lock statement as Claim before reading the state, so the read-then-write below
  // works on a stable state for the game.
  TAVRIN_TRY(tx->Exec(ctx, kLockGame, {event.GameID}));
  TAVRIN_ASSIGN_OR_RETURN(std::optional<sql::Row> row,
                          tx->QueryRow(ctx, kSelectState, {event.GameID, event.ID}));
  if (!row) return Fail(ErrNotFound);
  std::string stored;
  int64_t attempts = 0;
  TAVRIN_TRY(row->Scan(&stored, &attempts));
  // Delivered is final: a stale outcome from an expired lease must not undo it.
  if (stored == "delivered") return OkStatus();
  std::string_view new_state = state;
  std::string_view new_error = last_error;
  // Example: a "pending" outcome with 12 stored attempts becomes "failed" with RETRY_EXHAUSTED,
  // and the worker's error text is replaced.
  if (state == "pending" && attempts >= kMaxAttempts) {
    new_state = "failed";
    new_error = "RETRY_EXHAUSTED";
  }
  // The delay doubles with attempts, capped at 2^8 seconds. Attempts 0 gives 1,000 ms, 3 gives
  // 8,000 ms, and 10 or more gives 256,000 ms. next_at is written with this delay for every
  // outcome.
  int64_t delay_ms = (int64_t{1} << std::clamp<int64_t>(attempts, 0, 8)) * 1000;
  int64_t written_attempts = attempts;
  if (new_state == "accepted") {
    // A receipt may take any number of cycles: waiting for it is no failure.
    delay_ms = 5000;
    written_attempts = 0;
  }
  TAVRIN_TRY(tx->Exec(ctx, kFinish,
                      {new_state, written_attempts, result, new_error,
                       clock.NowUnixMilli() + delay_ms, event.GameID, event.ID}));
  // Counts move from the stored state, which may differ from "sending" if another worker re-leased
  // the event in the meantime.
  TAVRIN_TRY(MoveCounts(ctx, *tx, event.GameID, stored, new_state, 1));
  return tx->Commit();
}

Status Retry(const Context& ctx, sql::DB& db, std::string_view game_id, std::string_view event_id) {
  TAVRIN_ASSIGN_OR_RETURN(std::unique_ptr<sql::Tx> tx, db.Begin(ctx));
  TAVRIN_ASSIGN_OR_RETURN(int64_t changed, tx->Exec(ctx, kRetry, {game_id, event_id}));
  // Zero changed rows means the event is missing or not failed; both cases report ErrConflict.
  if (changed == 0) return Fail(ErrConflict);
  // changed is the number of rows the guarded update hit, so the counts move by exactly that many.
  TAVRIN_TRY(MoveCounts(ctx, *tx, game_id, "failed", "pending", changed));
  return tx->Commit();
}

Status FailUndelivered(const Context& ctx, sql::DB& db, std::string_view game_id,
                       std::string_view last_error) {
  TAVRIN_ASSIGN_OR_RETURN(std::unique_ptr<sql::Tx> tx, db.Begin(ctx));
  // Accepted events are not in this loop and keep their state.
  for (std::string_view from : {"pending", "sending"}) {
    TAVRIN_ASSIGN_OR_RETURN(int64_t changed,
                            tx->Exec(ctx, kFailState, {last_error, game_id, from}));
    TAVRIN_TRY(MoveCounts(ctx, *tx, game_id, from, "failed", changed));
  }
  return tx->Commit();
}

Result<std::map<std::string, int64_t>> CountByState(const Context& ctx, sql::DB& db,
                                                    std::string_view game_id) {
  // Reads the kept counts only, never the events table, so the cost does not grow with the log.
  TAVRIN_ASSIGN_OR_RETURN(sql::Rows rows, db.Query(ctx, kCountByState, {game_id}));
  std::map<std::string, int64_t> counts;
  for (;;) {
    TAVRIN_ASSIGN_OR_RETURN(bool more, rows.Next());
    if (!more) break;
    std::string state;
    int64_t n = 0;
    TAVRIN_TRY(rows.row().Scan(&state, &n));
    counts[state] = n;
  }
  return counts;
}

Result<Bundle> ExportAfter(const Context& ctx, sql::DB& db, std::string_view game_id,
                           std::string_view after_id) {
  // An after_id longer than any valid ID is refused. An empty one starts from the first page,
  // since every ID stored through Put is non-empty.
  if (after_id.size() > kMaxIDLength) return Invalid();
  std::vector<Event> events;
  {
    TAVRIN_ASSIGN_OR_RETURN(sql::Rows rows, db.Query(ctx, kExport, {game_id, after_id}));
    for (;;) {
      TAVRIN_ASSIGN_OR_RETURN(bool more, rows.Next());
      if (!more) break;
      std::string payload;
      TAVRIN_TRY(rows.row().Scan(&payload));
      TAVRIN_ASSIGN_OR_RETURN(Event e, ParsePayload(payload));
      events.push_back(std::move(e));
    }
  }
  Bundle b;
  b.Version = 1;
  // Up to 101 rows come back, and a 101st means more exist. Example: 150 undelivered events give a
  // first page of 100, with NextAfterID set to the 100th ID and HasMore true, then a page of 50.
  if (events.size() > kPageSize) {
    events.resize(kPageSize);
    b.HasMore = true;
  }
  // An empty page leaves NextAfterID empty, and WriteBundle then omits it.
  if (!events.empty()) b.NextAfterID = events.back().ID;
  b.Events = std::move(events);
  // Events is always present here, possibly empty, so an export hashes "[]" rather than null.
  TAVRIN_ASSIGN_OR_RETURN(std::string list, EventsJSON(b.Events));
  b.SHA256 = crypto::Sha256Hex(list);
  return b;
}

Status Import(const Context& ctx, sql::DB& db, std::string_view game_id, const Bundle& bundle,
              const Clock& clock) {
  // Checks run in order: version 1, at most one page, then the digest recomputed over the events
  // list exactly as ExportAfter hashed it.
  if (bundle.Version != 1) return Invalid();
  if (bundle.Events && bundle.Events->size() > kPageSize) return Invalid();
  auto list = EventsJSON(bundle.Events);
  if (!list || crypto::Sha256Hex(*list) != bundle.SHA256) return Invalid();

  // One transaction for the whole page. Any failing event returns before Commit is reached.
  TAVRIN_ASSIGN_OR_RETURN(std::unique_ptr<sql::Tx> tx, db.Begin(ctx));
  if (bundle.Events) {
    for (const Event& e : *bundle.Events) {
      // Every event must belong to the game being imported into.
      if (e.GameID != game_id) return Invalid();
      // Put returns false for an event already stored with the same content, so re-importing a
      // page succeeds. Differing content stops the import with the wrapped ErrConflict.
      if (auto put = Put(ctx, *tx, e, clock); !put) {
        return Fail(Error::Wrap("import event", std::move(put).error()));
      }
    }
  }
  return tx->Commit();
}

}  // namespace tavrin::events
