/*
 * Feature tests for the stamina operations of Service, run once per storage backend. Each test
 * builds a Service on a fresh store with the fixture's fake clock and seeds rows directly through
 * SQL. It then calls Stamina, ChangeStamina, StaminaLogs or the purchase methods and checks both
 * the answers and the rows left in stamina, stamina_logs, common_operations and stamina_purchases.
 * Table-driven cases share one store, so each iteration first clears the tables it counts and
 * rewrites p1's row. The clock is set with SetNow or Advance before the call under test, because
 * recovery is worked out from the clock at call time.
 */
#include "internal/common/stamina.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "internal/common/service.h"
#include "internal/common/test_support.h"
#include "internal/events/events.h"

namespace tavrin::common {
namespace {

using testing::DefaultStamina;
using testing::FeatureTest;
using testing::kT0;

// Serializes any value through its WriteJSON overload; when Finish fails the error text comes back
// in angle brackets, so a mismatch shows the failure instead of stopping the test.
template <typename T>
std::string JSONOf(const T& v) {
  json::Writer w;
  WriteJSON(w, v);
  auto out = std::move(w).Finish();
  return out ? *out : "<" + out.error().message() + ">";
}

class FeatureStaminaTest : public FeatureTest {
 protected:
  void SetUp() override {
    FeatureTest::SetUp();
    // A skipped or already failed setup returns here, so no players are inserted into a store that
    // may not exist.
    if (IsSkipped() || HasFatalFailure()) return;
    AddPlayer("p1");
    AddPlayer("p2");
  }
  // Puts p1's row at `balance` with its clock at `clock`.
  void Row(int64_t balance, int64_t clock) {
    // Upsert, so a case can reset p1's row whether or not an earlier case or call already created
    // it; the clock column is the point from which whole recovery units are counted.
    Exec(
        "INSERT INTO stamina(player_id,balance,recovered_at) VALUES('p1',?,?) ON "
        "CONFLICT(player_id) DO UPDATE SET "
        "balance=excluded.balance,recovered_at=excluded.recovered_at",
        {balance, clock});
  }
  int64_t Clock() { return Int("SELECT recovered_at FROM stamina WHERE player_id='p1'"); }
  int64_t Logs() { return Int("SELECT COUNT(*) FROM stamina_logs"); }
  // Highest id, which is the row written last.
  int64_t LastDelta() { return Int("SELECT delta FROM stamina_logs ORDER BY id DESC LIMIT 1"); }
  // Maps an expected Unix second to the optional Time the service reports, keeping none as nullopt
  // so both sides compare with ==.
  std::optional<Time> At(std::optional<int64_t> s) {
    if (!s) return std::nullopt;
    return Time::FromUnixSeconds(*s);
  }
};

// With no row yet, the first read inserts one at the initial 50 with its clock at the current time
// kT0 and writes no log entry; the next unit is due one 360-second interval later.
TEST_P(FeatureStaminaTest, FirstReadCreatesRow) {
  ASSERT_OK_AND_ASSIGN(Service svc, Build(DefaultStamina()));
  ASSERT_OK_AND_ASSIGN(Energy e, svc.Stamina(ctx_, "p1"));
  EXPECT_EQ(
      JSONOf(e),
      R"({"playerId":"p1","balance":50,"maximum":100,"nextRecoveryAt":"2023-11-14T22:19:20Z"})");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM stamina"), 1);
  EXPECT_EQ(Clock(), kT0);
  EXPECT_EQ(Logs(), 0);
}

// Recovery is lazy: a read counts whole 360-second units since the row's clock, adds at most what
// fits under the maximum and moves the clock by the units used. In "two units due", 1000 s give 2
// units (720 s), so 97 becomes 99, the clock moves to T+720 keeping the 280 leftover seconds, and
// the next unit is due at T+1080. At or above the maximum the clock is set to now and no next time
// is reported.
TEST_P(FeatureStaminaTest, LazyRecovery) {
  struct Case {
    std::string name;
    int64_t balance, clock, now;
    int64_t want_balance, want_clock;
    std::optional<int64_t> want_next;
    std::optional<int64_t> logged;  // delta of the one recovery row
  };
  const int64_t T = kT0;
  // In "four due, three fit", 1500 s give 4 units but only 3 fit, so the balance stops at 100 and,
  // being full, the clock jumps to now; a clock ahead of now stays put and the next unit counts
  // from it.
  const std::vector<Case> cases = {
      {"two units due", 97, T, T + 1000, 99, T + 720, T + 1080, 2},
      {"four due, three fit", 97, T, T + 1500, 100, T + 1500, std::nullopt, 3},
      {"no unit yet", 97, T, T + 359, 97, T, T + 360, std::nullopt},
      {"exactly one unit", 97, T, T + 360, 98, T + 360, T + 720, 1},
      {"full: the clock follows", 100, T, T + 5000, 100, T + 5000, std::nullopt, std::nullopt},
      {"above the maximum", 105, T, T + 10, 105, T + 10, std::nullopt, std::nullopt},
      {"clock in the future stays", 50, T + 1000, T, 50, T + 1000, T + 1360, std::nullopt},
      {"from empty", 0, T, T + 36000, 100, T + 36000, std::nullopt, 100},
  };
  ASSERT_OK_AND_ASSIGN(Service svc, Build(DefaultStamina()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one store, so recovery rows from earlier cases are removed before counting.
    Exec("DELETE FROM stamina_logs");
    Row(c.balance, c.clock);
    SetNow(c.now);
    ASSERT_OK_AND_ASSIGN(Energy e, svc.Stamina(ctx_, "p1"));
    EXPECT_EQ(e.Balance, c.want_balance);
    EXPECT_EQ(e.Maximum, 100);
    EXPECT_EQ(Clock(), c.want_clock);
    EXPECT_EQ(e.NextRecoveryAt, At(c.want_next));
    // A read that recovers writes one log row carrying the whole gain, not one row per unit.
    EXPECT_EQ(Logs(), c.logged ? 1 : 0);
    if (c.logged) {
      EXPECT_EQ(LastDelta(), *c.logged);
      EXPECT_EQ(Text("SELECT reason FROM stamina_logs"), "natural_recovery");
      EXPECT_EQ(Text("SELECT operation_id FROM stamina_logs").substr(0, 9), "recovery:");
      // The recovery operation id is the 9-character prefix followed by 32 more characters.
      EXPECT_EQ(Text("SELECT operation_id FROM stamina_logs").size(), 9u + 32u);
      // The logged balance is the balance after recovery.
      EXPECT_EQ(Int("SELECT balance FROM stamina_logs"), c.want_balance);
    }
  }
}

// Even when no unit is due the read writes the row back, so a failing UPDATE on stamina makes the
// read fail.
TEST_P(FeatureStaminaTest, ReadAlwaysUpdatesRow) {
  ASSERT_OK_AND_ASSIGN(Service svc, Build(DefaultStamina()));
  Row(97, kT0);
  SetNow(kT0 + 359);
  AbortOn("UPDATE", "stamina");
  EXPECT_FALSE(svc.Stamina(ctx_, "p1").has_value());
}

// A change first applies lazy recovery, then the amount. A consumption must fit the balance, a
// grant is capped at the maximum unless AllowOverflow is set, and any result above the 1000000000
// ceiling is refused even when the cap would apply. The logged delta is the change actually made:
// granting 10 at 95 logs 5, and granting at 105 logs 0 but still writes a row.
TEST_P(FeatureStaminaTest, Changes) {
  struct Case {
    std::string name;
    int64_t balance, clock, now;
    bool consume;
    int64_t amount;
    bool overflow;
    std::optional<int64_t> want_balance;  // none: ErrConflict
    int64_t want_clock;
    std::optional<int64_t> want_next;
    int64_t logged_delta;
  };
  const int64_t T = kT0;
  // In "consume at full", the full row's clock follows now to T+50 before 10 is taken, so the next
  // unit is due at T+410; below full the clock stays at T.
  const std::vector<Case> cases = {
      {"consume at full", 100, T, T + 50, true, 10, false, 90, T + 50, T + 410, -10},
      {"consume below full", 50, T, T + 100, true, 10, false, 40, T, T + 360, -10},
      {"consume all", 50, T, T, true, 50, false, 0, T, T + 360, -50},
      {"consume more than the balance", 50, T, T, true, 60, false, std::nullopt, T, {}, 0},
      {"grant up to the maximum", 95, T, T, false, 10, false, 100, T, std::nullopt, 5},
      {"grant above the maximum keeps it", 105, T, T, false, 10, false, 105, T, std::nullopt, 0},
      {"grant with overflow", 95, T, T, false, 10, true, 105, T, std::nullopt, 10},
      {"grant past the ceiling, even capped",
       999999995,
       T,
       T,
       false,
       10,
       false,
       std::nullopt,
       T,
       {},
       0},
      {"grant past the ceiling with overflow",
       999999995,
       T,
       T,
       false,
       10,
       true,
       std::nullopt,
       T,
       {},
       0},
      {"grant to the ceiling with overflow", 999999990, T, T, false, 10, true, 1000000000, T,
       std::nullopt, 10},
  };
  // Each case builds its own Service because AllowOverflow is part of the configuration.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StaminaConfig s = DefaultStamina();
    s.AllowOverflow = c.overflow;
    ASSERT_OK_AND_ASSIGN(Service svc, Build(s));
    Exec("DELETE FROM stamina_logs");
    // Clearing common_operations lets every case reuse the event id "ev".
    Exec("DELETE FROM common_operations");
    Row(c.balance, c.clock);
    SetNow(c.now);
    auto r = svc.ChangeStamina(ctx_, c.consume, {"p1", "ev", c.amount, "why"});
    // A refused change leaves no trace: no log row, the old balance and no recorded operation.
    if (!c.want_balance) {
      EXPECT_KIND(r, events::ErrConflict);
      EXPECT_EQ(Logs(), 0);
      EXPECT_EQ(Int("SELECT balance FROM stamina WHERE player_id='p1'"), c.balance);
      EXPECT_EQ(Int("SELECT COUNT(*) FROM common_operations"), 0);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->Balance, *c.want_balance);
    EXPECT_EQ(Clock(), c.want_clock);
    EXPECT_EQ(r->NextRecoveryAt, At(c.want_next));
    EXPECT_EQ(Logs(), 1);
    EXPECT_EQ(LastDelta(), c.logged_delta);
    // Change rows use "change:" plus the event id and keep the request's reason.
    EXPECT_EQ(Text("SELECT operation_id FROM stamina_logs"), "change:ev");
    EXPECT_EQ(Text("SELECT reason FROM stamina_logs"), "why");
  }
}

// Amounts outside 1..1000000 are refused (1000000 itself passes), as are reasons that are empty,
// end in a space or hold a NUL byte; each refusal is ErrInvalid.
TEST_P(FeatureStaminaTest, ChangeRefusals) {
  ASSERT_OK_AND_ASSIGN(Service svc, Build(DefaultStamina()));
  const std::vector<EnergyChange> bad = {
      {"p1", "ev", 0, "why"},  {"p1", "ev", 1000001, "why"},
      {"p1", "ev", -5, "why"}, {"p1", "ev", 1, "why "},
      {"p1", "ev", 1, ""},     {"p1", "ev", 1, std::string("wh\0y", 4)},
  };
  for (const EnergyChange& c : bad) {
    SCOPED_TRACE(c.Amount);
    EXPECT_KIND(svc.ChangeStamina(ctx_, false, c), events::ErrInvalid);
  }
  EXPECT_TRUE(svc.ChangeStamina(ctx_, false, {"p1", "ev", 1000000, "why"}).has_value());

  // Without stamina configuration, changes and log reads answer ErrInvalid while the balance read
  // answers ErrNotFound.
  ASSERT_OK_AND_ASSIGN(Service off, Build(std::nullopt));
  EXPECT_KIND(off.ChangeStamina(ctx_, false, {"p1", "ev2", 1, "why"}), events::ErrInvalid);
  EXPECT_KIND(off.StaminaLogs(ctx_, "p1", 0, 10), events::ErrInvalid);
  EXPECT_KIND(off.Stamina(ctx_, "p1"), events::ErrNotFound);
}

// Event ids make changes idempotent: repeating g1 returns the Energy stored by its first run (60)
// even though consuming 30 has left the balance at 30, and it writes no third log row. Event ids
// are not scoped per player, so p2 reusing g1 conflicts.
TEST_P(FeatureStaminaTest, RepeatedChangeAnswersStoredEnergy) {
  ASSERT_OK_AND_ASSIGN(Service svc, Build(DefaultStamina()));
  ASSERT_OK_AND_ASSIGN(Energy first, svc.ChangeStamina(ctx_, false, {"p1", "g1", 10, "gift"}));
  ASSERT_TRUE(svc.ChangeStamina(ctx_, true, {"p1", "c1", 30, "spend"}).has_value());
  ASSERT_OK_AND_ASSIGN(Energy again, svc.ChangeStamina(ctx_, false, {"p1", "g1", 10, "gift"}));
  EXPECT_EQ(again.Balance, 60);
  EXPECT_EQ(JSONOf(again), JSONOf(first));
  EXPECT_EQ(Int("SELECT balance FROM stamina WHERE player_id='p1'"), 30);
  EXPECT_EQ(Logs(), 2);
  EXPECT_KIND(svc.ChangeStamina(ctx_, false, {"p2", "g1", 10, "gift"}), events::ErrConflict);
}

TEST_P(FeatureStaminaTest, Logs) {
  ASSERT_OK_AND_ASSIGN(Service svc, Build(DefaultStamina()));
  ASSERT_OK_AND_ASSIGN(std::vector<EnergyLog> none, svc.StaminaLogs(ctx_, "p1", 0, 10));
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(JSONOf(none), "[]");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM stamina"), 0);  // reading the log creates nothing

  // From 50, consuming 10 leaves 40 at kT0. After 360 s the next change first logs one unit of
  // recovery (41) and then its own row, so p1 has three entries; p2's grant must not appear in
  // p1's list.
  ASSERT_TRUE(svc.ChangeStamina(ctx_, true, {"p1", "a", 10, "one"}).has_value());
  Advance(360);
  ASSERT_TRUE(svc.ChangeStamina(ctx_, true, {"p1", "b", 1, "two"}).has_value());
  ASSERT_TRUE(svc.ChangeStamina(ctx_, false, {"p2", "c", 1, "other"}).has_value());

  // Entries come back in ascending id order.
  ASSERT_OK_AND_ASSIGN(std::vector<EnergyLog> all, svc.StaminaLogs(ctx_, "p1", 0, 100));
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].OperationID, "change:a");
  EXPECT_EQ(all[0].Delta, -10);
  EXPECT_EQ(all[0].Balance, 40);
  EXPECT_EQ(all[1].Reason, "natural_recovery");
  EXPECT_EQ(all[1].Balance, 41);
  EXPECT_EQ(all[2].OperationID, "change:b");
  EXPECT_EQ(all[2].CreatedAt, Time::FromUnixSeconds(kT0 + 360));
  EXPECT_EQ(JSONOf(all[0]),
            R"({"id":)" + std::to_string(all[0].ID) +
                R"(,"operationId":"change:a","delta":-10,"balance":40,"reason":"one",)"
                R"("createdAt":"2023-11-14T22:13:20Z"})");

  // The third argument is a cursor of the last id seen, and only ids after it are returned; the
  // fourth is the page size. After all[0] with size 1 comes exactly all[1], and after the last id
  // nothing.
  ASSERT_OK_AND_ASSIGN(std::vector<EnergyLog> page, svc.StaminaLogs(ctx_, "p1", all[0].ID, 1));
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0], all[1]);
  ASSERT_OK_AND_ASSIGN(std::vector<EnergyLog> end, svc.StaminaLogs(ctx_, "p1", all[2].ID, 10));
  EXPECT_TRUE(end.empty());

  // The cursor must be non-negative and the page size within 1..100; an unknown player is
  // ErrNotFound rather than an empty list.
  EXPECT_KIND(svc.StaminaLogs(ctx_, "p1", -1, 10), events::ErrInvalid);
  EXPECT_KIND(svc.StaminaLogs(ctx_, "p1", 0, 0), events::ErrInvalid);
  EXPECT_KIND(svc.StaminaLogs(ctx_, "p1", 0, 101), events::ErrInvalid);
  EXPECT_KIND(svc.StaminaLogs(ctx_, "nobody", 0, 10), events::ErrNotFound);
}

// ---- Purchases ----

class FeaturePurchaseTest : public FeatureStaminaTest {};

// Creation is keyed by the idempotency key. Unknown products or players answer ErrNotFound and
// record nothing. A repeat with the same key, player and product returns the stored order, while
// the same key with another player or product conflicts.
TEST_P(FeaturePurchaseTest, CreateIsIdempotent) {
  ASSERT_OK_AND_ASSIGN(Service svc, Build(DefaultStamina()));
  EXPECT_KIND(svc.CreatePurchase(ctx_, "p1", "huge", "key-1"), events::ErrNotFound);
  EXPECT_KIND(svc.CreatePurchase(ctx_, "nobody", "small", "key-1"), events::ErrNotFound);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM common_operations"), 0);

  ASSERT_OK_AND_ASSIGN(Purchase first, svc.CreatePurchase(ctx_, "p1", "small", "key-1"));
  EXPECT_EQ(first.ID.size(), 32u);
  EXPECT_EQ(JSONOf(first), R"({"orderId":")" + first.ID +
                               R"(","playerId":"p1","product":"small","amount":50,)"
                               R"("currency":"gem","price":10,"status":"reserved",)"
                               R"("debitReference":""})");
  ASSERT_OK_AND_ASSIGN(Purchase again, svc.CreatePurchase(ctx_, "p1", "small", "key-1"));
  EXPECT_EQ(again, first);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM stamina_purchases"), 1);
  EXPECT_KIND(svc.CreatePurchase(ctx_, "p2", "small", "key-1"), events::ErrConflict);
  // A second Service with an extra product uses the same store, so the key check also holds across
  // configurations.
  StaminaConfig more = DefaultStamina();
  more.Products["big"] = Product{500, "gem", 90};
  ASSERT_OK_AND_ASSIGN(Service svc2, Build(more));
  EXPECT_KIND(svc2.CreatePurchase(ctx_, "p1", "big", "key-1"), events::ErrConflict);

  // After confirmation a repeat still answers the order as created.
  ASSERT_TRUE(svc.SettlePurchase(ctx_, first.ID, "p1", "debit-1", false).has_value());
  // The repeat returns the snapshot taken at creation, not the order's current status.
  ASSERT_OK_AND_ASSIGN(Purchase later, svc.CreatePurchase(ctx_, "p1", "small", "key-1"));
  EXPECT_EQ(later.Status, "reserved");
  EXPECT_EQ(later.DebitReference, "");

  ASSERT_OK_AND_ASSIGN(Service off, Build(std::nullopt));
  // Without stamina configuration purchases answer ErrNotFound, even with an empty key.
  EXPECT_KIND(off.CreatePurchase(ctx_, "p1", "small", ""), events::ErrNotFound);
}

// Confirming grants the product amount once: 95 + 50 gives 145, above the maximum of 100 although
// AllowOverflow is off. The log row uses "purchase:" plus the order id, with "purchase:" plus the
// product as reason.
TEST_P(FeaturePurchaseTest, ConfirmGrantsOnce) {
  ASSERT_OK_AND_ASSIGN(Service svc, Build(DefaultStamina()));
  Row(95, kT0);
  ASSERT_OK_AND_ASSIGN(Purchase order, svc.CreatePurchase(ctx_, "p1", "small", "k"));
  ASSERT_OK_AND_ASSIGN(Purchase done, svc.SettlePurchase(ctx_, order.ID, "p1", "debit-1", false));
  EXPECT_EQ(done.Status, "confirmed");
  EXPECT_EQ(done.DebitReference, "debit-1");
  EXPECT_EQ(Int("SELECT balance FROM stamina WHERE player_id='p1'"), 145);
  EXPECT_EQ(Text("SELECT operation_id FROM stamina_logs"), "purchase:" + order.ID);
  EXPECT_EQ(Text("SELECT reason FROM stamina_logs"), "purchase:small");
  EXPECT_EQ(LastDelta(), 50);

  // Settling again with the same reference returns the confirmed order without a second grant;
  // another reference, or a cancel after confirmation, conflicts.
  ASSERT_OK_AND_ASSIGN(Purchase again, svc.SettlePurchase(ctx_, order.ID, "p1", "debit-1", false));
  EXPECT_EQ(again, done);
  EXPECT_EQ(Logs(), 1);
  EXPECT_KIND(svc.SettlePurchase(ctx_, order.ID, "p1", "debit-2", false), events::ErrConflict);
  EXPECT_KIND(svc.SettlePurchase(ctx_, order.ID, "p1", "", true), events::ErrConflict);
  ASSERT_OK_AND_ASSIGN(Purchase read, svc.Purchase(ctx_, order.ID, "p1"));
  EXPECT_EQ(read, done);
}

// Cancelling can be repeated and ignores the reference passed, storing none; once cancelled, an
// order cannot be confirmed and nothing is granted.
TEST_P(FeaturePurchaseTest, CancelIsFinal) {
  ASSERT_OK_AND_ASSIGN(Service svc, Build(DefaultStamina()));
  ASSERT_OK_AND_ASSIGN(Purchase order, svc.CreatePurchase(ctx_, "p1", "small", "k"));
  for (int i = 0; i < 2; ++i) {
    ASSERT_OK_AND_ASSIGN(Purchase c,
                         svc.SettlePurchase(ctx_, order.ID, "p1", "ignored ref ", true));
    EXPECT_EQ(c.Status, "cancelled");
    EXPECT_EQ(c.DebitReference, "");
  }
  EXPECT_KIND(svc.SettlePurchase(ctx_, order.ID, "p1", "debit-1", false), events::ErrConflict);
  EXPECT_EQ(Logs(), 0);
}

// Orders belong to their player: another player's read, confirm or cancel answers ErrNotFound, as
// does an unknown id. A debit reference that is empty, ends in a space or is 129 characters long
// is ErrInvalid on a real order, while an unknown order answers ErrNotFound with any of them.
TEST_P(FeaturePurchaseTest, OwnershipAndReferences) {
  ASSERT_OK_AND_ASSIGN(Service svc, Build(DefaultStamina()));
  ASSERT_OK_AND_ASSIGN(Purchase order, svc.CreatePurchase(ctx_, "p1", "small", "k"));
  EXPECT_KIND(svc.Purchase(ctx_, order.ID, "p2"), events::ErrNotFound);
  EXPECT_KIND(svc.SettlePurchase(ctx_, order.ID, "p2", "debit-1", false), events::ErrNotFound);
  EXPECT_KIND(svc.SettlePurchase(ctx_, order.ID, "p2", "", true), events::ErrNotFound);
  EXPECT_KIND(svc.Purchase(ctx_, "0123456789abcdef0123456789abcdef", "p1"), events::ErrNotFound);
  for (const std::string& ref : {std::string(""), std::string("debit "), std::string(129, 'd')}) {
    EXPECT_KIND(svc.SettlePurchase(ctx_, order.ID, "p1", ref, false), events::ErrInvalid);
    EXPECT_KIND(svc.SettlePurchase(ctx_, "no-such-order", "p1", ref, false), events::ErrNotFound);
  }
}

// An order keeps the amount, currency and price it was created with. After the product changes to
// 70 for 99 gold, the read still shows 10 gem and confirmation still grants 50.
TEST_P(FeaturePurchaseTest, OrdersKeepTheirTerms) {
  ASSERT_OK_AND_ASSIGN(Service svc, Build(DefaultStamina()));
  ASSERT_OK_AND_ASSIGN(Purchase order, svc.CreatePurchase(ctx_, "p1", "small", "k"));
  StaminaConfig changed = DefaultStamina();
  changed.Products["small"] = Product{70, "gold", 99};
  ASSERT_OK_AND_ASSIGN(Service svc2, Build(changed));
  ASSERT_OK_AND_ASSIGN(Purchase read, svc2.Purchase(ctx_, order.ID, "p1"));
  EXPECT_EQ(read.Price, 10);
  EXPECT_EQ(read.Currency, "gem");
  ASSERT_TRUE(svc2.SettlePurchase(ctx_, order.ID, "p1", "d", false).has_value());
  EXPECT_EQ(LastDelta(), 50);
}

// Purchase grants respect the ceiling: 999999960 + 50 exceeds 1000000000, so confirmation
// conflicts, the order stays reserved and no log row is written.
TEST_P(FeaturePurchaseTest, CeilingLeavesOrderReserved) {
  ASSERT_OK_AND_ASSIGN(Service svc, Build(DefaultStamina()));
  Row(999999960, kT0);
  ASSERT_OK_AND_ASSIGN(Purchase order, svc.CreatePurchase(ctx_, "p1", "small", "k"));
  EXPECT_KIND(svc.SettlePurchase(ctx_, order.ID, "p1", "d", false), events::ErrConflict);
  ASSERT_OK_AND_ASSIGN(Purchase read, svc.Purchase(ctx_, order.ID, "p1"));
  EXPECT_EQ(read.Status, "reserved");
  EXPECT_EQ(Logs(), 0);
}

// Each suite runs once per backend, with the backend name as the test-name suffix.
INSTANTIATE_TEST_SUITE_P(Backends, FeatureStaminaTest, storage::testing::kBothBackends,
                         storage::testing::BackendName);
INSTANTIATE_TEST_SUITE_P(Backends, FeaturePurchaseTest, storage::testing::kBothBackends,
                         storage::testing::BackendName);

}  // namespace
}  // namespace tavrin::common
