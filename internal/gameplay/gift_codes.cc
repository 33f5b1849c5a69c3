/*
 * Runs gift-code redemption on the SQL store. Codes are upserted from numbered command batches
 * behind a stored cursor. A player reserves one code under an idempotency key, and the claim is
 * confirmed later. Progress events are accepted only from players who hold a confirmed claim.
 * Reserve and Confirm each write the claim row and its event through events::Put inside one
 * transaction, so a refusal from Put, such as a full backlog, leaves neither behind. Reserve
 * answers a repeat with the stored claim, refuses a second code for the same player, and gives
 * claim events ids starting "claim:", which Progress refuses for its own events.
 */
#include <algorithm>
#include <utility>

#include "internal/gameplay/gameplay.h"
#include "internal/platform/text/text.h"

namespace tavrin::gameplay {
namespace {

using events::ErrConflict;
using events::ErrInvalid;
using events::ErrNotFound;

// Byte limit shared by player ids, codes and idempotency keys. LengthOK also refuses empty text,
// so 128 bytes pass and 129 fail.
constexpr size_t kMaxText = 128;

constexpr std::string_view kSelectCode = "SELECT enabled FROM gift_codes WHERE code=?";
// Every claim SELECT lists the same six columns in the same order, and scanClaim depends on that
// order. Changing one query means changing all three and scanClaim.
constexpr std::string_view kSelectClaimByID =
    "SELECT id,player_id,code,status,filled_at,confirmed_at FROM gift_claims WHERE id=?";
constexpr std::string_view kSelectClaimByKey =
    "SELECT id,player_id,code,status,filled_at,confirmed_at FROM gift_claims WHERE "
    "idempotency_key=?";
constexpr std::string_view kSelectClaimByPlayer =
    "SELECT id,player_id,code,status,filled_at,confirmed_at FROM gift_claims WHERE player_id=?";
// Changes nothing; makes the reservation a writing transaction from its
// first statement, so it holds the write lock before it reads.
constexpr std::string_view kLockCode = "UPDATE gift_codes SET enabled=enabled WHERE code=?";
// Scoped to this service's game, so a player id that belongs to another game in the same store is
// not found.
constexpr std::string_view kSelectMember = "SELECT 1 FROM players WHERE player_id=? AND game_id=?";
// A new claim starts reserved with no confirmed_at. The key is stored only here, so a repeat
// answered under another key never records that key.
constexpr std::string_view kInsertClaim =
    "INSERT INTO gift_claims(id,player_id,code,idempotency_key,status,filled_at) "
    "VALUES(?,?,?,?,'reserved',?)";
// The status condition makes this a no-op for a confirmed claim and for an unknown id. Confirm
// tells these cases apart by reading the row afterwards.
constexpr std::string_view kConfirmClaim =
    "UPDATE gift_claims SET status='confirmed',confirmed_at=? WHERE id=? AND status='reserved'";
// Only a confirmed claim counts. A player whose claim is still reserved gets no row, and Progress
// answers not found.
constexpr std::string_view kSelectConfirmedCode =
    "SELECT code FROM gift_claims WHERE player_id=? AND status='confirmed'";
// With no row, the cursor reads as 0; kStoreCursor creates the row.
constexpr std::string_view kSelectCursor = "SELECT value FROM sync_cursors WHERE name='gift_codes'";
// A new code is registered at the batch time. A known code only takes the new enabled flag and
// keeps its first registered_at.
constexpr std::string_view kUpsertCode =
    "INSERT INTO gift_codes(code,enabled,registered_at) VALUES(?,?,?) ON CONFLICT(code) DO "
    "UPDATE SET enabled=excluded.enabled";
constexpr std::string_view kStoreCursor =
    "INSERT INTO sync_cursors(name,value) VALUES('gift_codes',?) ON CONFLICT(name) DO UPDATE SET "
    "value=excluded.value";

bool LengthOK(std::string_view s) { return !s.empty() && s.size() <= kMaxText; }

// "^[a-zA-Z0-9:_-]{1,128}$"
bool ValidKey(std::string_view key) {
  // The test is byte by byte, so any non-ASCII byte fails, and so does a dot.
  return LengthOK(key) && std::all_of(key.begin(), key.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == ':' || c == '_' || c == '-';
         });
}

// The six claim columns in the order of the SELECTs above.
Result<Claim> scanClaim(const std::optional<sql::Row>& row) {
  // A missing row becomes ErrNotFound, which GetClaim and Confirm pass on for an unknown claim id.
  if (!row) return Fail(ErrNotFound);
  Claim c;
  int64_t filled_at = 0;
  std::optional<int64_t> confirmed_at;
  // confirmed_at is NULL until confirmation, so it scans into an optional and ConfirmedAt stays
  // unset.
  TAVRIN_TRY(row->Scan(&c.ID, &c.PlayerID, &c.Code, &c.Status, &filled_at, &confirmed_at));
  // Times are stored as Unix milliseconds and rebuilt from them.
  c.FilledAt = Time::FromUnixMilli(filled_at);
  if (confirmed_at) c.ConfirmedAt = Time::FromUnixMilli(*confirmed_at);
  return c;
}

// Both claim events are built from the stored milliseconds alone, so a
// repeated confirmation writes the very same event and Put leaves it be.
events::Event ClaimEvent(std::string_view game_id, const Claim& c, std::string_view suffix,
                         Time occurred_at) {
  events::Event e;
  // For example, a claim id of 32 hex characters with ":confirmed" gives an id of 6 + 32 + 10 = 48
  // characters.
  e.ID = "claim:" + c.ID + std::string(suffix);
  e.GameID = std::string(game_id);
  e.PlayerID = c.PlayerID;
  e.Code = c.Code;
  e.OccurredAt = occurred_at;
  // Both claim events carry the reservation time as RedeemedAt; only OccurredAt differs between
  // them.
  e.RedeemedAt = c.FilledAt;
  return e;
}

}  // namespace

// Checks only the shape of the input: player and code must be 1 to 128 bytes, and the key must
// pass ValidKey. It reads nothing, so whether the player or code exists is left to Reserve.
Status CheckReserve(std::string_view player_id, std::string_view code,
                    std::string_view idempotency_key) {
  if (!LengthOK(player_id) || !LengthOK(code)) return Fail(ErrInvalid);
  if (!ValidKey(idempotency_key)) return Fail(ErrInvalid);
  return OkStatus();
}

// Answers the enabled flag of an exactly matching code; an absent code gives ErrNotFound.
Result<bool> Service::Code(const Context& ctx, std::string_view code) const {
  TAVRIN_ASSIGN_OR_RETURN(std::optional<sql::Row> row, DB->QueryRow(ctx, kSelectCode, {code}));
  if (!row) return Fail(ErrNotFound);
  bool enabled = false;
  TAVRIN_TRY(row->Scan(&enabled));
  return enabled;
}

Result<Claim> Service::GetClaim(const Context& ctx, std::string_view claim_id) const {
  TAVRIN_ASSIGN_OR_RETURN(std::optional<sql::Row> row,
                          DB->QueryRow(ctx, kSelectClaimByID, {claim_id}));
  return scanClaim(row);
}

// Checks run in a fixed order and the first failure answers: the idempotency key, then the
// player's existing claim, then membership in this game, then the code. A claim stored under the
// same key is returned as it is, even after confirmation, but only if the player and code match.
// This order means a player of another game asking for a disabled code gets not found, not
// conflict.
Result<Claim> Service::Reserve(const Context& ctx, std::string_view player_id,
                               std::string_view code, std::string_view idempotency_key) const {
  TAVRIN_TRY(CheckReserve(player_id, code, idempotency_key));

  // With one connection, every statement below must go through `tx`.
  TAVRIN_ASSIGN_OR_RETURN(std::unique_ptr<sql::Tx> tx, DB->Begin(ctx));
  TAVRIN_TRY(tx->Exec(ctx, kLockCode, {code}));

  TAVRIN_ASSIGN_OR_RETURN(std::optional<sql::Row> by_key,
                          tx->QueryRow(ctx, kSelectClaimByKey, {idempotency_key}));
  if (by_key) {
    TAVRIN_ASSIGN_OR_RETURN(Claim stored, scanClaim(by_key));
    if (stored.PlayerID == player_id && stored.Code == code) return stored;
    return Fail(ErrConflict);
  }
  TAVRIN_ASSIGN_OR_RETURN(std::optional<sql::Row> by_player,
                          tx->QueryRow(ctx, kSelectClaimByPlayer, {player_id}));
  if (by_player) {
    TAVRIN_ASSIGN_OR_RETURN(Claim stored, scanClaim(by_player));
    // The key is new but the player already holds this code, so the stored claim answers and keeps
    // its first key.
    if (stored.Code == code) return stored;
    return Fail(ErrConflict);
  }

  TAVRIN_ASSIGN_OR_RETURN(std::optional<sql::Row> member,
                          tx->QueryRow(ctx, kSelectMember, {player_id, GameID}));
  // There is no claim and no player row in this game, so an unknown id and a player of another
  // game both answer not found.
  if (!member) return Fail(ErrNotFound);
  TAVRIN_ASSIGN_OR_RETURN(std::optional<sql::Row> code_row, tx->QueryRow(ctx, kSelectCode, {code}));
  if (!code_row) return Fail(ErrNotFound);
  bool enabled = false;
  TAVRIN_TRY(code_row->Scan(&enabled));
  // A disabled code is a conflict, kept distinct from an unknown code, which is not found.
  if (!enabled) return Fail(ErrConflict);

  Claim claim;
  // The id comes from the injected random source, so tests can fix it.
  claim.ID = crypto::RandomHexID(*random);
  // Truncated to milliseconds: a clock at 1700000000123456 µs gives 1700000000123. FilledAt is
  // rebuilt from that value, so the returned claim equals the stored one.
  const int64_t filled_at = clock->NowUnixMilli();
  claim.PlayerID = std::string(player_id);
  claim.Code = std::string(code);
  claim.Status = "reserved";
  claim.FilledAt = Time::FromUnixMilli(filled_at);
  TAVRIN_TRY(tx->Exec(ctx, kInsertClaim,
                      {claim.ID, claim.PlayerID, claim.Code, idempotency_key, filled_at}));
  // The redeemed event occurs at the reservation time. If Put refuses, for example on a full
  // backlog, the error returns before Commit and the claim row is not kept.
  TAVRIN_TRY(events::Put(ctx, *tx, ClaimEvent(GameID, claim, ":redeemed", claim.FilledAt), *clock));
  TAVRIN_TRY(tx->Commit());
  return claim;
}

// Never reads gift_codes, so a code disabled after its reservation can still be confirmed. An
// unknown id updates nothing and then fails in scanClaim with not found.
Result<Claim> Service::Confirm(const Context& ctx, std::string_view claim_id) const {
  TAVRIN_ASSIGN_OR_RETURN(std::unique_ptr<sql::Tx> tx, DB->Begin(ctx));
  const int64_t confirmed_at = clock->NowUnixMilli();
  // A claim confirmed before is left alone and keeps its first time.
  TAVRIN_TRY(tx->Exec(ctx, kConfirmClaim, {confirmed_at, claim_id}));
  TAVRIN_ASSIGN_OR_RETURN(std::optional<sql::Row> row,
                          tx->QueryRow(ctx, kSelectClaimByID, {claim_id}));
  TAVRIN_ASSIGN_OR_RETURN(Claim claim, scanClaim(row));
  // A refusal from Put here returns before Commit, so the confirmation is not kept and the claim
  // stays reserved with no confirmed_at.
  if (claim.ConfirmedAt) {
    TAVRIN_TRY(
        events::Put(ctx, *tx, ClaimEvent(GameID, claim, ":confirmed", *claim.ConfirmedAt), *clock));
  }
  TAVRIN_TRY(tx->Commit());
  return claim;
}

// Checks only fields of the event itself. Another game, or a set RedeemedAt (which only claim
// events carry), answers invalid before any claim lookup.
Status Service::CheckProgress(const events::Event& event) const {
  // "claim:" ids belong to claim events: a progress event under such an id
  // could take the id of another player's confirmation and block it for good.
  if (event.GameID != GameID || event.RedeemedAt || event.ID.starts_with("claim:")) {
    return Fail(ErrInvalid);
  }
  return OkStatus();
}

// Refusals come in this order: CheckProgress, then a missing confirmed claim (not found), then a
// code that differs from the claimed one (conflict), then whatever Put refuses. On success the
// event is stored under the claimed code and read back, so a repeat answers the record's current
// state and result.
Result<events::Record> Service::Progress(const Context& ctx, const events::Event& event) const {
  TAVRIN_TRY(CheckProgress(event));
  TAVRIN_ASSIGN_OR_RETURN(std::optional<sql::Row> row,
                          DB->QueryRow(ctx, kSelectConfirmedCode, {event.PlayerID}));
  if (!row) return Fail(ErrNotFound);
  std::string claimed;
  TAVRIN_TRY(row->Scan(&claimed));
  // An empty Code is accepted and filled in from the claim.
  if (!event.Code.empty() && event.Code != claimed) return Fail(ErrConflict);

  events::Event stored = event;
  stored.Code = std::move(claimed);
  {
    // Uses a transaction of its own, committed before events::Get reads through DB outside it.
    TAVRIN_ASSIGN_OR_RETURN(std::unique_ptr<sql::Tx> tx, DB->Begin(ctx));
    TAVRIN_TRY(events::Put(ctx, *tx, stored, *clock));
    TAVRIN_TRY(tx->Commit());
  }
  return events::Get(ctx, *DB, GameID, stored.ID);
}

// Applies a batch all or nothing. Ids must rise strictly above the stored cursor and above each
// other, with gaps allowed. The first bad command returns before Commit, so none of the batch is
// kept. For example, with cursor 3, ids 5, 7, 6 pass 5 and 7 and fail at 6, since 6 is not above
// 7.
Status Service::ApplyCodes(const Context& ctx, std::span<const Command> commands) const {
  TAVRIN_ASSIGN_OR_RETURN(std::unique_ptr<sql::Tx> tx, DB->Begin(ctx));
  TAVRIN_ASSIGN_OR_RETURN(std::optional<sql::Row> row, tx->QueryRow(ctx, kSelectCursor));
  int64_t cursor = 0;
  if (row) TAVRIN_TRY(row->Scan(&cursor));
  // One registration time for the whole batch.
  const int64_t now = clock->NowUnixMilli();
  for (const Command& c : commands) {
    if (c.ID <= cursor) {
      return Fail(Error(ErrInvalid, "command " + std::to_string(c.ID) + " not above " +
                                        std::to_string(cursor)));
    }
    if (!LengthOK(c.Code)) {
      return Fail(Error(ErrInvalid, "command " + std::to_string(c.ID) + ": cdkey length"));
    }
    // SQLite would keep such a code, PostgreSQL cannot: refused on both, so
    // every game sees the same codes.
    if (!text::Storable(c.Code)) {
      return Fail(Error(ErrInvalid, "command " + std::to_string(c.ID) + ": cdkey not storable"));
    }
    TAVRIN_TRY(tx->Exec(ctx, kUpsertCode, {c.Code, c.Enabled, now}));
    cursor = c.ID;
  }
  // Written even for an empty batch, which creates the row at 0 or rewrites the same value.
  TAVRIN_TRY(tx->Exec(ctx, kStoreCursor, {cursor}));
  return tx->Commit();
}

}  // namespace tavrin::gameplay
