/*
 * Tests gift-code reservation, confirmation, progress events and command batches against both
 * store backends. GiftTest seeds three codes with ids 1 to 3 (GOLD and SILVER enabled, OFF
 * disabled), so each test starts with the cursor at 3. The fixture's CountingRandom makes claim
 * ids predictable through ClaimID. Several tests run a table of cases against one shared state, so
 * a case may rely on what earlier cases left. Each refusal is checked to leave row counts
 * unchanged.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "internal/events/events.h"
#include "internal/gameplay/gameplay.h"
#include "internal/gameplay/gameplay_test_support.h"
#include "internal/storage/sqlite_store.h"

namespace tavrin::gameplay {
namespace {

using events::ErrBacklogFull;
using events::ErrConflict;
using events::ErrInvalid;
using events::ErrNotFound;
using testing::GameplayTest;
using testing::kGame;
using testing::kT0;

// The id CountingRandom gives the n-th claim.
std::string ClaimID(int n) { return crypto::HexEncode(std::string(16, static_cast<char>(n))); }

class GiftTest : public GameplayTest {
 protected:
  void SetUp() override {
    GameplayTest::SetUp();
    // Seeds only when the base setup neither skipped nor failed, since the seed needs the store.
    if (IsSkipped() || HasFatalFailure()) return;
    const std::vector<Command> codes = {{1, "GOLD", true}, {2, "SILVER", true}, {3, "OFF", false}};
    ASSERT_OK(svc_.ApplyCodes(ctx_, codes));
  }

  int64_t Count(std::string_view table) {
    return Int("SELECT COUNT(*) FROM " + std::string(table));
  }

  // A progress event that passes every check for a player with a confirmed claim: this game, no
  // code, no RedeemedAt, and one data entry with its label. Cases change one field at a time.
  events::Event ProgressEvent(std::string id, std::string player) {
    events::Event e;
    e.ID = std::move(id);
    e.GameID = std::string(kGame);
    e.PlayerID = std::move(player);
    e.OccurredAt = Time::FromUnixSeconds(kT0);
    e.Data["level"] = json::Value::NumberText("3");
    e.Labels["level"] = "Level";
    return e;
  }
};

// The holder's GOLD claim is confirmed 1500 ms after reservation. The held cases then show that a
// repeat returns the stored confirmed claim, confirmation time included, rather than a new claim.
TEST_P(GiftTest, ReserveOutcomes) {
  const std::string holder = NewPlayer();
  const std::string other = NewPlayer();
  const std::string fresh = NewPlayer();
  // The foreign player asks for the disabled code OFF. Getting not found shows that membership is
  // checked before the code's flag.
  const std::string foreign = ForeignPlayer();
  ASSERT_OK_AND_ASSIGN(Claim held, svc_.Reserve(ctx_, holder, "GOLD", "key-held"));
  clock_.Advance(std::chrono::milliseconds(1500));
  ASSERT_OK_AND_ASSIGN(Claim confirmed, svc_.Confirm(ctx_, held.ID));
  ASSERT_TRUE(confirmed.ConfirmedAt.has_value());

  struct Case {
    std::string name;
    std::string player;
    std::string code;
    std::string key;
    const ErrorKind* error;  // null: success
    bool is_held;            // success answers the held claim, else a new one
  };
  // Exactly at the limit; one more byte gives the over-limit cases.
  const std::string long128(128, 'p');
  // Order matters here. fresh gains its SILVER claim only in the last case, so earlier cases with
  // fresh reach the membership and code checks instead of the existing-claim check. Moving
  // "otherwise" up would turn "code not stored" into a conflict.
  const std::vector<Case> cases = {
      {"empty player", "", "GOLD", "k1", &ErrInvalid, false},
      {"player over 128 bytes", long128 + "p", "GOLD", "k1", &ErrInvalid, false},
      {"empty code", fresh, "", "k1", &ErrInvalid, false},
      {"code over 128 bytes", fresh, std::string(129, 'C'), "k1", &ErrInvalid, false},
      {"empty key", fresh, "GOLD", "", &ErrInvalid, false},
      {"key with a dot", fresh, "GOLD", "k.1", &ErrInvalid, false},
      {"key over 128 bytes", fresh, "GOLD", std::string(129, 'k'), &ErrInvalid, false},
      {"same key, player and code after confirmation", holder, "GOLD", "key-held", nullptr, true},
      {"same key, other valid enabled code", holder, "SILVER", "key-held", &ErrConflict, false},
      {"same key, other player", other, "GOLD", "key-held", &ErrConflict, false},
      {"same player and code, new key", holder, "GOLD", "key-new", nullptr, true},
      {"player holds another code", holder, "SILVER", "key-second", &ErrConflict, false},
      {"player of another game, disabled code", foreign, "OFF", "k2", &ErrNotFound, false},
      {"no such player", "tv-nobody", "GOLD", "k3", &ErrNotFound, false},
      {"code not stored", fresh, "BRONZE", "k4", &ErrNotFound, false},
      {"code disabled", fresh, "OFF", "k5", &ErrConflict, false},
      {"otherwise", fresh, "SILVER", "k6", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t claims = Count("gift_claims");
    const int64_t stored_events = Count("events");
    auto got = svc_.Reserve(ctx_, c.player, c.code, c.key);
    // Each refusal must leave claims and events as they were.
    if (c.error) {
      EXPECT_KIND(got, *c.error);
      EXPECT_EQ(Count("gift_claims"), claims);
      EXPECT_EQ(Count("events"), stored_events);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    // A held answer must equal the confirmed claim field for field, compared through its JSON, and
    // must add no row.
    if (c.is_held) {
      EXPECT_EQ(*ClaimJSON(*got), *ClaimJSON(confirmed));
      EXPECT_EQ(Count("gift_claims"), claims);
      EXPECT_EQ(Count("events"), stored_events);
    } else {
      EXPECT_EQ(got->Status, "reserved");
      EXPECT_EQ(got->PlayerID, c.player);
      EXPECT_EQ(got->Code, c.code);
      EXPECT_EQ(Count("gift_claims"), claims + 1);
      EXPECT_EQ(Count("events"), stored_events + 1);
      // The new claim stores its key exactly once.
      EXPECT_EQ(Int("SELECT COUNT(*) FROM gift_claims WHERE idempotency_key=?", {c.key}), 1);
    }
  }
  // A repeat under a new key never records that key.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM gift_claims WHERE idempotency_key='key-new'"), 0);
}

// The clock sits 123456 µs past a whole second. The stored and reported times keep the 123 ms and
// drop the rest.
TEST_P(GiftTest, ReservationWritesClaimAndEventAtWholeMilliseconds) {
  const std::string player = NewPlayer();
  clock_.Set(std::chrono::system_clock::time_point(std::chrono::microseconds(1700000000123456)));
  ASSERT_OK_AND_ASSIGN(Claim claim, svc_.Reserve(ctx_, player, "GOLD", "key-1"));

  EXPECT_EQ(claim.ID, ClaimID(1));
  EXPECT_EQ(*ClaimJSON(claim), R"({"claimId":")" + ClaimID(1) + R"(","playerId":")" + player +
                                   R"(","cdkey":"GOLD","status":"reserved",)"
                                   R"("filledAt":"2023-11-14T22:13:20.123Z"})");
  EXPECT_EQ(Int("SELECT filled_at FROM gift_claims WHERE id=?", {claim.ID}), 1700000000123);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM gift_claims WHERE id=? AND confirmed_at IS NULL", {claim.ID}),
            1);
  ASSERT_OK_AND_ASSIGN(Claim read, svc_.GetClaim(ctx_, claim.ID));
  EXPECT_EQ(*ClaimJSON(read), *ClaimJSON(claim));

  // The redeemed event is stored pending, with occurredAt and redeemedAt both equal to the
  // reservation time.
  ASSERT_OK_AND_ASSIGN(events::Record rec,
                       events::Get(ctx_, *db_, kGame, "claim:" + ClaimID(1) + ":redeemed"));
  EXPECT_EQ(rec.State, "pending");
  EXPECT_EQ(*events::EventJSON(rec.Event),
            R"({"eventId":"claim:)" + ClaimID(1) + R"(:redeemed","gameId":"game-a","playerId":")" +
                player +
                R"(","cdkey":"GOLD","occurredAt":"2023-11-14T22:13:20.123Z",)"
                R"("redeemedAt":"2023-11-14T22:13:20.123Z"})");

  // ClaimID(9) was never drawn.
  EXPECT_KIND(svc_.GetClaim(ctx_, ClaimID(9)), ErrNotFound);
}

// Confirms at 1700000060250999 µs. The stored confirmation keeps whole milliseconds,
// 1700000060250, which RFC3339 shows as .25.
TEST_P(GiftTest, ConfirmWritesOneEventAndKeepsTheFirstTime) {
  const std::string player = NewPlayer();
  ASSERT_OK_AND_ASSIGN(Claim claim, svc_.Reserve(ctx_, player, "GOLD", "key-1"));
  // A code disabled after its reservation can still be confirmed.
  const std::vector<Command> disable = {{4, "GOLD", false}};
  ASSERT_OK(svc_.ApplyCodes(ctx_, disable));

  clock_.Set(std::chrono::system_clock::time_point(std::chrono::microseconds(1700000060250999)));
  ASSERT_OK_AND_ASSIGN(Claim first, svc_.Confirm(ctx_, claim.ID));
  EXPECT_EQ(first.Status, "confirmed");
  ASSERT_TRUE(first.ConfirmedAt.has_value());
  EXPECT_EQ(first.ConfirmedAt->RFC3339(), "2023-11-14T22:14:20.25Z");
  EXPECT_EQ(first.FilledAt, claim.FilledAt);

  const std::string event_id = "claim:" + claim.ID + ":confirmed";
  // 6 characters of "claim:", 32 hex characters of 16 bytes, and 10 of ":confirmed".
  EXPECT_EQ(event_id.size(), 48u);
  ASSERT_OK_AND_ASSIGN(events::Record rec, events::Get(ctx_, *db_, kGame, event_id));
  EXPECT_EQ(rec.Event.OccurredAt.RFC3339(), "2023-11-14T22:14:20.25Z");
  ASSERT_TRUE(rec.Event.RedeemedAt.has_value());
  // redeemedAt is the reservation time at kT0, not the confirmation time.
  EXPECT_EQ(rec.Event.RedeemedAt->RFC3339(), "2023-11-14T22:13:20Z");
  EXPECT_EQ(rec.Event.PlayerID, player);
  EXPECT_EQ(rec.Event.Code, "GOLD");

  // Once the first confirmation has moved on in delivery, a repeat must not
  // conflict with it nor add a second event.
  Exec("UPDATE events SET state='delivered' WHERE event_id=?", {event_id});
  // Three hours later, a new confirmation time would show if the repeat overwrote the first.
  clock_.Advance(std::chrono::hours(3));
  ASSERT_OK_AND_ASSIGN(Claim again, svc_.Confirm(ctx_, claim.ID));
  EXPECT_EQ(*ClaimJSON(again), *ClaimJSON(first));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM events WHERE event_id LIKE 'claim:%:confirmed'"), 1);
  EXPECT_EQ(Text("SELECT state FROM events WHERE event_id=?", {event_id}), "delivered");

  EXPECT_KIND(svc_.Confirm(ctx_, ClaimID(7)), ErrNotFound);
}

// Fills the backlog, then shows that a refusal from events::Put also drops the claim change made
// in the same call.
TEST_P(GiftTest, FullBacklogRefusesAndLeavesNothing) {
  const std::string first = NewPlayer();
  const std::string second = NewPlayer();
  ASSERT_OK_AND_ASSIGN(Claim claim, svc_.Reserve(ctx_, first, "GOLD", "key-1"));
  // With the reservation event, the game then holds exactly the limit.
  Exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<?) "
      "INSERT INTO events(game_id,event_id,payload,digest,created_at) "
      "SELECT ?,'seed-'||i,'{}','x',0 FROM n",
      {events::kBacklogLimit - 1, kGame});
  // Written past the counts, as a store filled by hand.
  ASSERT_OK(storage::RecountKept(ctx_, *db_));
  ASSERT_EQ(Count("events"), events::kBacklogLimit);

  // The confirm's update is not kept, so the claim stays reserved with no confirmed_at.
  EXPECT_KIND(svc_.Confirm(ctx_, claim.ID), ErrBacklogFull);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM gift_claims WHERE status='reserved' AND confirmed_at IS "
                "NULL AND id=?",
                {claim.ID}),
            1);
  // The reservation's insert is not kept either: still one claim row and no new event.
  EXPECT_KIND(svc_.Reserve(ctx_, second, "SILVER", "key-2"), ErrBacklogFull);
  EXPECT_EQ(Count("gift_claims"), 1);
  EXPECT_EQ(Count("events"), events::kBacklogLimit);

  // Delivered events do not count: one delivered makes room for one more.
  Exec("UPDATE events SET state='delivered' WHERE event_id='seed-1'");
  // Recounts again so the delivered event leaves the kept count.
  ASSERT_OK(storage::RecountKept(ctx_, *db_));
  ASSERT_OK_AND_ASSIGN(Claim confirmed, svc_.Confirm(ctx_, claim.ID));
  EXPECT_EQ(confirmed.Status, "confirmed");
}

// Several cases combine two faults, and the expected error shows which check answers first. The
// order is game and event-id checks, then the confirmed-claim lookup, then the code, and only then
// the data checks inside the store.
TEST_P(GiftTest, ProgressRefusalsInOrder) {
  const std::string confirmed = NewPlayer();
  const std::string reserved = NewPlayer();
  const std::string none = NewPlayer();
  ASSERT_OK_AND_ASSIGN(Claim c1, svc_.Reserve(ctx_, confirmed, "GOLD", "key-1"));
  ASSERT_OK(svc_.Confirm(ctx_, c1.ID));
  // This second claim, ClaimID(2), stays reserved.
  ASSERT_OK(svc_.Reserve(ctx_, reserved, "SILVER", "key-2"));

  auto with = [&](std::string player, auto change) {
    events::Event e = ProgressEvent("progress-1", std::move(player));
    change(e);
    return e;
  };
  auto same = [](events::Event&) {};
  struct Case {
    std::string name;
    events::Event event;
    const ErrorKind* error;
  };
  // Every case is refused, so none stores an event. The reserved player is not found because only
  // confirmed claims count.
  const std::vector<Case> cases = {
      {"redeemedAt set",
       with(confirmed, [](events::Event& e) { e.RedeemedAt = Time::FromUnixSeconds(kT0); }),
       &ErrInvalid},
      {"another game", with(confirmed, [](events::Event& e) { e.GameID = "game-b"; }), &ErrInvalid},
      {"another game, player without claim",
       with(none, [](events::Event& e) { e.GameID = "game-b"; }), &ErrInvalid},
      {"claim event id of a reserved claim",
       with(confirmed, [&](events::Event& e) { e.ID = "claim:" + ClaimID(2) + ":confirmed"; }),
       &ErrInvalid},
      {"player without claim", with(none, same), &ErrNotFound},
      {"player with a reserved claim only", with(reserved, same), &ErrNotFound},
      {"empty player and no data, before validation",
       with("", [](events::Event& e) { e.Data.clear(); }), &ErrNotFound},
      {"cdkey of another code", with(confirmed, [](events::Event& e) { e.Code = "SILVER"; }),
       &ErrConflict},
      {"cdkey of another code and no data, before validation",
       with(confirmed,
            [](events::Event& e) {
              e.Code = "OTHER";
              e.Data.clear();
            }),
       &ErrConflict},
      {"no data entry", with(confirmed, [](events::Event& e) { e.Data.clear(); }), &ErrInvalid},
      {"data without a label", with(confirmed, [](events::Event& e) { e.Labels.clear(); }),
       &ErrInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_KIND(svc_.Progress(ctx_, c.event), *c.error);
  }
  // Claim events from Reserve and Confirm are excluded; no progress event may be stored.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM events WHERE event_id NOT LIKE 'claim:%'"), 0);
  // The refused claim-like id stays free for the real confirmation.
  EXPECT_KIND(events::Get(ctx_, *db_, kGame, "claim:" + ClaimID(2) + ":confirmed"), ErrNotFound);
}

// An event with no code is stored under the claimed code. It is then marked delivered with a
// result, to show that a repeat answers the stored record instead of storing anew.
TEST_P(GiftTest, ProgressStoresUnderTheClaimedCodeAndRepeatsAnswerTheStoredRecord) {
  const std::string player = NewPlayer();
  ASSERT_OK_AND_ASSIGN(Claim c, svc_.Reserve(ctx_, player, "GOLD", "key-1"));
  ASSERT_OK(svc_.Confirm(ctx_, c.ID));

  const events::Event e = ProgressEvent("progress-1", player);
  ASSERT_OK_AND_ASSIGN(events::Record first, svc_.Progress(ctx_, e));
  EXPECT_EQ(first.State, "pending");
  EXPECT_EQ(first.Event.Code, "GOLD");

  Exec("UPDATE events SET state='delivered',result='{\"ok\":1}' WHERE event_id='progress-1'");
  events::Event with_code = e;
  // An explicit code equal to the claimed one yields the same stored event as the first call.
  with_code.Code = "GOLD";
  ASSERT_OK_AND_ASSIGN(events::Record again, svc_.Progress(ctx_, with_code));
  EXPECT_EQ(again.State, "delivered");
  EXPECT_EQ(again.Result, R"({"ok":1})");

  events::Event changed = e;
  changed.Data["level"] = json::Value::NumberText("4");
  // Same id with different data is refused by the store as a conflict.
  EXPECT_KIND(svc_.Progress(ctx_, changed), ErrConflict);
}

// Most refused batches put a valid command before the bad one, so an unchanged cursor and code
// count show that the whole batch is dropped.
TEST_P(GiftTest, ApplyCodesBatchRules) {
  auto cursor = [&] { return Int("SELECT value FROM sync_cursors WHERE name='gift_codes'"); };
  ASSERT_EQ(cursor(), 3);  // the fixture's batch

  struct Case {
    std::string name;
    std::vector<Command> batch;
  };
  // For example, "below the cursor": 8 passes against 3, then 2 is not above 8.
  const std::vector<Case> refused = {
      {"ids out of order", {{5, "A", true}, {7, "B", true}, {6, "C", true}}},
      {"repeats the cursor", {{3, "A", true}, {7, "B", true}}},
      {"below the cursor", {{8, "A", true}, {2, "B", true}}},
      {"repeated id", {{8, "A", true}, {8, "B", true}}},
      {"negative id", {{-1, "A", true}}},
      {"empty cdkey", {{8, "A", true}, {9, "", true}}},
      {"cdkey over 128 bytes", {{8, std::string(129, 'x'), true}}},
      // SQLite would keep these, PostgreSQL cannot: both refuse the batch.
      {"cdkey with a NUL", {{8, "A", true}, {9, std::string("B\0C", 3), true}}},
      {"cdkey not UTF-8", {{8, "A", true}, {9, "B\xff", true}}},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_KIND(svc_.ApplyCodes(ctx_, c.batch), ErrInvalid);
    EXPECT_EQ(cursor(), 3);
    EXPECT_EQ(Int("SELECT COUNT(*) FROM gift_codes"), 3);
  }

  const std::vector<Command> max_code = {{4, std::string(128, 'x'), true}};
  // 128 bytes is the longest code accepted.
  ASSERT_OK(svc_.ApplyCodes(ctx_, max_code));
  EXPECT_EQ(cursor(), 4);
  // An empty batch rewrites the cursor with its current value.
  ASSERT_OK(svc_.ApplyCodes(ctx_, std::vector<Command>{}));
  EXPECT_EQ(cursor(), 4);

  // A known code takes the new flag and keeps its first registration time; a
  // disable of an unknown code stores it disabled.
  const int64_t gold_registered = Int("SELECT registered_at FROM gift_codes WHERE code='GOLD'");
  clock_.Advance(std::chrono::seconds(90));
  // Ids may skip numbers; the cursor takes the last one, 12.
  const std::vector<Command> batch = {{10, "GOLD", false}, {12, "NEW", false}};
  ASSERT_OK(svc_.ApplyCodes(ctx_, batch));
  EXPECT_EQ(cursor(), 12);
  EXPECT_EQ(Int("SELECT registered_at FROM gift_codes WHERE code='GOLD'"), gold_registered);
  // Registration uses the batch's clock time in milliseconds: kT0 + 90 s gives (1700000000 + 90) *
  // 1000.
  EXPECT_EQ(Int("SELECT registered_at FROM gift_codes WHERE code='NEW'"), (kT0 + 90) * 1000);
  EXPECT_EQ(*svc_.Code(ctx_, "GOLD"), false);
  EXPECT_EQ(*svc_.Code(ctx_, "NEW"), false);
  EXPECT_EQ(*svc_.Code(ctx_, "SILVER"), true);
  // Codes match exactly, so lowercase is unknown.
  EXPECT_KIND(svc_.Code(ctx_, "gold"), ErrNotFound);
}

// Without the GiftTest seed, no cursor row exists before the call, and an empty batch still writes
// one holding 0.
TEST_P(GameplayTest, EmptyBatchCreatesTheCursorAtZero) {
  ASSERT_OK(svc_.ApplyCodes(ctx_, std::vector<Command>{}));
  EXPECT_EQ(Int("SELECT value FROM sync_cursors WHERE name='gift_codes'"), 0);
}

TEST(RecordsTest, CommandWritesEveryKeyInOrder) {
  EXPECT_EQ(*CommandJSON(Command{7, "A<B", false}),
            R"({"id":7,"cdkey":"A\u003cB","enabled":false})");
}

// GiftTest runs once per backend, each named by BackendName.
INSTANTIATE_TEST_SUITE_P(Backends, GiftTest, storage::testing::kBothBackends,
                         storage::testing::BackendName);

}  // namespace
}  // namespace tavrin::gameplay
