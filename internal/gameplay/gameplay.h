// The gift-code service of one game: gift codes applied from relay command
// batches, players' reservations and confirmations of a code (each written
// with its business event in one transaction), progress events of players
// holding a confirmed claim, and versioned save archives.
//
// A Service is a plain record: the caller fills its fields once and never
// changes them; it is then safe for concurrent use by every request task of
// the game. It keeps no state and no lock of its own; consistency comes from
// one transaction per operation. Failures are the business kinds of events
// (ErrInvalid, ErrConflict, ErrNotFound, ErrBacklogFull) or a database error
// passed on unchanged.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/events/events.h"
#include "internal/platform/context/context.h"
#include "internal/platform/crypto/crypto.h"
#include "internal/platform/errors/error.h"
#include "internal/platform/json/json.h"
#include "internal/platform/sql/sql.h"
#include "internal/platform/time/time.h"

namespace tavrin::gameplay {

// One gift-code command as the relay lists it. JSON keys, all always
// written: id, cdkey, enabled.
struct Command {
  int64_t ID = 0;
  std::string Code;
  bool Enabled = false;
};

// A player's claim of one gift code. JSON keys: claimId, playerId, cdkey,
// status, filledAt, confirmedAt (absent while unconfirmed). Times are UTC at
// whole milliseconds.
struct Claim {
  std::string ID;
  std::string PlayerID;
  std::string Code;
  std::string Status;  // "reserved" or "confirmed"
  Time FilledAt;
  std::optional<Time> ConfirmedAt;
};

// One save slot of one player. JSON keys, all always written: playerId,
// slot, version, data (embedded as JSON, compacted).
struct Archive {
  std::string PlayerID;
  std::string Slot;
  int64_t Version = 0;
  std::string Data;  // raw JSON, byte for byte as saved
};

void WriteCommand(json::Writer& w, const Command& c);
void WriteClaim(json::Writer& w, const Claim& c);
void WriteArchive(json::Writer& w, const Archive& a);
Result<std::string> CommandJSON(const Command& c);
Result<std::string> ClaimJSON(const Claim& c);
Result<std::string> ArchiveJSON(const Archive& a);
// Keys matched as json::DecodeObject does; null leaves a field unchanged.
Status ReadCommand(const json::Value& v, Command* out, const json::DecodeOptions& opts = {});

// What SaveArchive refuses before it touches the store: ErrInvalid for an
// empty player id, a slot outside [a-zA-Z0-9_-]{1,64}, a version below 0 or
// too near the int64 maximum, or data that is not one JSON value (null
// excluded) of valid UTF-8 within 1 MiB.
Status CheckSave(std::string_view player_id, std::string_view slot, int64_t expected_version,
                 std::string_view data);

// What Reserve refuses before it touches the store: ErrInvalid for a player
// id or code outside 1..128 bytes, or a key outside [a-zA-Z0-9:_-]{1,128}.
Status CheckReserve(std::string_view player_id, std::string_view code,
                    std::string_view idempotency_key);

struct Service {
  std::shared_ptr<sql::DB> DB;
  std::string GameID;
  // Seams for tests; programs keep the defaults.
  const tavrin::Clock* clock = &SystemClock();
  crypto::Random* random = &crypto::SecureRandom();

  // Whether the code may be reserved; ErrNotFound for a code never applied.
  Result<bool> Code(const Context& ctx, std::string_view code) const;
  // ErrNotFound for an unknown claim id.
  Result<Claim> GetClaim(const Context& ctx, std::string_view claim_id) const;
  // Reserves `code` for the player under the caller's idempotency key and
  // writes the reservation event. A repeat (same key, or the same player and
  // code) answers the stored claim in its current state.
  Result<Claim> Reserve(const Context& ctx, std::string_view player_id, std::string_view code,
                        std::string_view idempotency_key) const;
  // Confirms a reservation and writes its event; a repeat answers the claim
  // with its first confirmation time. ErrNotFound for an unknown claim id.
  Result<Claim> Confirm(const Context& ctx, std::string_view claim_id) const;
  // Records a progress event of a player with a confirmed claim; the event's
  // cdkey becomes the claim's code. Answers the event's stored record.
  Result<events::Record> Progress(const Context& ctx, const events::Event& event) const;
  // What Progress refuses before it touches the store: ErrInvalid for another
  // game, a redeemedAt, or a claim event's id.
  Status CheckProgress(const events::Event& event) const;
  // Applies one batch in order and moves the cursor past it. The ids must
  // rise strictly and lie above the stored cursor, and every code must be
  // 1 to 128 bytes of text both stores can hold, else the whole batch is
  // ErrInvalid (naming the command) and nothing changes.
  Status ApplyCodes(const Context& ctx, std::span<const Command> commands) const;

  // ErrNotFound for a slot never saved; no rule of form applies here.
  Result<Archive> LoadArchive(const Context& ctx, std::string_view player_id,
                              std::string_view slot) const;
  // Saves `data` (raw JSON) when the slot holds `expected_version` (0: the
  // slot is still empty). ErrConflict when the version does not match,
  // ErrNotFound when the player is not one of this game's.
  Result<Archive> SaveArchive(const Context& ctx, std::string_view player_id, std::string_view slot,
                              int64_t expected_version, std::string_view data) const;
};

}  // namespace tavrin::gameplay
