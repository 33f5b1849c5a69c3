#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/events/events.h"
#include "internal/platform/httpclient/client.h"
#include "internal/platform/json/json.h"
#include "internal/platform/testing/certs.h"
#include "internal/platform/testing/fake_server.h"
#include "internal/platform/testing/status_assertions.h"
#include "internal/relay/service.h"
#include "internal/relay/test_support.h"

namespace tavrin::relay {
namespace {

using testing::kNow;
using testutil::FakeAnswer;
using testutil::RecordedRequest;

constexpr std::string_view kReport = "/base/api/bounty/game/report";
constexpr std::string_view kReceipt =
    R"({"total":1, "redemptions":1,"matched":1,"skipped":0,"invalid":0})";

// HMAC-SHA256 straight from OpenSSL, apart from the code under test.
std::string ReferenceSignature(std::string_view key, std::string_view message) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[mac[i] >> 4]);
    out.push_back(kHex[mac[i] & 15]);
  }
  return out;
}

// Service::Run on a thread of its own until StopAndWait or the end of scope.
class Running {
 public:
  explicit Running(const Service& s) {
    auto [ctx, stop] = Context().WithCancel();
    stop_ = std::move(stop);
    done_ = returned_.get_future();
    thread_ = std::thread([this, &s, ctx = ctx] {
      s.Run(ctx);
      returned_.set_value();
    });
  }
  ~Running() {
    stop_();
    thread_.join();
  }
  // True when Run returned within 10 s of the stop.
  bool StopAndWait() {
    stop_();
    return done_.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  }

 private:
  std::function<void()> stop_;
  std::promise<void> returned_;
  std::future<void> done_;
  std::thread thread_;
};

class DeliverTest : public testing::RelayFixture {
 protected:
  DeliverTest() : platform_(ca_.Issue({"IP:127.0.0.1"})) {}

  void SetUp() override {
    RelayFixture::SetUp();
    testutil::WriteFileOrDie(dir_ / "ca.pem", ca_.cert_pem());
    httpclient::Options opts;
    opts.timeout = std::chrono::milliseconds(1500);
    opts.schemes = {"https"};
    opts.ca_file = (dir_ / "ca.pem").string();
    opts.proxy_env.emplace();
    service_.Client = std::make_shared<httpclient::Client>(std::move(opts));
    service_.Config.PlatformURL = platform_.Url("/base/");
  }

  // A valid event of `game` dated a minute before the clock.
  events::Event NewEvent(std::string id, std::string game = "game-a") {
    events::Event e;
    e.ID = std::move(id);
    e.GameID = std::move(game);
    e.PlayerID = "p1";
    e.Code = "GIFT-1";
    e.OccurredAt = Time::FromUnixSeconds(kNow - 60);
    e.RedeemedAt = Time::FromUnixSeconds(kNow - 60);
    return e;
  }
  void Store(const events::Event& e) {
    auto tx = service_.DB->Begin(ctx_);
    ASSERT_TRUE(tx.has_value());
    ASSERT_OK(events::Put(ctx_, **tx, e, clock_));
    ASSERT_OK((*tx)->Commit());
  }
  events::Record Get(std::string_view id, std::string_view game = "game-a") {
    auto rec = events::Get(ctx_, *service_.DB, game, id);
    EXPECT_TRUE(rec.has_value()) << id;
    return rec ? *rec : events::Record{};
  }
  const Game& GameA() const { return service_.Config.Games[0]; }

  testutil::CertAuthority ca_;
  testutil::FakeServer platform_;
};

TEST_F(DeliverTest, OutcomeTable) {
  const std::string big_receipt = std::string(kReceipt) + std::string(65536 - kReceipt.size(), ' ');
  const struct {
    const char* name;
    FakeAnswer answer;
    std::string_view state;
    std::string_view result;
    std::string_view last_error;
  } cases[] = {
      {"receipt", {.status = 200, .body = std::string(kReceipt)}, "delivered", kReceipt, ""},
      {"receipt of 65536 bytes",
       {.status = 200, .body = big_receipt},
       "delivered",
       big_receipt,
       ""},
      {"bad receipt", {.status = 200, .body = R"({"total":2})"}, "pending", "", "INVALID_RECEIPT"},
      {"200 not JSON", {.status = 200, .body = "ok"}, "failed", "", "UPSTREAM_HTTP_200"},
      {"201", {.status = 201, .body = std::string(kReceipt)}, "failed", "", "UPSTREAM_HTTP_201"},
      {"302 not followed",
       {.status = 302, .headers = {{"Location", platform_.Url("/watched")}}},
       "failed",
       "",
       "UPSTREAM_HTTP_302"},
      {"400", {.status = 400}, "failed", "", "UPSTREAM_HTTP_400"},
      {"429", {.status = 429}, "pending", "", "UPSTREAM_HTTP_429"},
      {"500", {.status = 500}, "pending", "", "UPSTREAM_HTTP_500"},
      {"503", {.status = 503}, "pending", "", "UPSTREAM_HTTP_503"},
      {"500 with 70000 bytes",
       {.status = 500, .body = std::string(70000, 'x')},
       "pending",
       "",
       "UPSTREAM_RESPONSE"},
      {"400 with 65537 bytes",
       {.status = 400, .body = std::string(65537, 'x')},
       "pending",
       "",
       "UPSTREAM_RESPONSE"},
      {"200 with 65537 bytes",
       {.status = 200, .body = big_receipt + " "},
       "pending",
       "",
       "UPSTREAM_RESPONSE"},
      {"body cut short",
       {.status = 200, .body = std::string(kReceipt), .drop_mid_body = true},
       "pending",
       "",
       "UPSTREAM_RESPONSE"},
      {"no answer in time",
       {.status = 200, .delay = std::chrono::seconds(30)},
       "pending",
       "",
       "UPSTREAM_NETWORK"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "ev-" + std::to_string(++n);
    Store(NewEvent(id));
    platform_.Route(std::string(kReport), c.answer);
    ASSERT_OK(service_.Deliver(ctx_, GameA()));
    const events::Record rec = Get(id);
    EXPECT_EQ(rec.State, c.state);
    EXPECT_EQ(rec.Result, c.result);
    EXPECT_EQ(rec.LastError, c.last_error);
    EXPECT_EQ(rec.Attempts, 1);
  }
  EXPECT_EQ(platform_.Hits("/watched"), 0u);
  EXPECT_EQ(platform_.Hits(kReport), std::size(cases));
}

TEST_F(DeliverTest, NoServerIsNoAnswer) {
  service_.Config.PlatformURL = "https://127.0.0.1:1/";
  Store(NewEvent("ev-1"));
  ASSERT_OK(service_.Deliver(ctx_, GameA()));
  EXPECT_EQ(Get("ev-1").State, "pending");
  EXPECT_EQ(Get("ev-1").LastError, "UPSTREAM_NETWORK");
}

TEST_F(DeliverTest, ReceiptRule) {
  const struct {
    const char* body;
    bool delivers;
  } cases[] = {
      {R"({"total":1,"redemptions":1,"matched":1,"skipped":0,"invalid":0})", true},
      {R"({"total":1,"redemptions":0,"matched":0,"skipped":0,"invalid":1})", true},
      {R"({"total":1,"redemptions":null,"matched":0,"skipped":1,"invalid":0})", true},
      {R"({"total":1,"redemptions":0,"matched":1,"skipped":0,"invalid":0,"extra":7})", true},
      {R"({"total":5,"total":1,"redemptions":0,"matched":1,"skipped":0,"invalid":0})", true},
      {R"({"total":1,"redemptions":0,"matched":1,"skipped":0,"invalid":0,"note":"x"})", false},
      {R"({"total":1,"redemptions":0,"matched":2,"skipped":-1,"invalid":0})", false},
      {R"({"total":1,"redemptions":2,"matched":1,"skipped":0,"invalid":0})", false},
      {R"({"total":1.0,"redemptions":0,"matched":1,"skipped":0,"invalid":0})", false},
      {R"({"total":1e0,"redemptions":0,"matched":1,"skipped":0,"invalid":0})", false},
      {R"({"total":2,"redemptions":0,"matched":1,"skipped":0,"invalid":0})", false},
      {R"({"total":1,"redemptions":0,"matched":1,"skipped":0})", false},
      {R"({"total":1,"redemptions":0,"matched":0,"skipped":0,"invalid":0})", false},
      {R"({"total":1,"redemptions":0,"matched":9223372036854775807,"skipped":0,)"
       R"("invalid":-9223372036854775807})",
       false},
      {R"({"total":1,"redemptions":0,"matched":1,"skipped":0,"invalid":0,"x":{}})", false},
      {R"({"total":1,"redemptions":0,"matched":1,"skipped":0,"invalid":0,"x":[1]})", false},
      {R"({"total":1,"redemptions":0,"matched":1,"skipped":0,"invalid":0,"x":true})", false},
      {R"([1])", false},
      {R"(1)", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const std::string id = "ev-" + std::to_string(++n);
    Store(NewEvent(id));
    platform_.Route(std::string(kReport), FakeAnswer{.status = 200, .body = c.body});
    ASSERT_OK(service_.Deliver(ctx_, GameA()));
    const events::Record rec = Get(id);
    if (c.delivers) {
      EXPECT_EQ(rec.State, "delivered");
      EXPECT_EQ(rec.Result, c.body);
    } else {
      EXPECT_EQ(rec.State, "pending");
      EXPECT_EQ(rec.LastError, "INVALID_RECEIPT");
    }
  }
}

TEST_F(DeliverTest, ReportsCarryTheExactBodyAndSignedHeaders) {
  events::Event full = NewEvent("claim:1:redeemed");
  full.Code = "GIFT<&>";
  full.Data = {{"score", json::Value::NumberText("1.50")}, {"name", json::Value::String("a")}};
  full.Labels = {{"score", "Score"}, {"name", "Name"}};
  ASSERT_OK_AND_ASSIGN(full.RedeemedAt, Time::ParseRFC3339("2023-11-14T22:12:20.120+08:00"));
  Store(full);
  events::Event bare = NewEvent("claim:2:redeemed", "game-b");
  Store(bare);
  platform_.Route(std::string(kReport), FakeAnswer{.status = 200, .body = std::string(kReceipt)});

  ASSERT_OK(service_.Deliver(ctx_, GameA()));
  ASSERT_OK(service_.Deliver(ctx_, service_.Config.Games[1]));
  const std::vector<RecordedRequest> got = platform_.requests();
  ASSERT_EQ(got.size(), 2u);
  const struct {
    std::string body, machine, type, event, secret;
  } want[] = {
      {R"({"fieldLabels":{"name":"Name","score":"Score"},"players":[{"cdkey":"GIFT\u003c\u0026\u003e",)"
       R"("data":{"name":"a","score":1.5},"playerId":"p1","redeemedAt":"2023-11-14T22:12:20.12+08:00"}]})",
       "machine-a", "self_game", "claim:1:redeemed", "secret-a"},
      {R"({"fieldLabels":{},"players":[{"cdkey":"GIFT-1","playerId":"p1",)"
       R"("redeemedAt":"2023-11-14T22:12:20Z"}]})",
       "machine-b", "wechat_game", "claim:2:redeemed", "secret-b"},
  };
  for (size_t i = 0; i < 2; ++i) {
    const RecordedRequest& r = got[i];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, kReport);
    EXPECT_EQ(r.body, want[i].body);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.Header("X-Game-Id"), want[i].machine);
    EXPECT_EQ(r.Header("X-Game-Type"), want[i].type);
    EXPECT_EQ(r.Header("X-Game-Timestamp"), std::to_string(kNow));
    EXPECT_EQ(r.Header("X-Event-Id"), want[i].event);
    EXPECT_EQ(r.Header("X-Game-Signature"),
              ReferenceSignature(want[i].secret, want[i].machine + std::to_string(kNow) + r.body));
    EXPECT_FALSE(r.HasHeader("Authorization"));
  }
}

TEST_F(DeliverTest, ReportURLLosesOneTrailingSlash) {
  platform_.Handle([](const RecordedRequest&) {
    return FakeAnswer{.status = 200, .body = std::string(kReceipt)};
  });
  const struct {
    std::string base;
    std::string_view target;
  } cases[] = {
      {platform_.Url("/base"), kReport},
      {platform_.Url("/base/"), kReport},
      {platform_.Url("/base//"), "/base//api/bounty/game/report"},
      {platform_.Url(""), "/api/bounty/game/report"},
  };
  int n = 0;
  for (const auto& c : cases) {
    service_.Config.PlatformURL = c.base;
    Store(NewEvent("ev-" + std::to_string(++n)));
    ASSERT_OK(service_.Deliver(ctx_, GameA()));
    EXPECT_EQ(platform_.requests().back().target, c.target) << c.base;
  }
}

TEST_F(DeliverTest, RetriesBackOffThenExhaust) {
  Store(NewEvent("ev-1"));
  platform_.Route(std::string(kReport), FakeAnswer{.status = 503});
  const int64_t delays[] = {2, 4, 8, 16, 32, 64, 128, 256, 256, 256, 256};
  for (int64_t delay : delays) {
    ASSERT_OK(service_.Deliver(ctx_, GameA()));
    EXPECT_EQ(Int("SELECT next_at FROM events") - clock_.NowUnixMilli(), delay * 1000);
    EXPECT_KIND(service_.Deliver(ctx_, GameA()), events::ErrNotFound);  // not due yet
    clock_.Advance(std::chrono::seconds(delay));
  }
  ASSERT_OK(service_.Deliver(ctx_, GameA()));
  const events::Record rec = Get("ev-1");
  EXPECT_EQ(rec.State, "failed");
  EXPECT_EQ(rec.LastError, "RETRY_EXHAUSTED");
  EXPECT_EQ(rec.Attempts, 12);
  EXPECT_EQ(platform_.Hits(kReport), 12u);
}

TEST_F(DeliverTest, HeaderBytesThatCouldInjectFailBeforeConnecting) {
  Game g = GameA();
  g.MachineID = "machine\r\nX-Injected: 1";
  Store(NewEvent("ev-1"));
  ASSERT_OK(service_.Deliver(ctx_, g));
  EXPECT_EQ(Get("ev-1").State, "pending");
  EXPECT_EQ(Get("ev-1").LastError, "UPSTREAM_NETWORK");
  EXPECT_EQ(platform_.requests().size(), 0u);
}

TEST_F(DeliverTest, RunServesConfiguredGamesAndFailsTheOthers) {
  platform_.Route(std::string(kReport), FakeAnswer{.status = 200, .body = std::string(kReceipt)});
  Store(NewEvent("gone-1", "game-gone"));
  Store(NewEvent("gone-2", "game-gone"));
  Store(NewEvent("ev-1"));
  Store(NewEvent("ev-2", "game-b"));
  Exec("UPDATE events SET state='sending',lease_until=9999999999999 WHERE event_id='gone-2'");
  Running run(service_);
  // Polls the store until every outcome is recorded.
  auto settled = [&] {
    return Get("ev-1").State == "delivered" && Get("ev-2", "game-b").State == "delivered" &&
           Get("gone-1", "game-gone").State == "failed" &&
           Get("gone-2", "game-gone").State == "failed";
  };
  for (int i = 0; i < 500 && !settled(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(run.StopAndWait());
  for (std::string_view id : {"gone-1", "gone-2"}) {
    const events::Record rec = Get(id, "game-gone");
    EXPECT_EQ(rec.State, "failed") << id;
    EXPECT_EQ(rec.LastError, "GAME_NOT_CONFIGURED") << id;
    EXPECT_EQ(rec.Attempts, 0) << id;
  }
  EXPECT_EQ(Get("ev-1").State, "delivered");
  EXPECT_EQ(Get("ev-2", "game-b").State, "delivered");
}

TEST_F(DeliverTest, StopEndsEveryTaskMidCall) {
  platform_.Route(std::string(kReport), FakeAnswer{.status = 200, .hold = true});
  for (int i = 0; i < 10; ++i) Store(NewEvent("ev-" + std::to_string(i)));
  Running run(service_);
  // All 8 tasks are in a call at once, and no more.
  ASSERT_TRUE(platform_.WaitForRequests(8, std::chrono::seconds(10)));
  EXPECT_FALSE(platform_.WaitForRequests(9, std::chrono::milliseconds(300)));
  // The held answers are never released: only the stop can end the calls.
  ASSERT_TRUE(run.StopAndWait());
  EXPECT_EQ(Int("SELECT COUNT(*) FROM events WHERE state='sending' AND attempts=1"), 8);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM events WHERE state='pending' AND attempts=0"), 2);
}

}  // namespace
}  // namespace tavrin::relay
