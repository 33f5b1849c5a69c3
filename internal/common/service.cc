/*
 * Builds the game's Service and holds its small shared helpers: the clock in whole Unix seconds,
 * random hex ids, and the check that a player belongs to this game. When stamina is configured,
 * New also keeps the stored stamina fingerprint in step with the settings. A changed fingerprint
 * moves past recovery clocks to now.
 */
#include "internal/common/service.h"

#include <utility>

#include "internal/common/frames.h"
#include "internal/events/events.h"
#include "internal/platform/crypto/crypto.h"

namespace tavrin::common {

// A hex id drawn from the secure random source.
std::string randomID() { return crypto::RandomHexID(crypto::SecureRandom()); }

Service::Service(std::shared_ptr<sql::DB> db, std::string game_id, common::Config config,
                 const Clock& clock)
    : db_(std::move(db)),
      game_id_(std::move(game_id)),
      config_(std::move(config)),
      clock_(&clock) {}

int64_t Service::unixNow() const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_->Now().time_since_epoch()).count();
}

// Without stamina settings it returns before opening any transaction.
Result<Service> New(const Context& ctx, std::shared_ptr<sql::DB> db, std::string game_id,
                    std::optional<StaminaConfig> stamina, std::optional<AdsConfig> ads,
                    std::vector<BoardConfig> boards, const Clock& clock) {
  Service svc(std::move(db), std::move(game_id),
              common::Config{std::move(stamina), std::move(ads), std::move(boards)}, clock);
  if (!svc.config_.Stamina) return svc;

  TAVRIN_ASSIGN_OR_RETURN(const std::string fingerprint, digest(*svc.config_.Stamina));
  // The insert is the first statement: it takes the write lock itself.
  TAVRIN_ASSIGN_OR_RETURN(std::unique_ptr<sql::Tx> tx, svc.db_->Begin(ctx));
  TAVRIN_TRY(tx->Exec(
      ctx, "INSERT INTO common_rules(name,value) VALUES('stamina','') ON CONFLICT DO NOTHING"));
  // The row exists by now, whether inserted here or on an earlier start, so this lookup finds it.
  TAVRIN_ASSIGN_OR_RETURN(std::optional<sql::Row> row,
                          tx->QueryRow(ctx, "SELECT value FROM common_rules WHERE name='stamina'"));
  std::string stored;
  if (row) TAVRIN_TRY(row->Scan(&stored));
  // Runs only when the settings' digest differs from the stored one; both updates commit together
  // with the insert.
  if (stored != fingerprint) {
    // Recovery accrued under the old settings is dropped; future clocks stay.
    TAVRIN_TRY(
        tx->Exec(ctx, "UPDATE stamina SET recovered_at=MAX(recovered_at,?)", {svc.unixNow()}));
    TAVRIN_TRY(
        tx->Exec(ctx, "UPDATE common_rules SET value=? WHERE name='stamina'", {fingerprint}));
  }
  TAVRIN_TRY(tx->Commit());
  return svc;
}

Status Service::player(const Context& ctx, sql::Tx& tx, std::string_view player_id) const {
  TAVRIN_ASSIGN_OR_RETURN(
      std::optional<sql::Row> row,
      tx.QueryRow(ctx, "SELECT COUNT(*) FROM players WHERE player_id=? AND game_id=?",
                  {player_id, game_id_}));
  int64_t count = 0;
  if (row) TAVRIN_TRY(row->Scan(&count));
  // Exactly one row for this player and game is required; a player of another game is treated as
  // unknown.
  if (count != 1) return Fail(events::ErrNotFound);
  return OkStatus();
}

}  // namespace tavrin::common
