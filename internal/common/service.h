// The feature service of one game: stamina with lazy recovery and its log,
// stamina purchases, rewarded-ad contexts with the provider callback, splash
// events and leaderboards. Every write runs in one database transaction that
// holds the game's write lock from its first statement; writes named by a
// caller's operation id take effect once (common_operations).
//
// A Service is built once by New and never changed; it is safe for concurrent
// use, consistency coming from the transactions. It shares the database
// handle (owned by the program's start-up, never closed here) and keeps a
// pointer to the clock, which must outlive it.
//
// Every operation returns a value or one of events::ErrInvalid, ErrConflict
// and ErrNotFound, or a database error unchanged. A record of another player
// is answered like an unknown one (ErrNotFound).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/ads.h"
#include "internal/common/config.h"
#include "internal/common/leaderboard.h"
#include "internal/common/stamina.h"
#include "internal/common/wechat_ads.h"
#include "internal/platform/context/context.h"
#include "internal/platform/errors/error.h"
#include "internal/platform/sql/sql.h"
#include "internal/platform/time/time.h"

namespace tavrin::common {

class Service;

// Builds the service. With stamina settings it reconciles the stored stamina
// fingerprint in one transaction bounded by `ctx`: when it differs, every
// stamina clock in the past moves to the present. Without stamina no
// statement runs. Programs pass SystemClock().
Result<Service> New(const Context& ctx, std::shared_ptr<sql::DB> db, std::string game_id,
                    std::optional<StaminaConfig> stamina, std::optional<AdsConfig> ads,
                    std::vector<BoardConfig> boards, const Clock& clock);

// What StaminaLogs refuses before it touches the store: ErrInvalid unless
// after_id >= 0 and limit is 1..100.
Status CheckLogPage(int64_t after_id, int64_t limit);

class Service {
 public:
  const std::shared_ptr<sql::DB>& DB() const { return db_; }
  const std::string& GameID() const { return game_id_; }
  const common::Config& Config() const { return config_; }
  std::chrono::system_clock::time_point Now() const { return clock_->Now(); }

  // What ChangeStamina, CreatePurchase, Splash, CreateAdContext and
  // SubmitScore refuse before their first lookup (for a fresh operation id),
  // the operation's own checks in its order: the answer for a request whose
  // player no row can hold.
  Status CheckChange(const EnergyChange& change) const;
  Status CheckPurchase(std::string_view idempotency_key) const;
  Status CheckSplash(std::string_view event_id, std::string_view placement_id,
                     std::string_view event) const;
  Status CheckAdContext(std::string_view placement_id, std::string_view idempotency_key) const;
  Status CheckScore(std::string_view event_id, std::string_view field, double value,
                    int64_t revision) const;

  // ---- Stamina ----
  // ErrNotFound without stamina settings or for an unknown player.
  Result<Energy> Stamina(const Context& ctx, std::string_view player_id) const;
  // Consumes (true) or grants `change.Amount`; idempotent under change.EventID.
  Result<Energy> ChangeStamina(const Context& ctx, bool consume, const EnergyChange& change) const;
  // Entries with id > after_id in increasing id, at most `limit` (1..100).
  Result<std::vector<EnergyLog>> StaminaLogs(const Context& ctx, std::string_view player_id,
                                             int64_t after_id, int64_t limit) const;

  // ---- Stamina purchases ----
  // Idempotent under `idempotency_key`: a repeat answers the order as created.
  Result<common::Purchase> CreatePurchase(const Context& ctx, std::string_view player_id,
                                          std::string_view product,
                                          std::string_view idempotency_key) const;
  Result<common::Purchase> Purchase(const Context& ctx, std::string_view order_id,
                                    std::string_view player_id) const;
  // Confirms (cancel false, granting the amount once) or cancels the order.
  Result<common::Purchase> SettlePurchase(const Context& ctx, std::string_view order_id,
                                          std::string_view player_id,
                                          std::string_view debit_reference, bool cancel) const;

  // ---- Ads ----
  // Idempotent under `idempotency_key`: a repeat answers the context as created.
  Result<common::AdContext> CreateAdContext(const Context& ctx, std::string_view player_id,
                                            std::string_view placement_id,
                                            std::string_view idempotency_key) const;
  Result<common::AdContext> AdContext(const Context& ctx, std::string_view context_id,
                                      std::string_view player_id) const;
  Result<common::AdContext> RedeemAd(const Context& ctx, std::string_view context_id,
                                     std::string_view player_id) const;
  Result<common::AdContext> ConfirmAd(const Context& ctx, std::string_view context_id,
                                      std::string_view player_id,
                                      std::string_view fulfillment_reference) const;
  // Always {"recorded": true, "rewardEligible": false}; idempotent under `event_id`.
  Result<std::map<std::string, bool>> Splash(const Context& ctx, std::string_view event_id,
                                             std::string_view player_id,
                                             std::string_view placement_id,
                                             std::string_view event) const;
  // `raw_query` is the request's query exactly as received (undecoded). Every
  // failure of its form, time, signature or encryption is the bare
  // ErrInvalid; ErrNotFound when the callback is not usable.
  Result<CallbackOutcome> WechatCallback(const Context& ctx, std::string_view raw_query) const;

  // ---- Leaderboards ----
  // ErrInvalid for an unknown board; idempotent under `event_id`.
  Result<Score> SubmitScore(const Context& ctx, std::string_view event_id,
                            std::string_view player_id, std::string_view field, double value,
                            int64_t revision) const;
  Result<Score> Rank(const Context& ctx, std::string_view field, std::string_view player_id) const;
  // One page outside any transaction; ranks are offset + position.
  Result<std::vector<Score>> Leaderboard(const Context& ctx, std::string_view field, int64_t offset,
                                         int64_t limit) const;

 private:
  friend Result<Service> New(const Context&, std::shared_ptr<sql::DB>, std::string,
                             std::optional<StaminaConfig>, std::optional<AdsConfig>,
                             std::vector<BoardConfig>, const Clock&);
  Service(std::shared_ptr<sql::DB> db, std::string game_id, common::Config config,
          const Clock& clock);

  // Whole Unix seconds of the clock's reading, truncated.
  int64_t unixNow() const;

  // The frames (frames.h): `work`(sql::Tx&) -> Result<T> in one transaction
  // opened by the no-op instance_binding update; `operation` runs it at most
  // once per (namespace, operation id) and answers repeats from the record.
  template <typename T, typename Work>
  Result<T> transaction(const Context& ctx, Work&& work) const;
  template <typename T, typename Work>
  Result<T> operation(const Context& ctx, std::string_view ns, std::string_view operation_id,
                      std::string_view request_json, Work&& work) const;

  Status player(const Context& ctx, sql::Tx& tx, std::string_view player_id) const;

  Result<Energy> energy(const Context& ctx, sql::Tx& tx, std::string_view player_id) const;
  Status logEnergy(const Context& ctx, sql::Tx& tx, std::string_view player_id,
                   std::string_view operation_id, int64_t delta, int64_t balance,
                   std::string_view reason) const;
  Result<Energy> adjust(const Context& ctx, sql::Tx& tx, std::string_view player_id,
                        std::string_view operation_id, int64_t delta, std::string_view reason,
                        bool overflow) const;
  Result<common::Purchase> purchase(const Context& ctx, sql::Tx& tx,
                                    std::string_view order_id) const;

  Result<common::AdContext> adContext(const Context& ctx, sql::Tx& tx,
                                      std::string_view context_id) const;
  const Placement* placement(std::string_view placement_id) const;
  Status acceptAd(const Context& ctx, std::string_view plaintext) const;

  Result<Score> rank(const Context& ctx, sql::Tx& tx, std::string_view field,
                     std::string_view player_id) const;
  const BoardConfig* board(std::string_view field) const;

  std::shared_ptr<sql::DB> db_;
  std::string game_id_;
  common::Config config_;
  const Clock* clock_;
};

}  // namespace tavrin::common
