/*
 * Stores and reads rewarded and splash ad records, plus their JSON forms. A rewarded ad context is
 * created "pending" by CreateAdContext. acceptAd, on a provider notice, binds one provider
 * transaction to it and marks it "verified". RedeemAd then either grants stamina and marks it
 * "fulfilled", or, for any other reward kind, marks it "grant_pending" until ConfirmAd records the
 * game's fulfillment reference. Every step runs inside one database transaction and rereads the
 * row through adContext, so each call returns the stored state.
 */
#include "internal/common/ads.h"

#include <utility>

#include "internal/common/frames.h"
#include "internal/common/service.h"
#include "internal/events/events.h"

namespace tavrin::common {
namespace {

// The nested reward object is decoded with the caller's options, so it is as strict as the
// enclosing document.
Status ReadReward(const json::Value& v, Reward* out, const json::DecodeOptions& opts) {
  const json::Field fields[] = {
      {"kind", [out](const json::Value& x) { return json::ReadString(x, &out->Kind); }},
      {"item", [out](const json::Value& x) { return json::ReadString(x, &out->Item); }},
      {"amount", [out](const json::Value& x) { return json::ReadInt64(x, &out->Amount); }},
  };
  return json::DecodeObject(v, fields, opts);
}

}  // namespace

// fulfillmentReference is written only when set.
void WriteJSON(json::Writer& w, const AdContext& c) {
  w.BeginObject();
  w.Key("contextId").String(c.ID);
  w.Key("playerId").String(c.PlayerID);
  w.Key("placementId").String(c.PlacementID);
  w.Key("providerItem").String(c.ProviderItem);
  w.Key("providerAmount").Int(c.ProviderAmount);
  w.Key("reward");
  WriteJSON(w, c.Reward);
  w.Key("status").String(c.Status);
  w.Key("expiresAt").Int(c.ExpiresAt);
  if (!c.FulfillmentReference.empty()) {
    w.Key("fulfillmentReference").String(c.FulfillmentReference);
  }
  w.EndObject();
}

void WriteJSON(json::Writer& w, const SplashRequest& r) {
  w.BeginObject();
  w.Key("eventId").String(r.EventID);
  w.Key("playerId").String(r.PlayerID);
  w.Key("placementId").String(r.PlacementID);
  w.Key("event").String(r.Event);
  w.EndObject();
}

// std::map writes keys in sorted order: the splash answer comes out as "recorded" before
// "rewardEligible".
void WriteJSON(json::Writer& w, const std::map<std::string, bool>& m) {
  w.BeginObject();
  for (const auto& [key, value] : m) w.Key(key).Bool(value);
  w.EndObject();
}

tavrin::Status ReadJSON(const json::Value& v, AdContext* out, const json::DecodeOptions& opts) {
  const json::Field fields[] = {
      {"contextId", [out](const json::Value& x) { return json::ReadString(x, &out->ID); }},
      {"playerId", [out](const json::Value& x) { return json::ReadString(x, &out->PlayerID); }},
      {"placementId",
       [out](const json::Value& x) { return json::ReadString(x, &out->PlacementID); }},
      {"providerItem",
       [out](const json::Value& x) { return json::ReadString(x, &out->ProviderItem); }},
      {"providerAmount",
       [out](const json::Value& x) { return json::ReadInt64(x, &out->ProviderAmount); }},
      {"reward", [out, &opts](const json::Value& x) { return ReadReward(x, &out->Reward, opts); }},
      {"status", [out](const json::Value& x) { return json::ReadString(x, &out->Status); }},
      {"expiresAt", [out](const json::Value& x) { return json::ReadInt64(x, &out->ExpiresAt); }},
      {"fulfillmentReference",
       [out](const json::Value& x) { return json::ReadString(x, &out->FulfillmentReference); }},
  };
  return json::DecodeObject(v, fields, opts);
}

tavrin::Status ReadJSON(const json::Value& v, SplashRequest* out, const json::DecodeOptions& opts) {
  const json::Field fields[] = {
      {"eventId", [out](const json::Value& x) { return json::ReadString(x, &out->EventID); }},
      {"playerId", [out](const json::Value& x) { return json::ReadString(x, &out->PlayerID); }},
      {"placementId",
       [out](const json::Value& x) { return json::ReadString(x, &out->PlacementID); }},
      {"event", [out](const json::Value& x) { return json::ReadString(x, &out->Event); }},
  };
  return json::DecodeObject(v, fields, opts);
}

// out is cleared first so no earlier entries survive; the first non-boolean value fails, leaving
// out with the entries read so far.
tavrin::Status ReadJSON(const json::Value& v, std::map<std::string, bool>* out,
                        const json::DecodeOptions& opts) {
  (void)opts;
  if (!v.is_object()) return Fail(Error(json::kTypeError, "expected an object"));
  out->clear();
  for (const auto& [key, value] : v.object()) {
    bool b = false;
    TAVRIN_TRY(json::ReadBool(value, &b));
    (*out)[key] = b;
  }
  return OkStatus();
}

// ---- Ad contexts ----

const Placement* Service::placement(std::string_view placement_id) const {
  // Without an ads section every placement is unknown.
  if (!config_.Ads) return nullptr;
  for (const Placement& p : config_.Ads->Placements) {
    if (p.ID == placement_id) return &p;
  }
  return nullptr;
}

// Reads inside the caller's transaction, so a row written earlier in that transaction is seen. The
// column list and the Scan arguments must stay in the same order. A missing id is ErrNotFound.
Result<AdContext> Service::adContext(const Context& ctx, sql::Tx& tx,
                                     std::string_view context_id) const {
  TAVRIN_ASSIGN_OR_RETURN(
      std::optional<sql::Row> row,
      tx.QueryRow(ctx,
                  "SELECT id,player_id,placement_id,provider_item,provider_amount,reward_kind,"
                  "reward_item,reward_amount,status,expires_at,fulfillment_reference FROM "
                  "ad_contexts WHERE id=?",
                  {context_id}));
  if (!row) return Fail(events::ErrNotFound);
  common::AdContext c;
  TAVRIN_TRY(row->Scan(&c.ID, &c.PlayerID, &c.PlacementID, &c.ProviderItem, &c.ProviderAmount,
                       &c.Reward.Kind, &c.Reward.Item, &c.Reward.Amount, &c.Status, &c.ExpiresAt,
                       &c.FulfillmentReference));
  return c;
}

namespace {

struct ContextRequest {
  std::string_view player_id;
  std::string_view placement_id;
};

// Written as the two-element array [playerId, placementId]; this text is the request handed to
// operation with the idempotency key.
void WriteJSON(json::Writer& w, const ContextRequest& r) {
  w.BeginArray().String(r.player_id).String(r.placement_id).EndArray();
}

constexpr std::string_view kSetStatus = "UPDATE ad_contexts SET status=? WHERE id=?";

}  // namespace

// The idempotency key must pass ValidID, and the placement must be configured as "rewarded" with a
// reward.
Status Service::CheckAdContext(std::string_view placement_id,
                               std::string_view idempotency_key) const {
  if (!ValidID(idempotency_key)) return Fail(events::ErrInvalid);
  const Placement* p = placement(placement_id);
  if (p == nullptr || p->Type != "rewarded" || !p->Reward) return Fail(events::ErrInvalid);
  return OkStatus();
}

Result<AdContext> Service::CreateAdContext(const Context& ctx, std::string_view player_id,
                                           std::string_view placement_id,
                                           std::string_view idempotency_key) const {
  TAVRIN_ASSIGN_OR_RETURN(const std::string request,
                          ToJSON(ContextRequest{player_id, placement_id}));
  return operation<common::AdContext>(
      ctx, "ad-context", idempotency_key, request, [&](sql::Tx& tx) -> Result<common::AdContext> {
        // After the operation record: a repeat stands even when its placement
        // has left the configuration.
        TAVRIN_TRY(CheckAdContext(placement_id, idempotency_key));
        // Not null here: CheckAdContext has just found this placement, which also means
        // config_.Ads is set.
        const Placement* p = placement(placement_id);
        TAVRIN_TRY(player(ctx, tx, player_id));
        const std::string id = randomID();
        // With ContextSeconds 300 and a clock of 1000, expires_at is 1300; acceptAd refuses only
        // once the clock passes 1300.
        const int64_t expires_at = unixNow() + config_.Ads->ContextSeconds;
        const int64_t created_at = unixNow();
        // Provider item, amount and reward are copied into the row, so later configuration changes
        // do not alter a context already made.
        TAVRIN_TRY(tx.Exec(
            ctx,
            "INSERT INTO ad_contexts(id,player_id,placement_id,provider_item,provider_amount,"
            "reward_kind,reward_item,reward_amount,status,expires_at,created_at) "
            "VALUES(?,?,?,?,?,?,?,?,'pending',?,?)",
            {id, player_id, p->ID, p->ProviderItem, p->ProviderAmount, p->Reward->Kind,
             p->Reward->Item, p->Reward->Amount, expires_at, created_at}));
        return adContext(ctx, tx, id);
      });
}

// Another player's context is reported as not found, the same as an unknown id.
Result<AdContext> Service::AdContext(const Context& ctx, std::string_view context_id,
                                     std::string_view player_id) const {
  return transaction<common::AdContext>(ctx, [&](sql::Tx& tx) -> Result<common::AdContext> {
    TAVRIN_ASSIGN_OR_RETURN(common::AdContext c, adContext(ctx, tx, context_id));
    if (c.PlayerID != player_id) return Fail(events::ErrNotFound);
    return c;
  });
}

Result<AdContext> Service::RedeemAd(const Context& ctx, std::string_view context_id,
                                    std::string_view player_id) const {
  return transaction<common::AdContext>(ctx, [&](sql::Tx& tx) -> Result<common::AdContext> {
    TAVRIN_ASSIGN_OR_RETURN(common::AdContext c, adContext(ctx, tx, context_id));
    if (c.PlayerID != player_id) return Fail(events::ErrNotFound);
    // A context already redeemed is returned as stored, so repeating RedeemAd is harmless.
    if (c.Status == "fulfilled" || c.Status == "grant_pending") return c;
    // Only a verified context can be redeemed; "pending" or any other status is a conflict.
    if (c.Status != "verified") return Fail(events::ErrConflict);
    // Kinds other than stamina are not granted here: the row waits in grant_pending for ConfirmAd.
    if (c.Reward.Kind != "stamina") {
      TAVRIN_TRY(tx.Exec(ctx, kSetStatus, {"grant_pending", c.ID}));
      return adContext(ctx, tx, c.ID);
    }
    if (!config_.Stamina) return Fail(events::ErrConflict);
    TAVRIN_ASSIGN_OR_RETURN(Energy e, energy(ctx, tx, c.PlayerID));
    const bool overflow = config_.Stamina->AllowOverflow;
    // Without overflow the whole reward must fit; nothing is granted in part.
    if (!overflow && c.Reward.Amount > config_.Stamina->Maximum - e.Balance) {
      return Fail(events::ErrConflict);
    }
    // The "ad:" + context id reference ties the stamina adjustment to this context.
    TAVRIN_TRY(adjust(ctx, tx, c.PlayerID, "ad:" + c.ID, c.Reward.Amount, "rewarded_ad", overflow));
    TAVRIN_TRY(tx.Exec(ctx, kSetStatus, {"fulfilled", c.ID}));
    return adContext(ctx, tx, c.ID);
  });
}

// Only external rewards can be confirmed. A repeat with the same reference returns the stored row;
// a different reference on a fulfilled context is a conflict.
Result<AdContext> Service::ConfirmAd(const Context& ctx, std::string_view context_id,
                                     std::string_view player_id,
                                     std::string_view fulfillment_reference) const {
  return transaction<common::AdContext>(ctx, [&](sql::Tx& tx) -> Result<common::AdContext> {
    TAVRIN_ASSIGN_OR_RETURN(common::AdContext c, adContext(ctx, tx, context_id));
    if (c.PlayerID != player_id) return Fail(events::ErrNotFound);
    if (c.Reward.Kind != "external" || !ValidID(fulfillment_reference)) {
      return Fail(events::ErrInvalid);
    }
    if (c.Status == "fulfilled") {
      if (c.FulfillmentReference == fulfillment_reference) return c;
      return Fail(events::ErrConflict);
    }
    // Confirming before RedeemAd has moved the context to grant_pending is a conflict.
    if (c.Status != "grant_pending") return Fail(events::ErrConflict);
    TAVRIN_TRY(
        tx.Exec(ctx, "UPDATE ad_contexts SET status='fulfilled',fulfillment_reference=? WHERE id=?",
                {fulfillment_reference, c.ID}));
    return adContext(ctx, tx, c.ID);
  });
}

Status Service::CheckSplash(std::string_view event_id, std::string_view placement_id,
                            std::string_view event) const {
  // Checked before the operation record: a repeat of a placement that has
  // left the configuration is refused.
  const Placement* p = placement(placement_id);
  if (p == nullptr || p->Type != "splash") return Fail(events::ErrInvalid);
  // Only these three event names are recorded.
  if (event != "shown" && event != "closed" && event != "failed") {
    return Fail(events::ErrInvalid);
  }
  if (!ValidID(event_id)) return Fail(events::ErrInvalid);
  return OkStatus();
}

Result<std::map<std::string, bool>> Service::Splash(const Context& ctx, std::string_view event_id,
                                                    std::string_view player_id,
                                                    std::string_view placement_id,
                                                    std::string_view event) const {
  // Checked before operation, so an invalid request is refused before any record is made.
  TAVRIN_TRY(CheckSplash(event_id, placement_id, event));
  const SplashRequest request{std::string(event_id), std::string(player_id),
                              std::string(placement_id), std::string(event)};
  TAVRIN_ASSIGN_OR_RETURN(const std::string request_json, ToJSON(request));
  using Answer = std::map<std::string, bool>;
  return operation<Answer>(
      ctx, "splash", event_id, request_json, [&](sql::Tx& tx) -> Result<Answer> {
        TAVRIN_TRY(player(ctx, tx, player_id));
        TAVRIN_TRY(tx.Exec(ctx,
                           "INSERT INTO splash_events(event_id,player_id,"
                           "placement_id,event,created_at) VALUES(?,?,?,?,?)",
                           {event_id, player_id, placement_id, event, unixNow()}));
        // Fixed answer: a splash event is recorded and never makes a reward eligible.
        return Answer{{"recorded", true}, {"rewardEligible", false}};
      });
}

// ---- Provider notices ----

namespace {

// The provider's notice, under its own keys.
struct callbackData {
  std::string TransactionID;
  std::string UserID;
  std::string RewardItem;
  int64_t RewardAmount = 0;
  std::string CustomData;
  // Read from ad_unit_id; may be empty, in which case acceptAd skips the placement comparison.
  std::string PlacementID;
};

// All six keys in this order, none left out: the digest bound to a transaction.
void WriteJSON(json::Writer& w, const callbackData& n) {
  w.BeginObject();
  w.Key("transaction_id").String(n.TransactionID);
  w.Key("user_id").String(n.UserID);
  w.Key("reward_item").String(n.RewardItem);
  w.Key("reward_amount").Int(n.RewardAmount);
  w.Key("custom_data").String(n.CustomData);
  w.Key("ad_unit_id").String(n.PlacementID);
  w.EndObject();
}

// The size cap is checked before parsing. All four identifiers must pass ValidID and the amount
// must be positive; the placement id is not checked here.
Result<callbackData> ReadNotice(std::string_view plaintext) {
  if (plaintext.size() > kMaxNotice) return Fail(events::ErrInvalid);
  auto v = json::Parse(plaintext);
  if (!v || !v->is_object()) return Fail(events::ErrInvalid);
  callbackData n;
  const json::Field fields[] = {
      {"transaction_id",
       [&n](const json::Value& x) { return json::ReadString(x, &n.TransactionID); }},
      {"user_id", [&n](const json::Value& x) { return json::ReadString(x, &n.UserID); }},
      {"reward_item", [&n](const json::Value& x) { return json::ReadString(x, &n.RewardItem); }},
      {"reward_amount", [&n](const json::Value& x) { return json::ReadInt64(x, &n.RewardAmount); }},
      {"custom_data", [&n](const json::Value& x) { return json::ReadString(x, &n.CustomData); }},
      {"ad_unit_id", [&n](const json::Value& x) { return json::ReadString(x, &n.PlacementID); }},
  };
  // The provider's document: unknown keys are ignored.
  if (!json::DecodeObject(*v, fields)) return Fail(events::ErrInvalid);
  if (!ValidID(n.TransactionID) || !ValidID(n.UserID) || !ValidID(n.CustomData) ||
      !ValidID(n.RewardItem) || n.RewardAmount <= 0) {
    return Fail(events::ErrInvalid);
  }
  return n;
}

}  // namespace

// Accepts one decrypted provider notice: stores its transaction with a digest of the notice and
// moves the named context from pending to verified, all in one transaction.
Status Service::acceptAd(const Context& ctx, std::string_view plaintext) const {
  TAVRIN_ASSIGN_OR_RETURN(const callbackData n, ReadNotice(plaintext));
  // The digest is taken of the notice as decoded and written back, so two texts with the same
  // field values give the same digest.
  TAVRIN_ASSIGN_OR_RETURN(const std::string d, digest(n));
  auto accepted = transaction<bool>(ctx, [&](sql::Tx& tx) -> Result<bool> {
    TAVRIN_ASSIGN_OR_RETURN(
        std::optional<sql::Row> row,
        tx.QueryRow(ctx, "SELECT digest,context_id FROM ad_transactions WHERE transaction_id=?",
                    {n.TransactionID}));
    // A transaction id seen before succeeds only with the same digest and context, so a resent
    // notice is accepted again while altered content is a conflict.
    if (row) {
      std::string stored_digest, context_id;
      TAVRIN_TRY(row->Scan(&stored_digest, &context_id));
      if (stored_digest == d && context_id == n.CustomData) return true;
      return Fail(events::ErrConflict);
    }
    // custom_data names the context; an unknown one fails with adContext's ErrNotFound.
    TAVRIN_ASSIGN_OR_RETURN(common::AdContext c, adContext(ctx, tx, n.CustomData));
    // The notice names the owner outright, so a foreign player is a conflict
    // of content rather than an unknown record.
    if (n.UserID != c.PlayerID || n.RewardItem != c.ProviderItem ||
        n.RewardAmount != c.ProviderAmount ||
        (!n.PlacementID.empty() && n.PlacementID != c.PlacementID) || c.Status != "pending" ||
        unixNow() > c.ExpiresAt) {
      return Fail(events::ErrConflict);
    }
    // A context takes at most one provider transaction; a second transaction id for it is a
    // conflict.
    TAVRIN_ASSIGN_OR_RETURN(
        std::optional<sql::Row> bound,
        tx.QueryRow(ctx, "SELECT COUNT(*) FROM ad_transactions WHERE context_id=?", {c.ID}));
    int64_t count = 0;
    // No row leaves count at 0.
    if (bound) TAVRIN_TRY(bound->Scan(&count));
    if (count != 0) return Fail(events::ErrConflict);
    TAVRIN_TRY(tx.Exec(ctx,
                       "INSERT INTO ad_transactions(transaction_id,context_id,digest,received_at) "
                       "VALUES(?,?,?,?)",
                       {n.TransactionID, c.ID, d, unixNow()}));
    TAVRIN_TRY(tx.Exec(ctx, "UPDATE ad_contexts SET status='verified' WHERE id=?", {c.ID}));
    return true;
  });
  // Only the error is passed on; a success carries no value.
  if (!accepted) return Fail(std::move(accepted).error());
  return OkStatus();
}

}  // namespace tavrin::common
