/*
 * Keeps each player's stamina balance and recovery clock in the stamina table, logs every balance
 * change in stamina_logs, and handles reserved stamina purchases, along with JSON encoders and
 * decoders for the result types. energy is the read path: inside the caller's transaction it
 * creates a missing row, applies the recovery due since the stored clock, and writes the row back.
 * adjust builds on energy to apply one signed change, log it and return fresh state. ChangeStamina
 * and CreatePurchase run through operation with a namespace, a key and the request's JSON, while
 * reads and settlement run in plain transactions.
 */
#include "internal/common/stamina.h"

#include <algorithm>
#include <utility>

#include "internal/common/frames.h"
#include "internal/common/service.h"
#include "internal/events/events.h"

namespace tavrin::common {
namespace {

// Largest single amount that CheckChange accepts, whether spending or granting.
constexpr int64_t kMaxChange = 1000000;

// A null value succeeds and leaves *out as it was; anything else must be an RFC 3339 string.
Status ReadTime(const json::Value& v, Time* out) {
  if (v.is_null()) return OkStatus();
  std::string text;
  TAVRIN_TRY(json::ReadString(v, &text));
  TAVRIN_ASSIGN_OR_RETURN(*out, Time::ParseRFC3339(text));
  return OkStatus();
}

// Null maps to an empty optional, which matches how NextRecoveryAt is written when no recovery is
// due.
Status ReadOptionalTime(const json::Value& v, std::optional<Time>* out) {
  if (v.is_null()) {
    out->reset();
    return OkStatus();
  }
  Time t;
  TAVRIN_TRY(ReadTime(v, &t));
  *out = t;
  return OkStatus();
}

}  // namespace

void WriteJSON(json::Writer& w, const Energy& e) {
  w.BeginObject();
  w.Key("playerId").String(e.PlayerID);
  w.Key("balance").Int(e.Balance);
  w.Key("maximum").Int(e.Maximum);
  // Written as null when the balance is at or above the maximum, because energy then leaves
  // NextRecoveryAt empty.
  w.Key("nextRecoveryAt");
  if (e.NextRecoveryAt) {
    w.String(e.NextRecoveryAt->RFC3339());
  } else {
    w.Null();
  }
  w.EndObject();
}

void WriteJSON(json::Writer& w, const EnergyLog& l) {
  w.BeginObject();
  w.Key("id").Int(l.ID);
  w.Key("operationId").String(l.OperationID);
  w.Key("delta").Int(l.Delta);
  w.Key("balance").Int(l.Balance);
  w.Key("reason").String(l.Reason);
  w.Key("createdAt").String(l.CreatedAt.RFC3339());
  w.EndObject();
}

void WriteJSON(json::Writer& w, const std::vector<EnergyLog>& logs) {
  w.BeginArray();
  for (const EnergyLog& l : logs) WriteJSON(w, l);
  w.EndArray();
}

void WriteJSON(json::Writer& w, const EnergyChange& c) {
  w.BeginObject();
  w.Key("playerId").String(c.PlayerID);
  w.Key("eventId").String(c.EventID);
  w.Key("amount").Int(c.Amount);
  w.Key("reason").String(c.Reason);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const Purchase& p) {
  w.BeginObject();
  w.Key("orderId").String(p.ID);
  w.Key("playerId").String(p.PlayerID);
  w.Key("product").String(p.Product);
  w.Key("amount").Int(p.Amount);
  w.Key("currency").String(p.Currency);
  w.Key("price").Int(p.Price);
  w.Key("status").String(p.Status);
  w.Key("debitReference").String(p.DebitReference);
  w.EndObject();
}

// Table-driven decoding: each entry reads one named key into the matching member of *out, and
// DecodeObject runs the entries with opts.
tavrin::Status ReadJSON(const json::Value& v, Energy* out, const json::DecodeOptions& opts) {
  const json::Field fields[] = {
      {"playerId", [out](const json::Value& x) { return json::ReadString(x, &out->PlayerID); }},
      {"balance", [out](const json::Value& x) { return json::ReadInt64(x, &out->Balance); }},
      {"maximum", [out](const json::Value& x) { return json::ReadInt64(x, &out->Maximum); }},
      {"nextRecoveryAt",
       [out](const json::Value& x) { return ReadOptionalTime(x, &out->NextRecoveryAt); }},
  };
  return json::DecodeObject(v, fields, opts);
}

tavrin::Status ReadJSON(const json::Value& v, EnergyChange* out, const json::DecodeOptions& opts) {
  const json::Field fields[] = {
      {"playerId", [out](const json::Value& x) { return json::ReadString(x, &out->PlayerID); }},
      {"eventId", [out](const json::Value& x) { return json::ReadString(x, &out->EventID); }},
      {"amount", [out](const json::Value& x) { return json::ReadInt64(x, &out->Amount); }},
      {"reason", [out](const json::Value& x) { return json::ReadString(x, &out->Reason); }},
  };
  return json::DecodeObject(v, fields, opts);
}

tavrin::Status ReadJSON(const json::Value& v, Purchase* out, const json::DecodeOptions& opts) {
  const json::Field fields[] = {
      {"orderId", [out](const json::Value& x) { return json::ReadString(x, &out->ID); }},
      {"playerId", [out](const json::Value& x) { return json::ReadString(x, &out->PlayerID); }},
      {"product", [out](const json::Value& x) { return json::ReadString(x, &out->Product); }},
      {"amount", [out](const json::Value& x) { return json::ReadInt64(x, &out->Amount); }},
      {"currency", [out](const json::Value& x) { return json::ReadString(x, &out->Currency); }},
      {"price", [out](const json::Value& x) { return json::ReadInt64(x, &out->Price); }},
      {"status", [out](const json::Value& x) { return json::ReadString(x, &out->Status); }},
      {"debitReference",
       [out](const json::Value& x) { return json::ReadString(x, &out->DebitReference); }},
  };
  return json::DecodeObject(v, fields, opts);
}

// ---- Balance rules ----

Status Service::logEnergy(const Context& ctx, sql::Tx& tx, std::string_view player_id,
                          std::string_view operation_id, int64_t delta, int64_t balance,
                          std::string_view reason) const {
  // Each log row stores the applied delta together with the balance after it, stamped with the
  // service's clock.
  TAVRIN_TRY(tx.Exec(ctx,
                     "INSERT INTO stamina_logs(player_id,operation_id,delta,balance,reason,"
                     "created_at) VALUES(?,?,?,?,?,?)",
                     {player_id, operation_id, delta, balance, reason, unixNow()}));
  return OkStatus();
}

// Returns the player's energy after applying recovery due up to now and writing the row back, so
// even a read changes the database and needs a transaction. Fails with ErrNotFound when stamina is
// not configured, and with the lookup's error when the player check fails.
Result<Energy> Service::energy(const Context& ctx, sql::Tx& tx, std::string_view player_id) const {
  if (!config_.Stamina) return Fail(events::ErrNotFound);
  const StaminaConfig& s = *config_.Stamina;
  TAVRIN_TRY(player(ctx, tx, player_id));
  const int64_t now = unixNow();
  // On first sight of a player this creates the row at the initial balance with the clock at now.
  // An existing row is left untouched.
  TAVRIN_TRY(tx.Exec(ctx,
                     "INSERT INTO stamina(player_id,balance,recovered_at) VALUES(?,?,?) ON "
                     "CONFLICT DO NOTHING",
                     {player_id, s.Initial, now}));
  TAVRIN_ASSIGN_OR_RETURN(
      std::optional<sql::Row> row,
      tx.QueryRow(ctx, "SELECT balance,recovered_at FROM stamina WHERE player_id=?", {player_id}));
  if (!row) return Fail(events::ErrNotFound);
  int64_t b = 0, c = 0;
  TAVRIN_TRY(row->Scan(&b, &c));

  const int64_t t = std::max(now, c);  // a clock in the future is never moved back
  // Example with Maximum 100 and RecoverySeconds 360: b = 50, c = 1000 and now = 2100 give units =
  // 1100 / 360 = 3. b becomes 53 and c becomes 2080, keeping 20 seconds toward the next unit,
  // which falls due at 2440.
  if (b < s.Maximum) {
    const int64_t units = (t - c) / s.RecoverySeconds;
    if (units > 0) {
      // Recovery stops at the maximum, and units beyond it are dropped.
      const int64_t gain = std::min(units, s.Maximum - b);
      b += gain;
      c += gain * s.RecoverySeconds;  // the part of a unit already elapsed carries over
      // Reaching the maximum restarts the clock at now, so time spent full does not count toward
      // the next unit.
      if (b >= s.Maximum) c = t;
      // Each recovery log gets a fresh random id whose prefix keeps it apart from change and
      // purchase ids.
      TAVRIN_TRY(
          logEnergy(ctx, tx, player_id, "recovery:" + randomID(), gain, b, "natural_recovery"));
    }
  } else {
    c = t;  // while full, the clock follows the present
  }
  // The row is written even when nothing recovered, because the clock may have moved to now while
  // the balance was full.
  TAVRIN_TRY(tx.Exec(ctx, "UPDATE stamina SET balance=?,recovered_at=? WHERE player_id=?",
                     {b, c, player_id}));

  Energy e{std::string(player_id), b, s.Maximum, std::nullopt};
  if (b < s.Maximum) e.NextRecoveryAt = UnixTime(c + s.RecoverySeconds);
  return e;
}

// Applies one signed delta on top of the recovered balance and returns energy read again. A spend
// larger than the balance, or a result past kBalanceCeiling, fails with ErrConflict before adjust
// writes anything itself.
Result<Energy> Service::adjust(const Context& ctx, sql::Tx& tx, std::string_view player_id,
                               std::string_view operation_id, int64_t delta,
                               std::string_view reason, bool overflow) const {
  TAVRIN_ASSIGN_OR_RETURN(Energy e, energy(ctx, tx, player_id));
  // energy has already failed when stamina is off, so this dereference is reached only when rules
  // are present.
  const int64_t maximum = config_.Stamina->Maximum;
  const int64_t old = e.Balance;
  if (delta < 0 && old < -delta) return Fail(events::ErrConflict);
  int64_t next = old + delta;
  // Before any cap: a grant that would pass the ceiling is refused outright.
  if (next > kBalanceCeiling) return Fail(events::ErrConflict);
  // Without overflow, a grant stops at the maximum, or at the current balance if that is already
  // higher. With maximum 100, old 95 and delta 20 the result is 100 and the logged delta is 5; old
  // 120 and delta 10 stays at 120 and logs 0.
  if (delta > 0 && !overflow) next = std::min(next, std::max(maximum, old));
  // While the balance stays below the maximum, the clock is kept so partial progress survives.
  // Reaching the maximum, or spending down from it, restarts the clock at now.
  if (old < maximum && next < maximum) {
    TAVRIN_TRY(tx.Exec(ctx, "UPDATE stamina SET balance=? WHERE player_id=?", {next, player_id}));
  } else {
    TAVRIN_TRY(tx.Exec(ctx, "UPDATE stamina SET balance=?,recovered_at=? WHERE player_id=?",
                       {next, unixNow(), player_id}));
  }
  // The log records the delta actually applied after capping, not the amount requested.
  TAVRIN_TRY(logEnergy(ctx, tx, player_id, operation_id, next - old, next, reason));
  // Reading again through energy makes the returned NextRecoveryAt reflect the new balance and
  // clock.
  return energy(ctx, tx, player_id);
}

// ---- Stamina operations ----

Result<Energy> Service::Stamina(const Context& ctx, std::string_view player_id) const {
  // Runs in a transaction because a read also creates the row and applies recovery.
  return transaction<Energy>(ctx, [&](sql::Tx& tx) { return energy(ctx, tx, player_id); });
}

namespace {

// The request recorded for a stamina operation pairs the change with its direction. A repeat of
// the same event id with another amount, reason, player or direction therefore conflicts, as the
// service tests show.
struct ChangeRequest {
  const EnergyChange& change;
  bool consume;
};

void WriteJSON(json::Writer& w, const ChangeRequest& r) {
  w.BeginObject();
  w.Key("Request");
  common::WriteJSON(w, r.change);
  w.Key("Consume").Bool(r.consume);
  w.EndObject();
}

}  // namespace

// Runs before any database work. The amount must be 1 to kMaxChange, the reason and event id must
// pass ValidID, and stamina must be configured; otherwise it returns ErrInvalid.
Status Service::CheckChange(const EnergyChange& change) const {
  if (change.Amount < 1 || change.Amount > kMaxChange || !ValidID(change.Reason) ||
      !config_.Stamina || !ValidID(change.EventID)) {
    return Fail(events::ErrInvalid);
  }
  return OkStatus();
}

Result<Energy> Service::ChangeStamina(const Context& ctx, bool consume,
                                      const EnergyChange& change) const {
  TAVRIN_TRY(CheckChange(change));
  // The JSON is stored with the operation under namespace stamina and key EventID. A repeat with
  // the same key gets the stored first result back.
  TAVRIN_ASSIGN_OR_RETURN(const std::string request, ToJSON(ChangeRequest{change, consume}));
  return operation<Energy>(ctx, "stamina", change.EventID, request, [&](sql::Tx& tx) {
    // consume turns the amount negative. The change: prefix keeps these log ids apart from
    // recovery and purchase entries.
    return adjust(ctx, tx, change.PlayerID, "change:" + change.EventID,
                  consume ? -change.Amount : change.Amount, change.Reason,
                  config_.Stamina->AllowOverflow);
  });
}

// after_id is the last log id already seen, 0 for the first page, and limit must be 1 to 100.
Status CheckLogPage(int64_t after_id, int64_t limit) {
  if (after_id < 0 || limit < 1 || limit > 100) return Fail(events::ErrInvalid);
  return OkStatus();
}

Result<std::vector<EnergyLog>> Service::StaminaLogs(const Context& ctx, std::string_view player_id,
                                                    int64_t after_id, int64_t limit) const {
  TAVRIN_TRY(CheckLogPage(after_id, limit));
  if (!config_.Stamina) return Fail(events::ErrInvalid);
  return transaction<std::vector<EnergyLog>>(
      ctx, [&](sql::Tx& tx) -> Result<std::vector<EnergyLog>> {
        // Checking the player first turns an unknown player into an error rather than an empty
        // page.
        TAVRIN_TRY(player(ctx, tx, player_id));
        TAVRIN_ASSIGN_OR_RETURN(
            sql::Rows rows,
            tx.Query(ctx,
                     "SELECT id,operation_id,delta,balance,reason,created_at FROM stamina_logs "
                     "WHERE player_id=? AND id>? ORDER BY id LIMIT ?",
                     {player_id, after_id, limit}));
        std::vector<EnergyLog> logs;
        for (;;) {
          TAVRIN_ASSIGN_OR_RETURN(bool more, rows.Next());
          if (!more) break;
          EnergyLog l;
          int64_t created_at = 0;
          TAVRIN_TRY(
              rows.row().Scan(&l.ID, &l.OperationID, &l.Delta, &l.Balance, &l.Reason, &created_at));
          l.CreatedAt = UnixTime(created_at);
          logs.push_back(std::move(l));
        }
        // An error from Close is returned in place of the collected logs.
        TAVRIN_TRY(rows.Close());
        return logs;
      });
}

// ---- Purchases ----

Result<Purchase> Service::purchase(const Context& ctx, sql::Tx& tx,
                                   std::string_view order_id) const {
  // Loads one order by id; a missing order is ErrNotFound.
  TAVRIN_ASSIGN_OR_RETURN(
      std::optional<sql::Row> row,
      tx.QueryRow(ctx,
                  "SELECT id,player_id,product,amount,currency,price,status,debit_reference FROM "
                  "stamina_purchases WHERE id=?",
                  {order_id}));
  if (!row) return Fail(events::ErrNotFound);
  common::Purchase p;
  TAVRIN_TRY(row->Scan(&p.ID, &p.PlayerID, &p.Product, &p.Amount, &p.Currency, &p.Price, &p.Status,
                       &p.DebitReference));
  return p;
}

namespace {

// The request recorded for a purchase operation. The idempotency key is not part of it, because it
// serves as the operation's own key.
struct PurchaseRequest {
  std::string_view player_id;
  std::string_view product;
};

void WriteJSON(json::Writer& w, const PurchaseRequest& r) {
  // Encoded as a two-element array: player, then product.
  w.BeginArray().String(r.player_id).String(r.product).EndArray();
}

}  // namespace

Status Service::CheckPurchase(std::string_view idempotency_key) const {
  // Unlike stamina changes, a purchase answers ErrNotFound when stamina is not configured.
  if (!config_.Stamina) return Fail(events::ErrNotFound);
  if (!ValidID(idempotency_key)) return Fail(events::ErrInvalid);
  return OkStatus();
}

Result<Purchase> Service::CreatePurchase(const Context& ctx, std::string_view player_id,
                                         std::string_view product,
                                         std::string_view idempotency_key) const {
  TAVRIN_TRY(CheckPurchase(idempotency_key));
  TAVRIN_ASSIGN_OR_RETURN(const std::string request, ToJSON(PurchaseRequest{player_id, product}));
  // Keyed in the purchase namespace, separate from stamina keys, so the same key can serve both.
  return operation<common::Purchase>(
      ctx, "purchase", idempotency_key, request, [&](sql::Tx& tx) -> Result<common::Purchase> {
        TAVRIN_TRY(player(ctx, tx, player_id));
        const auto& products = config_.Stamina->Products;
        auto it = products.find(std::string(product));
        // An unknown product fails inside the operation, after the player check.
        if (it == products.end()) return Fail(events::ErrNotFound);
        const std::string order_id = randomID();
        // The order copies the product's amount, currency and price at creation, so later
        // repricing leaves it unchanged. debit_reference is not set until settlement.
        TAVRIN_TRY(tx.Exec(ctx,
                           "INSERT INTO stamina_purchases(id,player_id,product,amount,currency,"
                           "price,status,created_at) VALUES(?,?,?,?,?,?,'reserved',?)",
                           {order_id, player_id, product, it->second.Amount, it->second.Currency,
                            it->second.Price, unixNow()}));
        return purchase(ctx, tx, order_id);
      });
}

Result<Purchase> Service::Purchase(const Context& ctx, std::string_view order_id,
                                   std::string_view player_id) const {
  return transaction<common::Purchase>(ctx, [&](sql::Tx& tx) -> Result<common::Purchase> {
    TAVRIN_ASSIGN_OR_RETURN(common::Purchase p, purchase(ctx, tx, order_id));
    // Another player's order gives the same ErrNotFound as a missing one.
    if (p.PlayerID != player_id) return Fail(events::ErrNotFound);
    return p;
  });
}

Result<Purchase> Service::SettlePurchase(const Context& ctx, std::string_view order_id,
                                         std::string_view player_id,
                                         std::string_view debit_reference, bool cancel) const {
  return transaction<common::Purchase>(ctx, [&](sql::Tx& tx) -> Result<common::Purchase> {
    TAVRIN_ASSIGN_OR_RETURN(common::Purchase p, purchase(ctx, tx, order_id));
    if (p.PlayerID != player_id) return Fail(events::ErrNotFound);
    // Cancelling is refused only once the order is confirmed; a reserved or already cancelled
    // order ends up cancelled.
    if (cancel) {
      if (p.Status == "confirmed") return Fail(events::ErrConflict);
      TAVRIN_TRY(
          tx.Exec(ctx, "UPDATE stamina_purchases SET status='cancelled' WHERE id=?", {p.ID}));
      return purchase(ctx, tx, p.ID);
    }
    // The debit reference is checked only on the confirm path.
    if (!ValidID(debit_reference)) return Fail(events::ErrInvalid);
    if (p.Status == "cancelled") return Fail(events::ErrConflict);
    // A confirm repeated with the same reference returns the order unchanged; a different
    // reference conflicts.
    if (p.Status == "confirmed") {
      if (p.DebitReference == debit_reference) return p;
      return Fail(events::ErrConflict);
    }
    // Purchases may always overflow the maximum, up to the ceiling.
    TAVRIN_TRY(
        adjust(ctx, tx, p.PlayerID, "purchase:" + p.ID, p.Amount, "purchase:" + p.Product, true));
    TAVRIN_TRY(tx.Exec(ctx,
                       "UPDATE stamina_purchases SET status='confirmed',debit_reference=? WHERE "
                       "id=?",
                       {debit_reference, p.ID}));
    return purchase(ctx, tx, p.ID);
  });
}

}  // namespace tavrin::common
