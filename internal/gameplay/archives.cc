#include <algorithm>
#include <limits>

#include "internal/gameplay/gameplay.h"
#include "internal/platform/text/text.h"

namespace tavrin::gameplay {
namespace {

using events::ErrConflict;
using events::ErrInvalid;
using events::ErrNotFound;

constexpr size_t kMaxData = 1048576;
// Leaves room for the version after the save without reaching the int64
// maximum.
constexpr int64_t kMaxExpectedVersion = std::numeric_limits<int64_t>::max() - 2;

constexpr std::string_view kSelectArchive =
    "SELECT version,data FROM archives WHERE player_id=? AND slot=?";
constexpr std::string_view kInsertFirst =
    "INSERT INTO archives(player_id,slot,version,data) SELECT player_id,?,1,? FROM players WHERE "
    "player_id=? AND game_id=? ON CONFLICT DO NOTHING";
constexpr std::string_view kUpdateNext =
    "UPDATE archives SET version=version+1,data=? WHERE player_id=? AND slot=? AND version=?";
constexpr std::string_view kSelectMember = "SELECT 1 FROM players WHERE player_id=? AND game_id=?";

// "^[a-zA-Z0-9_-]{1,64}$"
bool ValidSlot(std::string_view slot) {
  return !slot.empty() && slot.size() <= 64 && std::all_of(slot.begin(), slot.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

// Invalid UTF-8 is refused as well: a PostgreSQL text column cannot hold it,
// so the same save would fail on the public service and in a transfer.
bool ValidData(std::string_view data) {
  return data.size() <= kMaxData && data != "null" && text::ValidUTF8(data) &&
         json::Check(data).has_value();
}

}  // namespace

Status CheckSave(std::string_view player_id, std::string_view slot, int64_t expected_version,
                 std::string_view data) {
  if (player_id.empty() || !ValidSlot(slot) || expected_version < 0 ||
      expected_version > kMaxExpectedVersion || !ValidData(data)) {
    return Fail(ErrInvalid);
  }
  return OkStatus();
}

Result<Archive> Service::LoadArchive(const Context& ctx, std::string_view player_id,
                                     std::string_view slot) const {
  TAVRIN_ASSIGN_OR_RETURN(std::optional<sql::Row> row,
                          DB->QueryRow(ctx, kSelectArchive, {player_id, slot}));
  if (!row) return Fail(ErrNotFound);
  Archive a;
  a.PlayerID = std::string(player_id);
  a.Slot = std::string(slot);
  TAVRIN_TRY(row->Scan(&a.Version, &a.Data));
  return a;
}

Result<Archive> Service::SaveArchive(const Context& ctx, std::string_view player_id,
                                     std::string_view slot, int64_t expected_version,
                                     std::string_view data) const {
  TAVRIN_TRY(CheckSave(player_id, slot, expected_version, data));

  TAVRIN_ASSIGN_OR_RETURN(std::unique_ptr<sql::Tx> tx, DB->Begin(ctx));
  // The version test is part of the write itself, so two saves of one
  // expected version cannot both pass; the first statement also takes the
  // write lock.
  Result<int64_t> changed =
      expected_version == 0 ? tx->Exec(ctx, kInsertFirst, {slot, data, player_id, GameID})
                            : tx->Exec(ctx, kUpdateNext, {data, player_id, slot, expected_version});
  if (!changed) return Fail(std::move(changed).error());
  if (*changed > 0) {
    TAVRIN_TRY(tx->Commit());
    Archive a;
    a.PlayerID = std::string(player_id);
    a.Slot = std::string(slot);
    a.Version = expected_version + 1;
    a.Data = std::string(data);
    return a;
  }
  TAVRIN_ASSIGN_OR_RETURN(std::optional<sql::Row> member,
                          tx->QueryRow(ctx, kSelectMember, {player_id, GameID}));
  if (!member) return Fail(ErrNotFound);
  return Fail(ErrConflict);
}

}  // namespace tavrin::gameplay
