/*
 * Exercises the feature routes mounted by registerCommon through a routes fixture. Each test
 * builds a feature service over the fixture's database and clock, mounts it, sends requests with
 * Serve, and checks status, body and sometimes the stored rows. The tests cover stamina balances,
 * logs and purchases, ad placements, splash events and contexts, the ad provider's callback,
 * leaderboards, body faults, which blocks exist under each configuration, and the game guard.
 * PercentEncode, Sign and Encrypt build callback queries as the provider would, separately from
 * the service, so a signing or cipher mismatch fails a test instead of agreeing with itself.
 */
#include "internal/httpapi/common.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/common/service.h"
#include "internal/httpapi/routes_test_support.h"
#include "internal/platform/crypto/crypto.h"

namespace tavrin::httpapi {
namespace {

using testing::Ads;
using testing::AnswerCode;
using testing::AnswerJSON;
using testing::BusinessBody;
using testing::kAdToken;
using testing::kGameID;
using testing::PadTo;
using testing::Rewarded;
using testing::Stamina;

// Expected when a paging parameter does not parse as an integer. A value that parses but is out of
// range gets the service's BusinessBody("INVALID_REQUEST") instead, which lets the cases tell the
// two faults apart.
const std::string kPagination =
    "{\"code\":\"INVALID_REQUEST\",\"message\":\"Invalid pagination\"}\n";
// Matches the default branch of Fault in frame.cc, newline included, since write appends one to
// every body.
const std::string kInvalidJSON =
    "{\"code\":\"INVALID_REQUEST\",\"message\":\"Invalid JSON request\"}\n";

// The rewarded placement comes first and the splash one second; the placements listing in
// PlacementsSplashAndContexts expects that same order.
std::vector<common::Placement> BothPlacements() {
  common::Placement splash;
  splash.ID = "sp1";
  splash.Type = "splash";
  return {Rewarded(), splash};
}

// ---- The ad provider's side of the callback, written independently ----

std::string PercentEncode(std::string_view bytes) {
  // Upper-case hex digits, so a '+' (0x2B) becomes "%2B".
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    // Only letters, digits and "-._~" pass through unchanged. Base64 output also holds '+', '/'
    // and '=', which become "%2B", "%2F" and "%3D", so the encrypted value reaches the service
    // intact. Iterating as unsigned char keeps std::isalnum's argument in range for bytes above
    // 0x7F.
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      // High nibble, then low nibble: 0x2F gives '2' and 'F'.
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

// Sorting first means the caller's order of the parts does not matter. The sorted parts are joined
// with no separator and hashed to lower-level hex by crypto::Sha256Hex.
std::string Sign(std::vector<std::string> parts) {
  std::sort(parts.begin(), parts.end());
  std::string joined;
  for (const std::string& p : parts) joined += p;
  return crypto::Sha256Hex(joined);
}

// The IV followed by AES-256-CBC of `plaintext` with PKCS#7 padding.
std::string Encrypt(std::string_view key, std::string_view plaintext) {
  // A fixed 16-byte IV, one AES block, so the same plaintext always yields the same ciphertext.
  const std::string iv(16, '\x07');
  // PKCS#7 adds 1 to 16 bytes, so plaintext size plus 32 always leaves enough room for the update
  // and final calls.
  std::string out(plaintext.size() + 32, '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0, tail = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr,
                     reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(iv.data()));
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                    reinterpret_cast<const unsigned char*>(plaintext.data()),
                    static_cast<int>(plaintext.size()));
  EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &tail);
  EVP_CIPHER_CTX_free(ctx);
  // Trims to the bytes actually written. For example, a 100-byte plaintext pads to 7 blocks, so n
  // + tail is 112.
  out.resize(static_cast<size_t>(n + tail));
  return iv + out;
}

class FeaturesTest : public testing::RoutesFixture {
 protected:
  // Builds the service from optional stamina and ads settings and a board list, then mounts it.
  // The ASSERT inside this void helper ends only the helper, so a construction failure is recorded
  // but the calling test keeps running.
  void BuildFeatures(std::optional<common::StaminaConfig> stamina,
                     std::optional<common::AdsConfig> ads,
                     std::vector<common::BoardConfig> boards) {
    auto svc = common::New(ctx_, db_, std::string(kGameID), std::move(stamina), std::move(ads),
                           std::move(boards), clock_);
    ASSERT_TRUE(svc.has_value()) << svc.error().message();
    Build({.Common = std::make_shared<const common::Service>(std::move(*svc))});
  }
  // Configures every block, with a single "score" board ordered descending.
  void BuildAll() { BuildFeatures(Stamina(), Ads(BothPlacements()), {{"score", "desc"}}); }

  // Folds status and body into one string so a single EXPECT_EQ checks both. The query is appended
  // as given, with no encoding.
  std::string Callback(const std::string& query) {
    http::Response w = Serve("GET", "/v1/games/g1/ads/wechat-callback?" + query);
    return std::to_string(w.status) + " " + w.body;
  }
};

TEST_F(FeaturesTest, StaminaReadChangeAndLogs) {
  BuildAll();
  AddPlayer("p1");
  http::Response w = Serve("GET", "/v1/games/g1/stamina/players/p1");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body,
            "{\"playerId\":\"p1\",\"balance\":50,\"maximum\":100,"
            "\"nextRecoveryAt\":\"2023-11-14T22:19:20Z\"}\n");
  EXPECT_EQ(Serve("GET", "/v1/games/g1/stamina/players/ghost").body, BusinessBody("NOT_FOUND"));

  struct Change {
    std::string word;
    std::string body;
    int status;
    int64_t balance;
  };
  // Balance trace from 50: consume 10 leaves 40, reward 5 gives 45, and consuming 46 exceeds 45 so
  // it gets 409 with no change. Reusing e1 as a reward gets 409, and amount 0 gets 400. Refused
  // rows leave 45.
  const Change changes[] = {
      {"consume", R"({"playerId":"p1","eventId":"e1","amount":10,"reason":"use"})", 200, 40},
      {"reward", R"({"playerId":"p1","eventId":"e2","amount":5,"reason":"gift"})", 200, 45},
      {"consume", R"({"playerId":"p1","eventId":"e3","amount":46,"reason":"use"})", 409, 45},
      // The digest covers the direction: the same change as a grant conflicts.
      {"reward", R"({"playerId":"p1","eventId":"e1","amount":10,"reason":"use"})", 409, 45},
      {"consume", R"({"playerId":"p1","eventId":"e4","amount":0,"reason":"use"})", 400, 45},
  };
  // The balance is read after every request, so a refused change is also shown to leave the stored
  // row untouched.
  for (const Change& c : changes) {
    w = Serve("POST", "/v1/games/g1/stamina/" + c.word, c.body);
    EXPECT_EQ(w.status, c.status) << c.body;
    EXPECT_EQ(Int("SELECT balance FROM stamina WHERE player_id='p1'"), c.balance) << c.body;
  }

  // Only the two accepted changes are logged, with ids 1 and 2. Each operation id is "change:"
  // plus the event id, and the delta is negative for a consume.
  w = Serve("GET", "/v1/games/g1/stamina/players/p1/logs");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body,
            "[{\"id\":1,\"operationId\":\"change:e1\",\"delta\":-10,\"balance\":40,"
            "\"reason\":\"use\",\"createdAt\":\"2023-11-14T22:13:20Z\"},"
            "{\"id\":2,\"operationId\":\"change:e2\",\"delta\":5,\"balance\":45,"
            "\"reason\":\"gift\",\"createdAt\":\"2023-11-14T22:13:20Z\"}]\n");
}

TEST_F(FeaturesTest, LogPaging) {
  BuildAll();
  AddPlayer("p1");
  // Three accepted consumes create log ids 1, 2 and 3.
  for (const char* id : {"e1", "e2", "e3"}) {
    ASSERT_EQ(
        Serve("POST", "/v1/games/g1/stamina/consume",
              std::string(R"({"playerId":"p1","amount":1,"reason":"use","eventId":")") + id + "\"}")
            .status,
        200);
  }
  struct Case {
    std::string query;
    int status;
    std::vector<int64_t> ids;  // for 200
    std::string body;          // otherwise
  };
  // Empty parameters count as absent, and "%2B1" decodes to "+1", which parses as 1. Overflow and
  // non-integers are parse faults (kPagination). A negative afterId and limit 101 parse but are
  // refused by the service.
  const Case cases[] = {
      {"", 200, {1, 2, 3}, ""},
      {"?afterId=&limit=", 200, {1, 2, 3}, ""},
      {"?afterId=1", 200, {2, 3}, ""},
      {"?afterId=%2B1&limit=1", 200, {2}, ""},
      {"?limit=%zz", 200, {1, 2, 3}, ""},  // a bad escape counts as absent
      {"?afterId=3", 200, {}, ""},
      {"?afterId=1.5", 400, {}, kPagination},
      {"?afterId=abc", 400, {}, kPagination},
      {"?limit=x1", 400, {}, kPagination},
      {"?limit=99999999999999999999", 400, {}, kPagination},
      {"?afterId=-1", 400, {}, BusinessBody("INVALID_REQUEST")},
      {"?limit=101", 400, {}, BusinessBody("INVALID_REQUEST")},
  };
  for (const Case& c : cases) {
    http::Response w = Serve("GET", "/v1/games/g1/stamina/players/p1/logs" + c.query);
    EXPECT_EQ(w.status, c.status) << c.query;
    if (c.status != 200) {
      EXPECT_EQ(w.body, c.body) << c.query;
      continue;
    }
    std::vector<int64_t> ids;
    const json::Value page = AnswerJSON(w);
    // Only the ids are compared, which keeps each case independent of the other log fields.
    for (const json::Value& e : page.array()) ids.push_back(*e.Find("id")->AsInt64());
    EXPECT_EQ(ids, c.ids) << c.query;
  }
  // The query is judged before the player.
  EXPECT_EQ(Serve("GET", "/v1/games/g1/stamina/players/ghost/logs?afterId=x").body, kPagination);
}

TEST_F(FeaturesTest, PurchasesConfirmAndCancel) {
  BuildAll();
  AddPlayer("p1");
  // Each call uses its own idempotency key, so "k1" and "k2" create two separate orders.
  auto create = [&](std::string key) {
    http::Response w =
        Serve("POST", "/v1/games/g1/stamina/purchases",
              R"({"playerId":"p1","product":"small","idempotencyKey":")" + key + "\"}");
    EXPECT_EQ(w.status, 200) << w.body;
    return AnswerJSON(w).Find("orderId")->string();
  };
  const std::string order = create("k1");
  const std::string base = "/v1/games/g1/stamina/purchases/" + order;
  const std::string reserved = R"({"orderId":")" + order +
                               R"(","playerId":"p1","product":"small","amount":50,)"
                               R"("currency":"gem","price":10,"status":"reserved",)"
                               R"("debitReference":""})"
                               "\n";
  // An order is found only together with its player, so the bare GET on the next line gets
  // NOT_FOUND.
  EXPECT_EQ(Serve("GET", base + "?playerId=p1").body, reserved);
  EXPECT_EQ(Serve("GET", base).body, BusinessBody("NOT_FOUND"));

  http::Response w =
      Serve("POST", base + "/confirm", R"({"playerId":"p1","debitReference":"d-1"})");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(AnswerJSON(w).Find("status")->string(), "confirmed");
  EXPECT_EQ(AnswerJSON(w).Find("debitReference")->string(), "d-1");
  // 50 at the start plus the 50 the "small" product adds on confirm.
  EXPECT_EQ(Int("SELECT balance FROM stamina WHERE player_id='p1'"), 100);
  // A confirmed order cannot also be cancelled.
  EXPECT_EQ(Serve("POST", base + "/cancel", R"({"playerId":"p1","debitReference":"d-1"})").body,
            BusinessBody("CONFLICT"));

  const std::string second = "/v1/games/g1/stamina/purchases/" + create("k2");
  // A cancel succeeds whatever debitReference is sent, and the stored reference stays empty.
  w = Serve("POST", second + "/cancel", R"({"playerId":"p1","debitReference":"any"})");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(AnswerJSON(w).Find("status")->string(), "cancelled");
  EXPECT_EQ(AnswerJSON(w).Find("debitReference")->string(), "");
  EXPECT_EQ(Serve("POST", second + "/confirm", R"({"playerId":"p1","debitReference":"d-2"})").body,
            BusinessBody("CONFLICT"));
  // Cancelling the second order credits nothing, so the balance stays at 100.
  EXPECT_EQ(Int("SELECT balance FROM stamina WHERE player_id='p1'"), 100);
}

TEST_F(FeaturesTest, PlacementsSplashAndContexts) {
  BuildAll();
  AddPlayer("p1");
  http::Response w = Serve("GET", "/v1/games/g1/ads/placements");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body,
            "[{\"id\":\"rw1\",\"type\":\"rewarded\",\"providerItem\":\"coin\",\"providerAmount\":1,"
            "\"reward\":{\"kind\":\"external\",\"item\":\"gem\",\"amount\":3}},"
            "{\"id\":\"sp1\",\"type\":\"splash\"}]\n");

  const std::string splash =
      R"({"eventId":"s-1","playerId":"p1","placementId":"sp1","event":"shown"})";
  // The same splash eventId is posted twice. Both calls answer 200, but only one row is stored.
  for (int i = 0; i < 2; ++i) {
    w = Serve("POST", "/v1/games/g1/ads/splash-events", splash);
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body, "{\"recorded\":true,\"rewardEligible\":false}\n");
  }
  EXPECT_EQ(Int("SELECT COUNT(*) FROM splash_events"), 1);

  w = Serve("POST", "/v1/games/g1/ads/contexts",
            R"({"playerId":"p1","placementId":"rw1","idempotencyKey":"ak1"})");
  ASSERT_EQ(w.status, 200) << w.body;
  const json::Value created = AnswerJSON(w);
  EXPECT_EQ(created.Find("status")->string(), "pending");
  // The context expires 900 seconds after the fixture clock's start.
  EXPECT_EQ(*created.Find("expiresAt")->AsInt64(), testing::kT0 + 900);
  const std::string base = "/v1/games/g1/ads/contexts/" + created.Find("contextId")->string();
  // Reading the context back gives exactly the body that creating it returned.
  EXPECT_EQ(Serve("GET", base + "?playerId=p1").body, w.body);
  // No context belongs to the empty player id.
  EXPECT_EQ(Serve("GET", base).body, BusinessBody("NOT_FOUND"));
  EXPECT_EQ(Serve("POST", base + "/redeem", R"({"playerId":"p1"})").body,
            BusinessBody("CONFLICT"));  // not verified yet
}

TEST_F(FeaturesTest, CallbackGetsTheRawQuery) {
  BuildAll();
  // The signed parts are the token, the timestamp and the nonce, matching the query below.
  const std::string signature = Sign({std::string(kAdToken), "1700000000", "n1"});
  // Decoded by the service, not before: "%2B" is a plus, "%26" an ampersand.
  EXPECT_EQ(
      Callback("signature=" + signature + "&timestamp=1700000000&nonce=n1&echostr=a%2Bb%26c%3C"),
      "200 {\"echostr\":\"a+b\\u0026c\\u003c\"}\n");
  // A raw '+' decodes to a space.
  EXPECT_EQ(Callback("signature=" + signature + "&timestamp=1700000000&nonce=n1&echostr=a+b"),
            "200 {\"echostr\":\"a b\"}\n");
  // A well-formed but wrong signature is refused with 400.
  EXPECT_EQ(
      Callback("signature=" + std::string(64, '0') + "&timestamp=1700000000&nonce=n1&echostr=x"),
      "400 " + BusinessBody("INVALID_REQUEST"));
  // A repeated nonce parameter is refused even though both copies match the signature.
  EXPECT_EQ(
      Callback("signature=" + signature + "&timestamp=1700000000&nonce=n1&nonce=n1&echostr=x"),
      "400 " + BusinessBody("INVALID_REQUEST"));
}

TEST_F(FeaturesTest, AcceptedNoticeVerifiesTheContext) {
  BuildAll();
  AddPlayer("p1");
  http::Response w = Serve("POST", "/v1/games/g1/ads/contexts",
                           R"({"playerId":"p1","placementId":"rw1","idempotencyKey":"ak1"})");
  ASSERT_EQ(w.status, 200) << w.body;
  const std::string id = AnswerJSON(w).Find("contextId")->string();

  // Builds a signed notice for the given context and amount. The cipher text is base64 of IV plus
  // ciphertext, and it is signed together with the token, timestamp and nonce. It is then
  // percent-encoded because base64 uses '+', '/' and '='.
  auto notice = [&](std::string_view context, int64_t amount) {
    const std::string plaintext = R"({"transaction_id":"tx-1","user_id":"p1","reward_item":"coin",)"
                                  R"("reward_amount":)" +
                                  std::to_string(amount) + R"(,"custom_data":")" +
                                  std::string(context) + R"(","ad_unit_id":"rw1"})";
    const std::string encrypt = crypto::Base64Encode(Encrypt(Ads({}).AESKey, plaintext));
    return "signature=" + Sign({std::string(kAdToken), "1700000100", "n2", encrypt}) +
           "&timestamp=1700000100&nonce=n2&encrypt=" + PercentEncode(encrypt);
  };
  const std::string valid = "200 {\"is_valid\":true}\n";
  // A context id that exists nowhere gets NOT_FOUND.
  EXPECT_EQ(Callback(notice(std::string(32, 'f'), 1)), "404 " + BusinessBody("NOT_FOUND"));
  EXPECT_EQ(Callback(notice(id, 1)), valid);
  EXPECT_EQ(Callback(notice(id, 1)), valid);  // the same notice again
  // The same transaction with a different amount conflicts with the one already accepted.
  EXPECT_EQ(Callback(notice(id, 2)), "409 " + BusinessBody("CONFLICT"));

  // Once a notice has verified the context, redeem moves it to grant_pending, and confirm then
  // records the fulfillment reference.
  w = Serve("POST", "/v1/games/g1/ads/contexts/" + id + "/redeem", R"({"playerId":"p1"})");
  EXPECT_EQ(AnswerJSON(w).Find("status")->string(), "grant_pending");
  w = Serve("POST", "/v1/games/g1/ads/contexts/" + id + "/confirm",
            R"({"playerId":"p1","fulfillmentReference":"f-1"})");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(AnswerJSON(w).Find("status")->string(), "fulfilled");
  EXPECT_EQ(AnswerJSON(w).Find("fulfillmentReference")->string(), "f-1");
}

TEST_F(FeaturesTest, Leaderboards) {
  BuildAll();
  AddPlayer("p1");
  AddPlayer("p2");
  EXPECT_EQ(Serve("GET", "/v1/games/g1/leaderboards").body,
            "[{\"field\":\"score\",\"order\":\"desc\"}]\n");

  // 10.0 is submitted, and the answer writes it back as 10.
  const std::string submit =
      R"({"eventId":"sc-1","playerId":"p1","field":"score","value":10.0,"revision":1})";
  http::Response w = Serve("POST", "/v1/games/g1/leaderboards/scores", submit);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "{\"playerId\":\"p1\",\"value\":10,\"revision\":1,\"rank\":1}\n");
  w = Serve("POST", "/v1/games/g1/leaderboards/scores",
            R"({"eventId":"sc-2","playerId":"p2","field":"score","value":20,"revision":1})");
  // p2 outranks p1 on a descending board, so p1 drops to rank 2 in the reads that follow.
  EXPECT_EQ(w.body, "{\"playerId\":\"p2\",\"value\":20,\"revision\":1,\"rank\":1}\n");

  EXPECT_EQ(Serve("GET", "/v1/games/g1/leaderboards/score/players/p1").body,
            "{\"playerId\":\"p1\",\"value\":10,\"revision\":1,\"rank\":2}\n");
  EXPECT_EQ(Serve("GET", "/v1/games/g1/leaderboards/score").body,
            "[{\"playerId\":\"p2\",\"value\":20,\"revision\":1,\"rank\":1},"
            "{\"playerId\":\"p1\",\"value\":10,\"revision\":1,\"rank\":2}]\n");
  // A GET of the submission path is a page of a board named "scores".
  EXPECT_EQ(Serve("GET", "/v1/games/g1/leaderboards/scores").body, BusinessBody("NOT_FOUND"));
  EXPECT_EQ(Serve("GET", "/v1/games/g1/leaderboards/score/players/ghost").body,
            BusinessBody("NOT_FOUND"));
  // "time" is not a configured board, so the submission is an invalid request.
  EXPECT_EQ(Serve("POST", "/v1/games/g1/leaderboards/scores",
                  R"({"eventId":"sc-3","playerId":"p1","field":"time","value":1,"revision":1})")
                .body,
            BusinessBody("INVALID_REQUEST"));
}

TEST_F(FeaturesTest, LeaderboardPaging) {
  BuildAll();
  // Scores 0 through 50 are inserted directly for 51 players, bypassing submission. Descending
  // rank 1 is therefore value 50.
  for (int i = 0; i < 51; ++i) {
    AddPlayer("p" + std::to_string(100 + i));
    Exec(
        "INSERT INTO leaderboard_scores(field,player_id,value,revision,updated_at) "
        "VALUES('score',?,?,1,0)",
        {"p" + std::to_string(100 + i), static_cast<double>(i)});
  }
  struct Case {
    std::string query;
    int status;
    size_t entries;      // for 200
    int64_t first_rank;  // for 200
    std::string body;    // otherwise
  };
  // With no limit, a page holds 50 entries. Offset 50 leaves only rank 51, and offset 5 with limit
  // 2 starts at rank 6. An offset past the end is an empty page. Parse faults and range faults get
  // different bodies.
  const Case cases[] = {
      {"", 200, 50, 1, ""},
      {"?limit=", 200, 50, 1, ""},
      {"?offset=50", 200, 1, 51, ""},
      {"?offset=5&limit=2", 200, 2, 6, ""},
      {"?offset=60", 200, 0, 0, ""},
      {"?offset=abc", 400, 0, 0, kPagination},
      {"?offset=1&limit=2x", 400, 0, 0, kPagination},
      {"?offset=-1", 400, 0, 0, BusinessBody("INVALID_REQUEST")},
      {"?limit=0", 400, 0, 0, BusinessBody("INVALID_REQUEST")},
  };
  for (const Case& c : cases) {
    http::Response w = Serve("GET", "/v1/games/g1/leaderboards/score" + c.query);
    EXPECT_EQ(w.status, c.status) << c.query;
    if (c.status != 200) {
      EXPECT_EQ(w.body, c.body) << c.query;
      continue;
    }
    const json::Value page = AnswerJSON(w);
    ASSERT_EQ(page.array().size(), c.entries) << c.query;
    if (c.entries > 0) {
      EXPECT_EQ(*page.array()[0].Find("rank")->AsInt64(), c.first_rank) << c.query;
    }
  }
  EXPECT_EQ(Serve("GET", "/v1/games/g1/leaderboards/score?offset=60").body, "[]\n");
  // The query is judged before the board.
  EXPECT_EQ(Serve("GET", "/v1/games/g1/leaderboards/none?offset=x").body, kPagination);
  EXPECT_EQ(Serve("GET", "/v1/games/g1/leaderboards/none").body, BusinessBody("NOT_FOUND"));
}

TEST_F(FeaturesTest, BodyFaultsOnEveryPostRoute) {
  BuildAll();
  // The ids o1 and c1 do not exist. The body faults still win, which shows the body is judged
  // before any lookup by path id.
  const char* targets[] = {
      "/stamina/consume",
      "/stamina/reward",
      "/stamina/purchases",
      "/stamina/purchases/o1/confirm",
      "/stamina/purchases/o1/cancel",
      "/ads/splash-events",
      "/ads/contexts",
      "/ads/contexts/c1/redeem",
      "/ads/contexts/c1/confirm",
      "/leaderboards/scores",
  };
  for (const char* suffix : targets) {
    const std::string target = std::string("/v1/games/g1") + suffix;
    // An oversize body gets 413 BODY_TOO_LARGE. A body with an unknown key gets the strict
    // decoder's 400.
    http::Response w = Serve("POST", target, PadTo(R"({"playerId":"p1"})", 4097));
    EXPECT_EQ(w.status, 413) << suffix;
    EXPECT_EQ(AnswerCode(w), "BODY_TOO_LARGE") << suffix;
    w = Serve("POST", target, R"({"playerId":"p1","unknownKey":1})");
    EXPECT_EQ(w.status, 400) << suffix;
    EXPECT_EQ(w.body, kInvalidJSON) << suffix;
  }
}

TEST_F(FeaturesTest, BlocksExistOnlyWhenConfigured) {
  struct Case {
    std::string label;
    std::optional<common::StaminaConfig> stamina;
    std::optional<common::AdsConfig> ads;
    std::vector<common::BoardConfig> boards;
    // target -> status
    std::vector<std::pair<std::string, int>> answers;
  };
  // Each case lists routes that must exist (200) and routes whose block is left out (404).
  const Case cases[] = {
      {"stamina only",
       Stamina(),
       std::nullopt,
       {},
       {{"/stamina/players/p1", 200},
        {"/ads/placements", 404},
        {"/ads/wechat-callback", 404},
        {"/leaderboards", 404},
        {"/leaderboards/score", 404}}},
      {"ads and boards",
       std::nullopt,
       Ads(BothPlacements()),
       {{"score", "asc"}},
       {{"/stamina/players/p1", 404}, {"/ads/placements", 200}, {"/leaderboards", 200}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    BuildFeatures(c.stamina, c.ads, c.boards);
    AddPlayer("p1");
    for (const auto& [suffix, status] : c.answers) {
      http::Response w = Serve("GET", "/v1/games/g1" + suffix);
      EXPECT_EQ(w.status, status) << suffix;
      // A missing block gives the router's plain-text 404, not a JSON business error.
      if (status == 404) {
        // The router's own answer, not a JSON error.
        EXPECT_EQ(w.headers.Get("Content-Type"), "text/plain; charset=utf-8") << suffix;
      }
    }
    // Clears the rows so each case starts without the previous case's player and stamina rows.
    Exec("DELETE FROM stamina");
    Exec("DELETE FROM players");
  }
}

// The callback route exists here because the ads block does. With no rewarded placement, though,
// it answers with a JSON NOT_FOUND rather than the router's plain 404.
TEST_F(FeaturesTest, CallbackWithoutRewardedPlacementIsNotFound) {
  common::Placement splash;
  splash.ID = "sp1";
  splash.Type = "splash";
  common::AdsConfig ads = Ads({splash});
  ads.Token.clear();  // not loaded without a rewarded placement
  ads.AESKey.clear();
  BuildFeatures(std::nullopt, ads, {});
  http::Response w = Serve("GET", "/v1/games/g1/ads/wechat-callback?echostr=x");
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, BusinessBody("NOT_FOUND"));
}

TEST_F(FeaturesTest, GuardComesFirst) {
  BuildAll();
  http::Request r("GET", "/v1/games/g1/ads/placements");
  // A request with no credentials is refused before any feature code runs.
  EXPECT_EQ(router_->Serve(r).status, 401);
  // Credentials for another game's path are refused, since the path's game id must match too.
  http::Request other = testing::GameRequest("GET", "/v1/games/g2/stamina/players/p1");
  EXPECT_EQ(router_->Serve(other).status, 401);
}

}  // namespace
}  // namespace tavrin::httpapi
