/*
 * Exercises the rewarded-ad and splash operations of Service on both storage backends, checking
 * each answer, each error kind and the rows left in ad_contexts, stamina, stamina_logs,
 * splash_events and common_operations. Each test builds one or more Services from stamina and ads
 * configurations over the fixture's database and creates contexts through CreateAdContext. It then
 * moves a context to "verified" by writing its status column directly, so RedeemAd and ConfirmAd
 * can be tried from each state. Repeats with the same key or reference are checked to answer the
 * first result without writing again.
 */
#include "internal/common/ads.h"

#include <gtest/gtest.h>

#include "internal/common/service.h"
#include "internal/common/test_support.h"
#include "internal/events/events.h"

namespace tavrin::common {
namespace {

using testing::DefaultAds;
using testing::DefaultStamina;
using testing::FeatureTest;
using testing::kT0;

// Serialises through the WriteJSON overloads. If Finish fails, it returns the error text in angle
// brackets, so a string comparison fails and shows the cause.
template <typename T>
std::string JSONOf(const T& v) {
  json::Writer w;
  WriteJSON(w, v);
  auto out = std::move(w).Finish();
  return out ? *out : "<" + out.error().message() + ">";
}

// Every test starts with two players, "p1" and "p2", so the owner checks can use a second, real
// player.
class FeatureAdsTest : public FeatureTest {
 protected:
  void SetUp() override {
    FeatureTest::SetUp();
    // The base fixture may skip a backend or fail while setting up; adding players then would
    // touch a database that is not ready.
    if (IsSkipped() || HasFatalFailure()) return;
    AddPlayer("p1");
    AddPlayer("p2");
  }
  // Writes the status column behind Service's back, which is how these tests reach "verified" and
  // other later states.
  void SetStatus(const std::string& id, const std::string& status) {
    Exec("UPDATE ad_contexts SET status=? WHERE id=?", {status, id});
  }
  std::string Status(const std::string& id) {
    return Text("SELECT status FROM ad_contexts WHERE id=?", {id});
  }
};

TEST_P(FeatureAdsTest, CreateContext) {
  ASSERT_OK_AND_ASSIGN(Service svc, Build(DefaultStamina(), DefaultAds()));
  ASSERT_OK_AND_ASSIGN(AdContext c, svc.CreateAdContext(ctx_, "p1", "rw1", "key-1"));
  // The generated context ID is checked only for its length of 32.
  EXPECT_EQ(c.ID.size(), 32u);
  // fulfillmentReference is absent here because it is still empty.
  EXPECT_EQ(JSONOf(c), R"({"contextId":")" + c.ID +
                           R"(","playerId":"p1","placementId":"rw1","providerItem":"coin",)"
                           R"("providerAmount":1,"reward":{"kind":"external","item":"coin",)"
                           R"("amount":3},"status":"pending","expiresAt":1700000900})");
  EXPECT_EQ(Int("SELECT created_at FROM ad_contexts"), kT0);

  // A repeat answers the context as created, whatever became of it.
  SetStatus(c.ID, "verified");
  ASSERT_OK_AND_ASSIGN(AdContext again, svc.CreateAdContext(ctx_, "p1", "rw1", "key-1"));
  EXPECT_EQ(again, c);
  // The repeat wrote no second row. Reusing the key with another placement or another player is a
  // conflict, not a new context.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM ad_contexts"), 1);
  EXPECT_KIND(svc.CreateAdContext(ctx_, "p1", "rw-stamina", "key-1"), events::ErrConflict);
  EXPECT_KIND(svc.CreateAdContext(ctx_, "p2", "rw1", "key-1"), events::ErrConflict);

  // Even once the placement has left the configuration.
  AdsConfig fewer = DefaultAds();
  fewer.Placements.erase(fewer.Placements.begin());
  ASSERT_OK_AND_ASSIGN(Service svc2, Build(DefaultStamina(), fewer));
  // The stored key is found before the placement is looked up, so the old context still answers. A
  // fresh key for the removed placement is refused as invalid.
  ASSERT_OK_AND_ASSIGN(AdContext kept, svc2.CreateAdContext(ctx_, "p1", "rw1", "key-1"));
  EXPECT_EQ(kept, c);
  EXPECT_KIND(svc2.CreateAdContext(ctx_, "p1", "rw1", "key-2"), events::ErrInvalid);
}

TEST_P(FeatureAdsTest, CreateRefusals) {
  ASSERT_OK_AND_ASSIGN(Service svc, Build(DefaultStamina(), DefaultAds()));
  // 129 bytes is one over the 128-byte limit. A leading space breaks the edge rule, "sp1" is a
  // splash placement, and placement IDs are case-sensitive.
  EXPECT_KIND(svc.CreateAdContext(ctx_, "p1", "rw1", std::string(129, 'k')), events::ErrInvalid);
  EXPECT_KIND(svc.CreateAdContext(ctx_, "p1", "rw1", " key"), events::ErrInvalid);
  EXPECT_KIND(svc.CreateAdContext(ctx_, "p1", "sp1", "key-1"), events::ErrInvalid);
  EXPECT_KIND(svc.CreateAdContext(ctx_, "p1", "RW1", "key-1"), events::ErrInvalid);
  EXPECT_KIND(svc.CreateAdContext(ctx_, "nobody", "rw1", "key-1"), events::ErrNotFound);
  // No refusal leaves an operation or context row behind.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM common_operations"), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM ad_contexts"), 0);
  // The failed key is free again.
  EXPECT_TRUE(svc.CreateAdContext(ctx_, "p1", "rw1", "key-1").has_value());

  // Without an ads section, every placement is unknown.
  ASSERT_OK_AND_ASSIGN(Service no_ads, Build(DefaultStamina()));
  EXPECT_KIND(no_ads.CreateAdContext(ctx_, "p1", "rw1", "key-9"), events::ErrInvalid);
}

TEST_P(FeatureAdsTest, ReadAndRedeemBelongToTheOwner) {
  ASSERT_OK_AND_ASSIGN(Service svc, Build(DefaultStamina(), DefaultAds()));
  ASSERT_OK_AND_ASSIGN(AdContext c, svc.CreateAdContext(ctx_, "p1", "rw1", "k"));
  // A context owned by someone else, or asked for with an empty player, answers like an unknown
  // ID.
  EXPECT_KIND(svc.AdContext(ctx_, c.ID, "p2"), events::ErrNotFound);
  EXPECT_KIND(svc.AdContext(ctx_, c.ID, ""), events::ErrNotFound);
  EXPECT_KIND(svc.RedeemAd(ctx_, c.ID, "p2"), events::ErrNotFound);
  EXPECT_KIND(svc.ConfirmAd(ctx_, c.ID, "p2", "ref"), events::ErrNotFound);
  EXPECT_KIND(svc.AdContext(ctx_, "unknown", "p1"), events::ErrNotFound);
  // Expired or not, reading answers the stored state.
  SetNow(kT0 + 100000);
  ASSERT_OK_AND_ASSIGN(AdContext read, svc.AdContext(ctx_, c.ID, "p1"));
  EXPECT_EQ(read, c);
}

TEST_P(FeatureAdsTest, ExternalRewardFlow) {
  ASSERT_OK_AND_ASSIGN(Service svc, Build(DefaultStamina(), DefaultAds()));
  ASSERT_OK_AND_ASSIGN(AdContext c, svc.CreateAdContext(ctx_, "p1", "rw1", "k"));
  const std::string before = Dump();
  // While pending, neither call may change anything. Dump compares the whole database before and
  // after.
  EXPECT_KIND(svc.RedeemAd(ctx_, c.ID, "p1"), events::ErrConflict);
  EXPECT_KIND(svc.ConfirmAd(ctx_, c.ID, "p1", "ref-1"), events::ErrConflict);
  EXPECT_EQ(Dump(), before);

  SetStatus(c.ID, "verified");
  // Confirming needs "grant_pending". From "verified", only RedeemAd moves the context on, and
  // redeeming again returns the same context.
  EXPECT_KIND(svc.ConfirmAd(ctx_, c.ID, "p1", "ref-1"), events::ErrConflict);
  ASSERT_OK_AND_ASSIGN(AdContext pending, svc.RedeemAd(ctx_, c.ID, "p1"));
  EXPECT_EQ(pending.Status, "grant_pending");
  ASSERT_OK_AND_ASSIGN(AdContext still, svc.RedeemAd(ctx_, c.ID, "p1"));
  EXPECT_EQ(still, pending);

  // A reference with inner or trailing spaces is refused before the state is looked at.
  EXPECT_KIND(svc.ConfirmAd(ctx_, c.ID, "p1", "ref 1 "), events::ErrInvalid);
  ASSERT_OK_AND_ASSIGN(AdContext done, svc.ConfirmAd(ctx_, c.ID, "p1", "ref-1"));
  EXPECT_EQ(done.Status, "fulfilled");
  EXPECT_EQ(done.FulfillmentReference, "ref-1");
  EXPECT_NE(JSONOf(done).find(R"("fulfillmentReference":"ref-1")"), std::string::npos);
  ASSERT_OK_AND_ASSIGN(AdContext repeat, svc.ConfirmAd(ctx_, c.ID, "p1", "ref-1"));
  EXPECT_EQ(repeat, done);
  // Once fulfilled, only the same reference repeats. Another reference conflicts, an empty one is
  // invalid, and RedeemAd returns the fulfilled context unchanged.
  EXPECT_KIND(svc.ConfirmAd(ctx_, c.ID, "p1", "ref-2"), events::ErrConflict);
  EXPECT_KIND(svc.ConfirmAd(ctx_, c.ID, "p1", ""), events::ErrInvalid);
  ASSERT_OK_AND_ASSIGN(AdContext redeemed, svc.RedeemAd(ctx_, c.ID, "p1"));
  EXPECT_EQ(redeemed, done);
  // An external reward never touches stamina.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM stamina_logs"), 0);
}

TEST_P(FeatureAdsTest, StaminaReward) {
  struct Case {
    std::string name;
    int64_t balance, clock;
    bool overflow;
    std::optional<int64_t> want;  // none: ErrConflict
  };
  // The reward adds 5 (see the delta check below). 95 + 5 reaches the 100 expected. 98 + 5 would
  // reach 103, so it is refused unless overflow is allowed. A clock 360 seconds back adds one unit
  // first: 94 becomes 95, then 100, while 97 becomes 98, then 103, and is refused. Even with
  // overflow, a balance near 999999999 is refused.
  const std::vector<Case> cases = {
      {"does not fit", 98, kT0, false, std::nullopt},
      {"fits after recovery", 94, kT0 - 360, false, 100},
      {"does not fit after recovery", 97, kT0 - 360, false, std::nullopt},
      {"fits", 95, kT0, false, 100},
      {"overflow allowed", 98, kT0, true, 103},
      {"overflow past the ceiling", 999999998, kT0, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StaminaConfig s = DefaultStamina();
    s.AllowOverflow = c.overflow;
    ASSERT_OK_AND_ASSIGN(Service svc, Build(s, DefaultAds()));
    // The cases share one database, so each uses its own name as the idempotency key. Each also
    // resets the logs and upserts its own balance and clock.
    ASSERT_OK_AND_ASSIGN(AdContext ad, svc.CreateAdContext(ctx_, "p1", "rw-stamina", c.name));
    SetStatus(ad.ID, "verified");
    Exec("DELETE FROM stamina_logs");
    Exec(
        "INSERT INTO stamina(player_id,balance,recovered_at) VALUES('p1',?,?) ON "
        "CONFLICT(player_id) DO UPDATE SET "
        "balance=excluded.balance,recovered_at=excluded.recovered_at",
        {c.balance, c.clock});
    auto r = svc.RedeemAd(ctx_, ad.ID, "p1");
    if (!c.want) {
      EXPECT_KIND(r, events::ErrConflict);
      // A refused grant keeps the context at "verified" and leaves the balance and logs as they
      // were.
      EXPECT_EQ(Status(ad.ID), "verified");
      EXPECT_EQ(Int("SELECT balance FROM stamina WHERE player_id='p1'"), c.balance);
      EXPECT_EQ(Int("SELECT COUNT(*) FROM stamina_logs"), 0);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->Status, "fulfilled");
    EXPECT_EQ(Int("SELECT balance FROM stamina WHERE player_id='p1'"), *c.want);
    // The grant is logged under operation ID "ad:" plus the context ID.
    EXPECT_EQ(Text("SELECT reason FROM stamina_logs WHERE operation_id=?", {"ad:" + ad.ID}),
              "rewarded_ad");
    EXPECT_EQ(Int("SELECT delta FROM stamina_logs WHERE operation_id=?", {"ad:" + ad.ID}), 5);
    // A fulfilled context answers again without a second grant.
    ASSERT_OK_AND_ASSIGN(AdContext again, svc.RedeemAd(ctx_, ad.ID, "p1"));
    EXPECT_EQ(again, *r);
    EXPECT_EQ(Int("SELECT balance FROM stamina WHERE player_id='p1'"), *c.want);
    // ConfirmAd applies only to external rewards, so a stamina context refuses it as invalid.
    EXPECT_KIND(svc.ConfirmAd(ctx_, ad.ID, "p1", "ref"), events::ErrInvalid);
  }
}

TEST_P(FeatureAdsTest, StaminaRewardWithoutStamina) {
  ASSERT_OK_AND_ASSIGN(Service with, Build(DefaultStamina(), DefaultAds()));
  ASSERT_OK_AND_ASSIGN(AdContext ad, with.CreateAdContext(ctx_, "p1", "rw-stamina", "k"));
  SetStatus(ad.ID, "verified");
  ASSERT_OK_AND_ASSIGN(Service without, Build(std::nullopt, DefaultAds()));
  // The context was made with stamina configured. A Service without stamina cannot grant it and
  // refuses instead.
  EXPECT_KIND(without.RedeemAd(ctx_, ad.ID, "p1"), events::ErrConflict);
  EXPECT_KIND(without.ConfirmAd(ctx_, ad.ID, "p1", "ref"), events::ErrInvalid);
}

TEST_P(FeatureAdsTest, Splash) {
  ASSERT_OK_AND_ASSIGN(Service svc, Build(std::nullopt, DefaultAds()));
  // A splash event records only. It never makes the player eligible for a reward.
  ASSERT_OK_AND_ASSIGN(auto answer, svc.Splash(ctx_, "s-1", "p1", "sp1", "shown"));
  EXPECT_EQ(JSONOf(answer), R"({"recorded":true,"rewardEligible":false})");
  // The same event ID with the same event repeats the answer and stores no second row. The same ID
  // with another event conflicts.
  ASSERT_OK_AND_ASSIGN(auto again, svc.Splash(ctx_, "s-1", "p1", "sp1", "shown"));
  EXPECT_EQ(again, answer);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM splash_events"), 1);
  EXPECT_EQ(Text("SELECT event FROM splash_events WHERE event_id='s-1'"), "shown");
  EXPECT_KIND(svc.Splash(ctx_, "s-1", "p1", "sp1", "closed"), events::ErrConflict);
  // Refused: an unknown event name, a rewarded placement, an unknown placement and an unknown
  // player. None of them adds an operation row, so the count stays at the one recorded event.
  EXPECT_KIND(svc.Splash(ctx_, "s-2", "p1", "sp1", "opened"), events::ErrInvalid);
  EXPECT_KIND(svc.Splash(ctx_, "s-2", "p1", "rw1", "shown"), events::ErrInvalid);
  EXPECT_KIND(svc.Splash(ctx_, "s-2", "p1", "nope", "shown"), events::ErrInvalid);
  EXPECT_KIND(svc.Splash(ctx_, "s-2", "nobody", "sp1", "failed"), events::ErrNotFound);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM common_operations"), 1);
  // "s-2" was never stored, so it is free for a valid event.
  EXPECT_TRUE(svc.Splash(ctx_, "s-2", "p2", "sp1", "failed").has_value());

  // The placement check comes first, so a repeat of a removed placement is refused.
  AdsConfig fewer = DefaultAds();
  fewer.Placements.pop_back();
  ASSERT_OK_AND_ASSIGN(Service svc2, Build(std::nullopt, fewer));
  EXPECT_KIND(svc2.Splash(ctx_, "s-1", "p1", "sp1", "shown"), events::ErrInvalid);
}

// Every test runs once for each storage backend, named by BackendName.
INSTANTIATE_TEST_SUITE_P(Backends, FeatureAdsTest, storage::testing::kBothBackends,
                         storage::testing::BackendName);

}  // namespace
}  // namespace tavrin::common
