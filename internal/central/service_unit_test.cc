/*
 * Tests the central service's helpers: the configuration fingerprint, token matching, the per-game
 * request window, the JSON error reply, the enter/leave/close lifecycle and the slot counter. Each
 * test builds its own values, often from Fixture, so no test depends on another's state.
 * Fingerprint tests compare against digests of hand-built byte strings, so any change to the order
 * or separators of the digested fields shows up here.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/central/service.h"
#include "internal/config/config.h"
#include "internal/platform/crypto/crypto.h"

namespace tavrin::central {
namespace {

using namespace std::literals;

// One game with every field the tests read. DatabasePath holds "<", ">" and "&" so that the
// encoder's escaping of them is pinned by kFixtureJSON.
config::CentralGame Fixture() {
  config::CentralGame g;
  g.ConfigFile = "games/g1.json";
  g.RequestsPerMinute = 6000;
  config::Config& c = g.Config;
  c.Listen = "127.0.0.1:8088";
  c.DatabasePath = "/srv/g<1>&.db";
  c.SessionHours = 24;
  c.LoginPerMinute = 120;
  c.Game.Platforms = {{"app", {"password"}}};
  c.Game.ID = "g1";
  c.Game.Prefix = "gm";
  c.Game.TokenEnv = "G1_TOKEN";
  c.Game.Token = "tok";
  return g;
}

// The fixture's written form, by hand: "<", ">" and "&" escaped.
constexpr std::string_view kFixtureJSON =
    R"({"listen":"127.0.0.1:8088","databasePath":"/srv/g\u003c1\u003e\u0026.db",)"
    R"("sessionHours":24,"loginPerMinute":120,"game":{"platforms":{"app":["password"]},)"
    R"("id":"g1","prefix":"gm","tokenEnv":"G1_TOKEN","wechatAppId":"","wechatSecretEnv":""},)"
    R"("sync":{"relayUrl":"","tokenEnv":"","allowPrivateHttp":false},"features":{},)"
    R"("enrollment":{"url":"","profilePath":""}})";

// The fingerprint is the SHA-256 hex of the encoded Config followed by a zero byte before each
// secret, in the order token, previous token, WeChat secret, TapTap secret, relay token. An empty
// secret still leaves its zero byte.
TEST(FingerprintTest, DigestsTheWrittenFormAndEverySecretBehindAZeroByte) {
  config::CentralGame g = Fixture();
  // ASSERT rather than EXPECT: if the written form drifts, the digest checks below would fail for
  // the wrong reason.
  ASSERT_EQ(config::EncodeJSON(g.Config), kFixtureJSON);
  // SHA-256 of kFixtureJSON "\0tok\0\0\0\0", worked out apart from this code.
  EXPECT_EQ(fingerprint(g), "f30e304fc424641bfcfb57b00b65c394b77851e3b616bdd1b4260d14ca6721b1");

  // Filling every secret at once confirms their order, since each lands between its own pair of
  // zero bytes.
  g.PreviousToken = "previous";
  g.Config.Game.WechatSecret = "wx-secret";
  g.Config.Game.TapTapSecret = "tt-secret";
  g.Config.Sync.Token = "relay";
  // kFixtureJSON "\0tok\0previous\0wx-secret\0tt-secret\0relay".
  EXPECT_EQ(fingerprint(g), "5540f0ecbd9ff6f8f0895dd46b777af1cc62b3925dff09028a682531a4dbc3ff");
}

// With ads enabled, a further zero byte and the ad token follow the relay token, and the AES key
// is appended directly after the token with no separator.
TEST(FingerprintTest, AdsAddTheirTokenAndTheRawKey) {
  config::CentralGame g = Fixture();
  g.Config.Features.Ads.emplace();
  g.Config.Features.Ads->Token = "ad";
  // The "s" literal keeps the embedded zero byte; a plain char pointer would cut the key at "k".
  g.Config.Features.Ads->AESKey = "k\0y"s;
  const std::string json = config::EncodeJSON(g.Config);
  EXPECT_EQ(fingerprint(g), crypto::Sha256Hex(json + "\0tok\0\0\0\0\0adk\0y"s));
  // Only the byte after the zero changes, so the key is proved to be digested in full rather than
  // up to its first zero.
  g.Config.Features.Ads->AESKey = "k\0z"s;
  EXPECT_EQ(fingerprint(g), crypto::Sha256Hex(json + "\0tok\0\0\0\0\0adk\0z"s));
}

// Anything inside Config (the database path too, as it is in the written JSON) or any secret moves
// the fingerprint. Enabled, RequestsPerMinute and ConfigFile sit outside Config and do not.
TEST(FingerprintTest, ChangesWithSecretsNotWithCentralSettings) {
  const std::string base = fingerprint(Fixture());
  struct Case {
    const char* name;
    void (*change)(config::CentralGame&);
    bool changes;
  };
  const Case cases[] = {
      {"previous token", [](config::CentralGame& g) { g.PreviousToken = "p"; }, true},
      {"relay token", [](config::CentralGame& g) { g.Config.Sync.Token = "r"; }, true},
      {"token moved into the previous slot",
       [](config::CentralGame& g) {
         // The same text in a different secret slot gives a different digest, because the zero
         // bytes fix each secret's position.
         g.PreviousToken = "tok";
         g.Config.Game.Token.clear();
       },
       true},
      {"database path", [](config::CentralGame& g) { g.Config.DatabasePath = "/other/g1.db"; },
       true},
      {"enabled false", [](config::CentralGame& g) { g.Enabled = false; }, false},
      {"request budget", [](config::CentralGame& g) { g.RequestsPerMinute = 1; }, false},
      {"config file", [](config::CentralGame& g) { g.ConfigFile = "elsewhere.json"; }, false},
  };
  for (const Case& c : cases) {
    config::CentralGame g = Fixture();
    c.change(g);
    EXPECT_EQ(fingerprint(g) != base, c.changes) << c.name;
  }
}

// Only byte-identical texts match, and an empty configured text refuses everything, an empty
// presented text included.
TEST(MatchesTest, ComparesDigestsAndNeverMatchesAnEmptyConfiguredText) {
  struct Case {
    std::string_view presented;
    std::string_view configured;
    bool want;
  };
  const Case cases[] = {
      {"secret-token", "secret-token", true},
      {"secret-token", "secret-tokeN", false},
      {"secret-token", "secret-token ", false},
      {"", "", false},
      {"x", "", false},
      {"", "x", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(matches(c.presented, c.configured), c.want)
        << "'" << c.presented << "' vs '" << c.configured << "'";
  }
}

TEST(RequestWindowTest, FixedWindowFromTheFirstRequest) {
  // A steady clock shortly after boot: the first window must still open.
  const SteadyTime t0 = SteadyTime{} + 5s;
  RequestWindow w;
  EXPECT_TRUE(w.Admit(t0, 2));
  EXPECT_TRUE(w.Admit(t0 + 10s, 2));
  EXPECT_FALSE(w.Admit(t0 + 59s, 2));
  EXPECT_FALSE(w.Admit(t0 + 59999ms, 2));
  // 60 s after the window's start a new one begins, not 60 s after the last.
  EXPECT_TRUE(w.Admit(t0 + 60s, 2));
  // The window opened at t0+60s now holds two, so t0+62s is refused; t0+120s is 60 s after that
  // window's start and opens a new one.
  EXPECT_TRUE(w.Admit(t0 + 61s, 2));
  EXPECT_FALSE(w.Admit(t0 + 62s, 2));
  EXPECT_TRUE(w.Admit(t0 + 120s, 2));
}

// Even a 429 carries no Retry-After header; the body is the code as compact JSON ending in a
// newline.
TEST(ReplyTest, OneCompactLineWithFixedHeaders) {
  const http::Response r = reply(429, "GAME_RATE_LIMIT");
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.body, "{\"code\":\"GAME_RATE_LIMIT\"}\n");
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(r.headers.Get("Cache-Control"), "no-store");
  EXPECT_FALSE(r.headers.Has("Retry-After"));
}

// Two holders enter; Close runs on another thread and its callback records how many holders
// remained when it ran.
TEST(LifecycleTest, CloseRunsOnlyAfterTheLastHolderLeftAndClosesForGood) {
  Lifecycle l;
  ASSERT_TRUE(l.Enter());
  ASSERT_TRUE(l.Enter());
  int holders_at_close = -1;
  int holders = 2;
  std::mutex mu;
  std::thread closer([&] {
    l.Close([&] {
      std::lock_guard lock(mu);
      holders_at_close = holders;
    });
  });
  for (int i = 0; i < 2; ++i) {
    {
      // holders drops under mu before each Leave, so a callback run before the last Leave would
      // record 1 or 2 instead of 0.
      std::lock_guard lock(mu);
      --holders;
    }
    l.Leave();
  }
  closer.join();
  EXPECT_EQ(holders_at_close, 0);
  // After Close, Enter is refused for good and Closed reports true.
  EXPECT_FALSE(l.Enter());
  EXPECT_TRUE(l.Closed());
}

// Racing takers never hold more slots than there are, and every slot given
// back can be taken again.
TEST(SlotsTest, NeverGivesMoreThanItHas) {
  // Eight threads each try 20000 take/give rounds on three slots, tracking the highest number held
  // at once.
  constexpr int kSlots = 3;
  Slots slots(kSlots);
  std::atomic<int> held{0};
  std::atomic<int> most{0};
  std::vector<std::thread> takers;
  for (int t = 0; t < 8; ++t) {
    takers.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        if (!slots.TryTake()) continue;
        // held counts takers inside their slot; the loop below raises most to now unless another
        // thread has already stored a higher value.
        const int now = held.fetch_add(1) + 1;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        held.fetch_sub(1);
        slots.Give();
      }
    });
  }
  for (std::thread& t : takers) t.join();
  EXPECT_LE(most.load(), kSlots);
  // Every taken slot was given back, so all three can be taken again, after which a fourth TryTake
  // fails.
  EXPECT_FALSE(slots.Exhausted());
  for (int i = 0; i < kSlots; ++i) EXPECT_TRUE(slots.TryTake());
  EXPECT_TRUE(slots.Exhausted());
  EXPECT_FALSE(slots.TryTake());
}

}  // namespace
}  // namespace tavrin::central
