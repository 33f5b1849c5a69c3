/*
 * Tests the common Service against each storage backend. They cover the stored rules fingerprint
 * and how New reconciles stamina rows when the rules change, and the refusal of malformed
 * operation IDs before any database work. They also cover replay of recorded operations, conflicts
 * on reused keys, rollback after injected database faults, and concurrent repeats. Each test
 * builds a Service with the fixture's Build, calls its public methods, and inspects the database
 * through Dump, Int and Text. AbortOn makes one statement kind on one table fail until ClearAbort
 * removes it, and SetNow and Advance move the clock that the service reads.
 */
#include "internal/common/service.h"

#include <gtest/gtest.h>

#include <vector>

#include "internal/common/test_support.h"
#include "internal/events/events.h"
#include "internal/platform/thread/thread.h"
#include "internal/storage/sqlite_store.h"

namespace tavrin::common {
namespace {

using testing::DefaultAds;
using testing::DefaultStamina;
using testing::FeatureTest;
using testing::kT0;

// These are the error kinds the service returns for request-level outcomes. Tests assert that a
// failure is none of them to show that it came from the database, such as a closed handle or an
// aborted statement.
bool IsBusinessError(const Error& e) {
  return e.Is(events::ErrInvalid) || e.Is(events::ErrConflict) || e.Is(events::ErrNotFound) ||
         e.Is(events::ErrBacklogFull);
}

// If the writer fails, its message is returned in angle brackets, so comparisons still run and
// show the error.
template <typename T>
std::string JSONOf(const T& v) {
  json::Writer w;
  WriteJSON(w, v);
  auto out = std::move(w).Finish();
  return out ? *out : "<" + out.error().message() + ">";
}

// Fixed stamina rules with one product, small. The first test pins their fingerprint, and later
// tests reprice or drop that product to force a change.
StaminaConfig FingerprintStamina() {
  StaminaConfig s;
  s.Initial = 50;
  s.Maximum = 100;
  s.RecoverySeconds = 3600;
  s.AllowOverflow = false;
  s.Products["small"] = Product{50, "gem", 10};
  return s;
}

class FeatureServiceTest : public FeatureTest {};

// Pins the exact value stored in common_rules for these rules, and for the same rules without
// products, so any change in how rules are encoded fails here.
TEST_P(FeatureServiceTest, FingerprintKnownAnswers) {
  ASSERT_TRUE(Build(FingerprintStamina()).has_value());
  EXPECT_EQ(Text("SELECT value FROM common_rules WHERE name='stamina'"),
            "587478a0a98f361257fcce694159b9951fc8b0c3fbd43b6c5a70cbf9aee02bf7");
  StaminaConfig bare = FingerprintStamina();
  bare.Products.clear();
  ASSERT_TRUE(Build(bare).has_value());
  EXPECT_EQ(Text("SELECT value FROM common_rules WHERE name='stamina'"),
            "3c68ef2323e06cf7e613b0b8c8617876c8b09748720671c06f810dbd0c577f5f");
}

// One stamina row has its recovery clock in the past and one in the future, which shows what New
// does to existing rows when the stored rules differ.
TEST_P(FeatureServiceTest, NewReconcilesOnlyOnChange) {
  AddPlayer("past");
  AddPlayer("future");
  ASSERT_TRUE(Build(FingerprintStamina()).has_value());
  Exec("INSERT INTO stamina(player_id,balance,recovered_at) VALUES('past',7,?),('future',8,?)",
       {kT0 - 300, kT0 + 500});

  // An equal fingerprint runs no update: these triggers would fail it.
  AbortOn("UPDATE", "common_rules");
  AbortOn("UPDATE", "stamina");
  SetNow(kT0 + 100);
  ASSERT_TRUE(Build(FingerprintStamina()).has_value());

  // A changed price must update, so the trigger now fails New and nothing moves.
  StaminaConfig repriced = FingerprintStamina();
  repriced.Products["small"].Price = 11;
  const std::string before = Dump();
  // The abort triggers are still in place, so the repriced Build must fail from the database
  // rather than with a business error, and the dump must be unchanged: the rules row and the
  // stamina rows move together or not at all.
  auto failed = Build(repriced);
  ASSERT_FALSE(failed.has_value());
  EXPECT_FALSE(IsBusinessError(failed.error()));
  EXPECT_EQ(Dump(), before);

  ClearAbort("UPDATE", "common_rules");
  ClearAbort("UPDATE", "stamina");
  // Run at kT0 + 100, New moves the past clock forward to now and leaves the future clock and both
  // balances as they were.
  ASSERT_TRUE(Build(repriced).has_value());
  EXPECT_EQ(Int("SELECT recovered_at FROM stamina WHERE player_id='past'"), kT0 + 100);
  EXPECT_EQ(Int("SELECT recovered_at FROM stamina WHERE player_id='future'"), kT0 + 500);
  EXPECT_EQ(Int("SELECT balance FROM stamina WHERE player_id='past'"), 7);
  EXPECT_EQ(Int("SELECT balance FROM stamina WHERE player_id='future'"), 8);
}

TEST_P(FeatureServiceTest, NewWithoutStaminaTouchesNothing) {
  ASSERT_TRUE(Build(FingerprintStamina()).has_value());
  // A closed handle fails every statement; without stamina none is run.
  db_->Close();
  // Succeeding on the closed handle shows that Build without stamina rules runs no statement; with
  // stamina rules it must fail.
  EXPECT_TRUE(Build(std::nullopt, DefaultAds(), {BoardConfig{"score", "desc"}}).has_value());
  EXPECT_FALSE(Build(FingerprintStamina()).has_value());
}

TEST_P(FeatureServiceTest, RecoveryLostAfterSettingsChange) {
  AddPlayer("p1");
  {
    ASSERT_OK_AND_ASSIGN(Service svc, Build(DefaultStamina()));
    ASSERT_OK_AND_ASSIGN(Energy e, svc.Stamina(ctx_, "p1"));
    EXPECT_EQ(e.Balance, 50);
  }
  // The first service created p1's row at kT0. Changing AllowOverflow at kT0 + 300 restarts that
  // clock at now, so the 300 seconds already elapsed are lost and the next unit falls one recovery
  // period after the change.
  SetNow(kT0 + 300);
  StaminaConfig changed = DefaultStamina();
  changed.AllowOverflow = true;
  ASSERT_OK_AND_ASSIGN(Service svc, Build(changed));
  ASSERT_OK_AND_ASSIGN(Energy e, svc.Stamina(ctx_, "p1"));
  EXPECT_EQ(e.NextRecoveryAt, Time::FromUnixSeconds(kT0 + 300 + 360));
}

TEST_P(FeatureServiceTest, OperationIDsRefusedBeforeAnyStatement) {
  AddPlayer("p1");
  ASSERT_OK_AND_ASSIGN(Service svc,
                       Build(DefaultStamina(), DefaultAds(), {BoardConfig{"score", "desc"}}));
  db_->Close();
  // The three IDs are 129 characters long, empty, and with a trailing space. Every entry point
  // must answer ErrInvalid, and the closed handle proves that no statement ran first.
  for (const std::string& id : {std::string(129, 'e'), std::string(), std::string("e1 ")}) {
    SCOPED_TRACE(id);
    EXPECT_KIND(svc.SubmitScore(ctx_, id, "p1", "score", 1, 1), events::ErrInvalid);
    EXPECT_KIND(svc.ChangeStamina(ctx_, true, EnergyChange{"p1", id, 1, "r"}), events::ErrInvalid);
    EXPECT_KIND(svc.CreatePurchase(ctx_, "p1", "small", id), events::ErrInvalid);
    EXPECT_KIND(svc.CreateAdContext(ctx_, "p1", "rw1", id), events::ErrInvalid);
    EXPECT_KIND(svc.Splash(ctx_, id, "p1", "sp1", "shown"), events::ErrInvalid);
  }
  // A valid id reaches the (closed) database.
  auto reached = svc.SubmitScore(ctx_, "e1", "p1", "score", 1, 1);
  ASSERT_FALSE(reached.has_value());
  EXPECT_FALSE(IsBusinessError(reached.error()));
}

TEST_P(FeatureServiceTest, RepeatAnswersFirstResult) {
  AddPlayer("p1");
  AddPlayer("p2");
  ASSERT_OK_AND_ASSIGN(Service svc,
                       Build(DefaultStamina(), std::nullopt, {BoardConfig{"score", "desc"}}));
  const EnergyChange change{"p1", "ev-1", 10, "level_up"};
  ASSERT_OK_AND_ASSIGN(Energy first, svc.ChangeStamina(ctx_, true, change));
  ASSERT_OK_AND_ASSIGN(Energy other, svc.ChangeStamina(ctx_, true, {"p1", "ev-2", 5, "x"}));
  // If the repeat were recomputed, Advance(1000) would add recovery. Instead the repeat returns
  // the stored first answer, and only one log row exists for change:ev-1.
  Advance(1000);
  ASSERT_OK_AND_ASSIGN(Energy again, svc.ChangeStamina(ctx_, true, change));
  EXPECT_EQ(again, first);
  EXPECT_EQ(JSONOf(again), JSONOf(first));
  // 50 minus 10. The later ev-2 spend of 5 does not appear in the replay.
  EXPECT_EQ(first.Balance, 40);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM stamina_logs WHERE operation_id='change:ev-1'"), 1);

  ASSERT_OK_AND_ASSIGN(Score s1,
                       svc.SubmitScore(ctx_, "sc-1", "p1", "score", 14.930370034302477, 1));
  ASSERT_OK_AND_ASSIGN(Score s2, svc.SubmitScore(ctx_, "sc-2", "p2", "score", 20, 1));
  ASSERT_OK_AND_ASSIGN(Score s1again,
                       svc.SubmitScore(ctx_, "sc-1", "p1", "score", 14.930370034302477, 1));
  EXPECT_EQ(s1again, s1);
  EXPECT_EQ(s1again.Value, 14.930370034302477);
  EXPECT_EQ(s1again.Rank, 1);  // the rank of the first run, though p2 is ahead now
  EXPECT_EQ(JSONOf(s1again), JSONOf(s1));
  EXPECT_EQ(JSONOf(s1), R"({"playerId":"p1","value":14.930370034302477,"revision":1,"rank":1})");
  EXPECT_EQ(s2.Rank, 1);
}

TEST_P(FeatureServiceTest, ConflictFailedFirstRunAndNamespaces) {
  AddPlayer("p1");
  AddPlayer("p2");
  ASSERT_OK_AND_ASSIGN(Service svc, Build(DefaultStamina()));
  ASSERT_TRUE(svc.ChangeStamina(ctx_, false, {"p1", "k1", 5, "gift"}).has_value());
  const std::string before = Dump();
  struct Variant {
    std::string name;
    bool consume;
    EnergyChange change;
  };
  // Each variant reuses key k1 in the stamina namespace with one part of the request changed. All
  // must conflict and leave the database unchanged.
  const std::vector<Variant> variants = {
      {"another amount", false, {"p1", "k1", 6, "gift"}},
      {"another reason", false, {"p1", "k1", 5, "gift2"}},
      {"the other direction", true, {"p1", "k1", 5, "gift"}},
      {"another player", false, {"p2", "k1", 5, "gift"}},
  };
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.name);
    EXPECT_KIND(svc.ChangeStamina(ctx_, v.consume, v.change), events::ErrConflict);
  }
  EXPECT_EQ(Dump(), before);

  // An unknown player fails the first run, which records nothing.
  EXPECT_KIND(svc.ChangeStamina(ctx_, false, {"nobody", "k2", 5, "gift"}), events::ErrNotFound);
  EXPECT_EQ(Dump(), before);
  AddPlayer("nobody");
  // The failed first run left no record, so key k2 runs afresh once the player exists: 50 plus 5.
  ASSERT_OK_AND_ASSIGN(Energy e, svc.ChangeStamina(ctx_, false, {"nobody", "k2", 5, "gift"}));
  EXPECT_EQ(e.Balance, 55);

  // The same id in two namespaces: two operations.
  ASSERT_OK_AND_ASSIGN(Purchase order, svc.CreatePurchase(ctx_, "p1", "small", "k1"));
  EXPECT_EQ(order.Status, "reserved");
  // The stamina change and the purchase each recorded operation id k1, one per namespace.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM common_operations WHERE operation_id='k1'"), 2);
}

TEST_P(FeatureServiceTest, PlayerOfAnotherGameIsUnknown) {
  // p9 belongs only to another game, so both the read and the write treat it as missing.
  AddPlayer("p9", "game-b");
  ASSERT_OK_AND_ASSIGN(Service svc, Build(DefaultStamina()));
  const std::string before = Dump();
  EXPECT_KIND(svc.Stamina(ctx_, "p9"), events::ErrNotFound);
  EXPECT_KIND(svc.ChangeStamina(ctx_, false, {"p9", "k1", 1, "r"}), events::ErrNotFound);
  EXPECT_EQ(Dump(), before);
}

// A failure inside the database rolls the whole request back.
TEST_P(FeatureServiceTest, RollbackOnInjectedFaults) {
  AddPlayer("p1");
  ASSERT_OK_AND_ASSIGN(Service svc, Build(DefaultStamina()));
  ASSERT_TRUE(svc.Stamina(ctx_, "p1").has_value());
  // At 360 seconds per unit this makes three units due, so every attempt below writes recovery
  // before the spend.
  Advance(360 * 3);  // recovery due: energy writes a log row and updates the row
  struct Fault {
    std::string event, table;
  };
  // One fault hits the operation record and one hits the log insert. In both cases the recovery is
  // rolled back along with the spend.
  for (const Fault& f : {Fault{"INSERT", "common_operations"}, Fault{"INSERT", "stamina_logs"}}) {
    SCOPED_TRACE(f.table);
    AbortOn(f.event, f.table);
    const std::string before = Dump();
    auto r = svc.ChangeStamina(ctx_, true, {"p1", "ev-1", 10, "spend"});
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(IsBusinessError(r.error()));
    EXPECT_EQ(Dump(), before);
    ClearAbort(f.event, f.table);
  }
  // Once the fault is gone the same request takes effect, recovery included.
  ASSERT_OK_AND_ASSIGN(Energy e, svc.ChangeStamina(ctx_, true, {"p1", "ev-1", 10, "spend"}));
  // 50 plus 3 recovered, minus 10.
  EXPECT_EQ(e.Balance, 43);
}

// Eight threads repeat one stamina change and eight redeem one verified ad context, all at once.
// Every call must succeed with a shared result, while each operation writes a single log row.
TEST_P(FeatureServiceTest, ConcurrentRepeatsTakeEffectOnce) {
  AddPlayer("p1");
  ASSERT_OK_AND_ASSIGN(Service svc, Build(DefaultStamina(), DefaultAds()));
  ASSERT_OK_AND_ASSIGN(AdContext ad, svc.CreateAdContext(ctx_, "p1", "rw-stamina", "ctx-1"));
  Exec("UPDATE ad_contexts SET status='verified' WHERE id=?", {ad.ID});

  constexpr int kThreads = 8;
  // Each slot starts as a failure, so a thread that never stored its result fails the checks
  // below.
  std::vector<Result<Energy>> changes(kThreads, Fail(events::ErrInvalid));
  std::vector<Result<AdContext>> redeems(kThreads, Fail(events::ErrInvalid));
  {
    std::vector<thread::Thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        changes[i] = svc.ChangeStamina(ctx_, false, {"p1", "same-event", 20, "bonus"});
      });
      threads.emplace_back([&, i] { redeems[i] = svc.RedeemAd(ctx_, ad.ID, "p1"); });
    }
  }
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_TRUE(changes[i].has_value()) << changes[i].error().message();
    ASSERT_TRUE(redeems[i].has_value()) << redeems[i].error().message();
    EXPECT_EQ(*changes[i], *changes[0]);
    EXPECT_EQ(redeems[i]->Status, "fulfilled");
  }
  EXPECT_EQ(Int("SELECT COUNT(*) FROM stamina_logs WHERE operation_id='change:same-event'"), 1);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM stamina_logs WHERE operation_id=?", {"ad:" + ad.ID}), 1);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM stamina_logs"), 2);
  // 50 initial plus 20 from the single change; the rest comes from the single ad grant, and any
  // duplicated effect would raise it.
  EXPECT_EQ(Int("SELECT balance FROM stamina WHERE player_id='p1'"), 75);
}

// Runs every test once for each backend in kBothBackends, named by BackendName.
INSTANTIATE_TEST_SUITE_P(Backends, FeatureServiceTest, storage::testing::kBothBackends,
                         storage::testing::BackendName);

}  // namespace
}  // namespace tavrin::common
