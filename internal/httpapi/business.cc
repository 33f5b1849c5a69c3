/*
 * Serves the game's business routes as plain functions over a shared Frame: gift codes, gift
 * reservations and claims, player archives, progress events, event export and import, and sync
 * status. registerBusiness binds each function into a closure that holds the frame and registers
 * it through handleGame as a blocking handler with its own body cap. Handlers read path values or
 * a strict JSON body. When unstorable or unstorablePath reports true they answer through
 * notStored; otherwise they call gameplay, events or the worker and write the result or a business
 * error. readArchiveSave and afterBound prepare inputs: the archive's raw bytes and the export
 * bound.
 */
#include "internal/httpapi/business.h"

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "internal/events/events.h"
#include "internal/gameplay/gameplay.h"
#include "internal/httpapi/frame.h"
#include "internal/platform/http/request.h"
#include "internal/platform/sql/sql.h"

namespace tavrin::httpapi {

// The decode is strict, so only these two keys are accepted. Data keeps the client's exact bytes:
// {"data":{"a": 1}} stores {"a": 1} with its space.
Status readArchiveSave(const json::Value& v, std::string_view text, archiveSave* out) {
  const json::Field fields[] = {
      {"expectedVersion",
       [out](const json::Value& x) { return json::ReadInt64(x, &out->ExpectedVersion); }},
      {"data",
       [out, text](const json::Value& x) -> Status {
         // The service keeps the document byte for byte, so take its span
         // rather than a re-encoding of the parsed value.
         if (x.end() > text.size()) {
           // Offsets beyond the body are refused rather than read past its end.
           return Fail(Error(json::kTypeError, "archive data outside the body"));
         }
         // The span is [begin, end) of the value within the body text.
         out->Data = std::string(text.substr(x.begin(), x.end() - x.begin()));
         return OkStatus();
       }},
  };
  return json::DecodeObject(v, fields, kStrict);
}

namespace {

using FramePtr = std::shared_ptr<const Frame>;

// The decoded body of a reservation request.
struct reservationRequest {
  std::string PlayerID;
  std::string Code;
  std::string IdempotencyKey;
};

http::Response giftCode(const Frame& f, http::Request& r) {
  // An unstorable path is answered before the service is called.
  if (unstorablePath(r)) return notStored();
  http::Response w;
  std::string code(r.PathValue("code"));
  // The answer echoes the code from the path next to the service's flag.
  Result<bool> enabled = f.gameplay->Code(r.context, code);
  result(w, enabled, [&code](json::Writer& jw, bool on) {
    jw.BeginObject().Key("cdkey").String(code).Key("enabled").Bool(on).EndObject();
  });
  return w;
}

http::Response reserve(const Frame& f, http::Request& r) {
  http::Response w;
  reservationRequest body;
  const json::Field fields[] = {
      {"playerId", [&body](const json::Value& x) { return json::ReadString(x, &body.PlayerID); }},
      {"cdkey", [&body](const json::Value& x) { return json::ReadString(x, &body.Code); }},
      {"idempotencyKey",
       [&body](const json::Value& x) { return json::ReadString(x, &body.IdempotencyKey); }},
  };
  if (!readJSON(w, r, fields)) return w;
  // Both the player id and the code are checked. In the unstorable case the answer comes from
  // CheckReserve instead of the service.
  if (unstorable({body.PlayerID, body.Code})) {
    return notStored(gameplay::CheckReserve(body.PlayerID, body.Code, body.IdempotencyKey));
  }
  result(w, f.gameplay->Reserve(r.context, body.PlayerID, body.Code, body.IdempotencyKey),
         gameplay::WriteClaim);
  return w;
}

http::Response getClaim(const Frame& f, http::Request& r) {
  if (unstorablePath(r)) return notStored();
  http::Response w;
  result(w, f.gameplay->GetClaim(r.context, r.PathValue("claimID")), gameplay::WriteClaim);
  return w;
}

http::Response confirmClaim(const Frame& f, http::Request& r) {
  if (unstorablePath(r)) return notStored();
  http::Response w;
  result(w, f.gameplay->Confirm(r.context, r.PathValue("claimID")), gameplay::WriteClaim);
  return w;
}

http::Response loadArchive(const Frame& f, http::Request& r) {
  if (unstorablePath(r)) return notStored();
  http::Response w;
  result(w, f.gameplay->LoadArchive(r.context, r.PathValue("playerID"), r.PathValue("slot")),
         gameplay::WriteArchive);
  return w;
}

http::Response saveArchive(const Frame& f, http::Request& r) {
  http::Response w;
  archiveSave body;
  auto decode = [&body](const json::Value& v, std::string_view text) {
    return readArchiveSave(v, text, &body);
  };
  // The body is read before the path is checked, so the unstorable answer can use CheckSave on the
  // decoded version and data.
  if (!readSizedJSON(w, r, decode, kArchiveBodyCap)) return w;
  const std::string_view player = r.PathValue("playerID");
  const std::string_view slot = r.PathValue("slot");
  if (unstorablePath(r)) {
    return notStored(gameplay::CheckSave(player, slot, body.ExpectedVersion, body.Data));
  }
  result(w, f.gameplay->SaveArchive(r.context, player, slot, body.ExpectedVersion, body.Data),
         gameplay::WriteArchive);
  return w;
}

http::Response progress(const Frame& f, http::Request& r) {
  http::Response w;
  events::Event event;
  auto decode = [&event](const json::Value& v, std::string_view) {
    return events::ReadEvent(v, &event, kStrict);
  };
  if (!readSizedJSON(w, r, decode, kEventBodyCap)) return w;
  // An event without a game id is filled in with the configured one.
  if (event.GameID.empty()) event.GameID = f.config.Game.ID;
  // The unstorable case goes through CheckProgress, not Progress, so nothing is stored.
  if (unstorable({event.PlayerID})) return notStored(f.gameplay->CheckProgress(event));
  Result<events::Record> record = f.gameplay->Progress(r.context, event);
  if (!record) {
    businessError(w, record.error());
    return w;
  }
  // An accepted event answers 202 with its record.
  write(w, 202, [&record](json::Writer& jw) { events::WriteRecord(jw, *record); });
  return w;
}

http::Response getEvent(const Frame& f, http::Request& r) {
  if (unstorablePath(r)) return notStored();
  http::Response w;
  // The event is read directly from the database under the configured game id.
  result(w, events::Get(r.context, *f.gameplay->DB, f.config.Game.ID, r.PathValue("eventID")),
         events::WriteRecord);
  return w;
}

void writeFlag(json::Writer& jw, std::string_view key) {
  jw.BeginObject().Key(key).Bool(true).EndObject();
}

http::Response retryEvent(const Frame& f, http::Request& r) {
  http::Response w;
  // Without a worker nothing can send the event again, and that is a
  // precondition the caller cannot meet: the same answer as a wrong state.
  if (!f.worker) {
    businessError(w, Error(events::ErrConflict));
    return w;
  }
  // The worker check comes first, so without a worker every id, storable or not, gets the conflict
  // answer.
  if (unstorablePath(r)) return notStored();
  Status st = f.worker->Retry(r.context, r.PathValue("eventID"));
  if (!st) {
    businessError(w, st.error());
    return w;
  }
  write(w, 200, [](json::Writer& jw) { writeFlag(jw, "retrying"); });
  return w;
}

// ExportAfter refuses longer after ids before any statement.
constexpr size_t kMaxAfterID = 128;

// An after id that cannot be stored, as a bound that selects the same ids in
// byte order. Stored ids are ASCII from '-' to 'z', so every id passes a NUL
// exactly as it passes the end of the text before it, and stays below any
// byte from 0x80 on exactly as below a DEL. Too long an id is left for the
// log's own refusal.
std::string afterBound(std::string after) {
  // Storable ids and ids over 128 bytes are returned unchanged; the log refuses the long ones.
  if (!unstorable({after}) || after.size() > kMaxAfterID) return after;
  // cut is the index of the first NUL or high byte, e.g. 2 for "ab\0x" and for "ab\xff".
  const size_t cut = static_cast<size_t>(
      std::ranges::find_if(after, [](char c) { return c == '\0' || (c & 0x80) != 0; }) -
      after.begin());
  // If neither byte is found, cut is the size and after[cut] is the string's terminating NUL.
  const bool nul = after[cut] == '\0';
  after.resize(cut);
  // "ab\0x" becomes "ab", while "ab\xff" becomes "ab\x7f", which sorts after every stored id
  // beginning "ab".
  if (!nul) after.push_back('\x7f');
  return after;
}

http::Response exportEvents(const Frame& f, http::Request& r) {
  http::Response w;
  // A missing afterId becomes "", which afterBound returns as it is.
  std::string after = afterBound(r.QueryValue("afterId").value_or(""));
  result(w, events::ExportAfter(r.context, *f.gameplay->DB, f.config.Game.ID, after),
         events::WriteBundle);
  return w;
}

http::Response importEvents(const Frame& f, http::Request& r) {
  http::Response w;
  events::Bundle bundle;
  auto decode = [&bundle](const json::Value& v, std::string_view) {
    return events::ReadBundle(v, &bundle, kStrict);
  };
  if (!readSizedJSON(w, r, decode, kImportBodyCap)) return w;
  // The import uses the gameplay clock and the configured game id.
  Status st =
      events::Import(r.context, *f.gameplay->DB, f.config.Game.ID, bundle, *f.gameplay->clock);
  if (!st) {
    businessError(w, st.error());
    return w;
  }
  write(w, 200, [](json::Writer& jw) { writeFlag(jw, "imported"); });
  return w;
}

http::Response syncStatus(const Frame& f, http::Request& r) {
  http::Response w;
  // Transport counts as enabled exactly when a relay URL is configured.
  bool transport = !f.config.Sync.RelayURL.empty();
  result(w, events::CountByState(r.context, *f.gameplay->DB, f.config.Game.ID),
         [transport](json::Writer& jw, const std::map<std::string, int64_t>& counts) {
           jw.BeginObject().Key("backlogLimit").Int(events::kBacklogLimit).Key("events");
           jw.BeginObject();
           // std::map yields the states in byte order of their names.
           for (const auto& [state, count] : counts) jw.Key(state).Int(count);
           jw.EndObject();
           jw.Key("transportEnabled").Bool(transport).EndObject();
         });
  return w;
}

using Route = http::Response (*)(const Frame&, http::Request&);

}  // namespace

Status registerBusiness(http::Router& router, const FramePtr& frame) {
  struct Entry {
    std::string_view method;
    std::string_view suffix;
    Route serve;
    // Only the archive save, events and import entries raise this cap.
    int64_t body_cap = kDefaultBodyCap;
  };
  // The order of registration is part of the API's contract.
  static constexpr std::array<Entry, 12> kRoutes = {{
      {"GET", "/gift-codes/{code}", giftCode},
      {"POST", "/gifts/reservations", reserve},
      {"GET", "/gifts/reservations/{claimID}", getClaim},
      {"POST", "/gifts/reservations/{claimID}/confirm", confirmClaim},
      {"GET", "/archives/{playerID}/{slot}", loadArchive},
      {"PUT", "/archives/{playerID}/{slot}", saveArchive, kArchiveBodyCap},
      {"POST", "/events", progress, kEventBodyCap},
      {"GET", "/events/{eventID}", getEvent},
      {"POST", "/events/{eventID}/retry", retryEvent},
      {"GET", "/export", exportEvents},
      {"POST", "/import", importEvents, kImportBodyCap},
      {"GET", "/sync-status", syncStatus},
  }};
  for (const Entry& e : kRoutes) {
    // The handler holds the frame, so the services outlive every request.
    http::HandlerFunc serve = [frame, route = e.serve](http::Request& r) {
      // The route is a plain function pointer; the closure adds the frame it needs.
      return route(*frame, r);
    };
    // Every route runs as kBlocking with its entry's cap.
    TAVRIN_TRY(handleGame(router, *frame, e.method, e.suffix, std::move(serve),
                          http::Execution::kBlocking, e.body_cap));
  }
  return OkStatus();
}

}  // namespace tavrin::httpapi
