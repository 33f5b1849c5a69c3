/*
 * Tests the business routes end to end through the router fixture: each test seeds players, gift
 * codes or events, sends requests with Serve, then checks the status, the exact answer body and,
 * through SQL on the fixture's database, what was stored. BusinessTest builds a gameplay service
 * that shares the fixture's database and clock and uses a counting random source, so claim ids and
 * timestamps are predictable. ImportTest adds bundles that carry a digest, and RetryTest adds a
 * sync worker that may talk to a fake relay. The helpers depend on order: a code must be applied
 * before it is reserved, and reserved before it is confirmed.
 */
#include "internal/httpapi/business.h"

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/gameplay/gameplay.h"
#include "internal/httpapi/routes_test_support.h"
#include "internal/platform/crypto/crypto.h"
#include "internal/storage/sqlite_store.h"
#include "internal/sync/worker.h"
#include "internal/transport/transport.h"
#include "tests/fakes/fake_relay.h"

namespace tavrin::httpapi {
namespace {

using testing::AnswerCode;
using testing::AnswerJSON;
using testing::BusinessBody;
using testing::kGameID;
using testing::PadTo;
using testing::TestConfig;

// Claim ids are "0101..01", "0202..02", ...: one byte value per draw.
class CountingRandom final : public crypto::Random {
 public:
  // Each call bumps next_ once and fills the whole span with that value, so the first draw is all
  // 0x01 bytes and the second all 0x02; the lock keeps draws from handlers on other threads
  // distinct.
  void Fill(std::span<uint8_t> out) override {
    std::lock_guard lock(mu_);
    ++next_;
    for (uint8_t& b : out) b = next_;
  }

 private:
  std::mutex mu_;
  uint8_t next_ = 0;
};

// Builds the expected claim id for draw n as sixteen copies of a two-character byte; ClaimID(1) is
// "01" sixteen times, the id the first reservation gets from CountingRandom.
std::string ClaimID(int n) {
  std::string byte = n < 10 ? "0" + std::to_string(n) : std::to_string(n);
  std::string id;
  for (int i = 0; i < 16; ++i) id += byte;
  return id;
}

// A progress event of player p1 without gameId and cdkey; `extra` goes first.
std::string ProgressBody(std::string_view id, std::string_view extra = "") {
  // `extra` is spliced in right after the opening brace, so it must end with a comma, as every
  // caller's extra does.
  return std::string("{") + std::string(extra) + R"("eventId":")" + std::string(id) +
         R"(","playerId":"p1","occurredAt":"2023-11-14T22:00:00Z",)"
         R"("data":{"level":3},"fieldLabels":{"level":"Level"}})";
}

class BusinessTest : public testing::RoutesFixture {
 protected:
  // The gameplay service shares db_, clock_ and random_ with the fixture and must be filled in
  // before Build registers the routes with it.
  void SetUp() override {
    RoutesFixture::SetUp();
    gameplay_ = std::make_shared<gameplay::Service>();
    gameplay_->DB = db_;
    gameplay_->GameID = std::string(kGameID);
    gameplay_->clock = &clock_;
    gameplay_->random = &random_;
    Build({.Gameplay = gameplay_});
  }

  // Each call sends one command under a fresh id from command_id_ (1, 2, ...); enabled=false
  // stores the code as disabled, and a failed ASSERT only leaves this helper.
  void ApplyCode(std::string code, bool enabled = true) {
    const gameplay::Command cmd{++command_id_, std::move(code), enabled};
    auto st = gameplay_->ApplyCodes(ctx_, std::span<const gameplay::Command>(&cmd, 1));
    ASSERT_TRUE(st.has_value()) << st.error().message();
  }

  // Sends exactly the three keys the reservation route accepts; the idempotency key lets a test
  // repeat a reservation on purpose.
  http::Response Reserve(std::string_view player, std::string_view code, std::string_view key) {
    return Serve("POST", "/v1/games/g1/gifts/reservations",
                 R"({"playerId":")" + std::string(player) + R"(","cdkey":")" + std::string(code) +
                     R"(","idempotencyKey":")" + std::string(key) + R"("})");
  }

  // Player p1 holding a confirmed claim of "CODE1" (claim id ClaimID(1)).
  void ConfirmedPlayer() {
    // The first reservation consumes the first random draw, which is why its claim id is
    // ClaimID(1).
    AddPlayer("p1");
    ApplyCode("CODE1");
    ASSERT_EQ(Reserve("p1", "CODE1", "k1").status, 200);
    // The confirm request carries no body and is sent straight to router_, so it adds the bearer
    // token itself.
    http::Request confirm("POST", "/v1/games/g1/gifts/reservations/" + ClaimID(1) + "/confirm");
    confirm.headers.Add("Authorization", "Bearer " + std::string(testing::kToken));
    ASSERT_EQ(router_->Serve(confirm).status, 200);
  }

  CountingRandom random_;
  std::shared_ptr<gameplay::Service> gameplay_;
  int64_t command_id_ = 0;
};

// The code comes from a percent-decoded path segment: "A%20B" finds "A B" and the answer echoes
// the decoded text. A disabled code still answers 200 with enabled false, and only an unknown code
// gives 404.
TEST_F(BusinessTest, GiftCodeAnswersTheCodeAsThePathGaveIt) {
  ApplyCode("A B");
  ApplyCode("OFF", false);
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"/v1/games/g1/gift-codes/A%20B", 200, "{\"cdkey\":\"A B\",\"enabled\":true}\n"},
      {"/v1/games/g1/gift-codes/OFF", 200, "{\"cdkey\":\"OFF\",\"enabled\":false}\n"},
      {"/v1/games/g1/gift-codes/NEVER", 404, BusinessBody("NOT_FOUND")},
  };
  for (const Case& c : cases) {
    http::Response w = Serve("GET", c.target);
    EXPECT_EQ(w.status, c.status) << c.target;
    EXPECT_EQ(w.body, c.body) << c.target;
  }
}

// filledAt is the fixture clock's time at reservation; reading the claim back returns the same
// record as the reservation answer.
TEST_F(BusinessTest, ReserveReadAndConfirmAClaim) {
  AddPlayer("p1");
  ApplyCode("CODE1");
  const std::string reserved = R"({"claimId":")" + ClaimID(1) +
                               R"(","playerId":"p1","cdkey":"CODE1","status":"reserved",)"
                               R"("filledAt":"2023-11-14T22:13:20Z"})"
                               "\n";
  http::Response w = Reserve("p1", "CODE1", "k1");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, reserved);

  w = Serve("GET", "/v1/games/g1/gifts/reservations/" + ClaimID(1));
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, reserved);
  EXPECT_EQ(Serve("GET", "/v1/games/g1/gifts/reservations/nope").status, 404);

  // Confirming reads no body: no Content-Type is needed.
  clock_.Advance(std::chrono::seconds(5));
  const std::string confirmed = R"({"claimId":")" + ClaimID(1) +
                                R"(","playerId":"p1","cdkey":"CODE1","status":"confirmed",)"
                                R"("filledAt":"2023-11-14T22:13:20Z",)"
                                R"("confirmedAt":"2023-11-14T22:13:25Z"})"
                                "\n";
  const std::string target = "/v1/games/g1/gifts/reservations/" + ClaimID(1) + "/confirm";
  w = Serve("POST", target);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, confirmed);
  clock_.Advance(std::chrono::seconds(5));
  w = Serve("POST", target);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, confirmed);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM events WHERE event_id LIKE '%:confirmed'"), 1);
  EXPECT_EQ(Serve("POST", "/v1/games/g1/gifts/reservations/nope/confirm").status, 404);
}

// Each faulty body is refused before anything is written, as the zero counts of claims and events
// after the loop show; 4097 bytes exceeds the 4096-byte default cap, while exactly 4096 bytes is
// served.
TEST_F(BusinessTest, ReservationBodyFaultsTouchNothing) {
  AddPlayer("p1");
  ApplyCode("CODE1");
  const std::string valid = R"({"playerId":"p1","cdkey":"CODE1","idempotencyKey":"k1"})";
  struct Case {
    std::string label;
    std::string body;
    int status;
    std::string code;
  };
  const Case cases[] = {
      {"fourth key", R"({"playerId":"p1","cdkey":"CODE1","idempotencyKey":"k1","note":"x"})", 400,
       "INVALID_REQUEST"},
      {"4097 bytes", PadTo(valid, 4097), 413, "BODY_TOO_LARGE"},
      {"wrong type", R"({"playerId":1,"cdkey":"CODE1","idempotencyKey":"k1"})", 400,
       "INVALID_REQUEST"},
  };
  for (const Case& c : cases) {
    http::Response w = Serve("POST", "/v1/games/g1/gifts/reservations", c.body);
    EXPECT_EQ(w.status, c.status) << c.label;
    EXPECT_EQ(AnswerCode(w), c.code) << c.label;
  }
  EXPECT_EQ(Int("SELECT COUNT(*) FROM gift_claims"), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM events"), 0);

  http::Response w = Serve("POST", "/v1/games/g1/gifts/reservations", PadTo(valid, 4096));
  EXPECT_EQ(w.status, 200) << w.body;
}

TEST_F(BusinessTest, ArchiveSaves) {
  AddPlayer("p1");
  struct Case {
    std::string label;
    std::string slot;
    std::string body;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      {"first save keeps white space in the store", "s1", R"({"data": { "a" : [1, 2] } })", 200,
       "{\"playerId\":\"p1\",\"slot\":\"s1\",\"version\":1,\"data\":{\"a\":[1,2]}}\n"},
      {"a second first save", "s1", R"({"data":{"b":1}})", 409, BusinessBody("CONFLICT")},
      {"expected version matches", "s1", R"({"expectedVersion":1,"data":"<&>"})", 200,
       "{\"playerId\":\"p1\",\"slot\":\"s1\",\"version\":2,\"data\":\"\\u003c\\u0026\\u003e\"}\n"},
      {"stale version", "s1", R"({"expectedVersion":1,"data":0})", 409, BusinessBody("CONFLICT")},
      {"data null", "s2", R"({"expectedVersion":0,"data":null})", 400,
       BusinessBody("INVALID_REQUEST")},
      {"data absent", "s2", R"({"expectedVersion":0})", 400, BusinessBody("INVALID_REQUEST")},
      {"the word null as a string", "s2", R"({"data":"null"})", 200,
       "{\"playerId\":\"p1\",\"slot\":\"s2\",\"version\":1,\"data\":\"null\"}\n"},
      {"not a player of the game", "s3", R"({"data":{}})", 404, BusinessBody("NOT_FOUND")},
      {"bad slot name", "a.b", R"({"data":{}})", 400, BusinessBody("INVALID_REQUEST")},
      {"undeclared key", "s4", R"({"data":{},"version":1})", 400,
       "{\"code\":\"INVALID_REQUEST\",\"message\":\"Invalid JSON request\"}\n"},
  };
  for (const Case& c : cases) {
    // Only the case that needs an unknown player uses "ghost"; every other case saves for p1, who
    // was added.
    const std::string player = c.label == "not a player of the game" ? "ghost" : "p1";
    http::Response w = Serve("PUT", "/v1/games/g1/archives/" + player + "/" + c.slot, c.body);
    EXPECT_EQ(w.status, c.status) << c.label;
    EXPECT_EQ(w.body, c.answer) << c.label;
  }
  // The string "null" is stored as its JSON text with quotes, unlike the literal null, which case
  // 5 refuses.
  EXPECT_EQ(Text("SELECT data FROM archives WHERE slot='s2'"), "\"null\"");

  http::Response w = Serve("GET", "/v1/games/g1/archives/p1/s1");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(
      w.body,
      "{\"playerId\":\"p1\",\"slot\":\"s1\",\"version\":2,\"data\":\"\\u003c\\u0026\\u003e\"}\n");
  EXPECT_EQ(Serve("GET", "/v1/games/g1/archives/p1/never").body, BusinessBody("NOT_FOUND"));
}

// The store keeps the data text as sent, spaces included, while the answer in ArchiveSaves shows
// the same value written compactly.
TEST_F(BusinessTest, ArchiveDataIsKeptByteForByte) {
  AddPlayer("p1");
  ASSERT_EQ(Serve("PUT", "/v1/games/g1/archives/p1/s1", R"({"data": { "a" : [1, 2] } })").status,
            200);
  EXPECT_EQ(Text("SELECT data FROM archives WHERE player_id='p1' AND slot='s1'"),
            R"({ "a" : [1, 2] })");
}

// The body may reach 1052672 bytes while the service limits data to 1048576.
TEST_F(BusinessTest, ArchiveBodyCap) {
  AddPlayer("p1");
  // data_bytes counts the two quotes, hence the minus two: 1048576 gives 1048574 x's between
  // quotes, and PadTo then grows the whole body to `total`.
  auto body = [](size_t data_bytes, size_t total) {
    return PadTo(R"({"expectedVersion":0,"data":")" + std::string(data_bytes - 2, 'x') + "\"}",
                 total);
  };
  struct Case {
    std::string label;
    std::string slot;
    size_t data_bytes;
    size_t total;
    int status;
    std::string code;
  };
  const Case cases[] = {
      {"data at its limit, body at the cap", "a", 1048576, 1052672, 200, ""},
      {"data over its limit inside the cap", "b", 1048577, 1052672, 400, "INVALID_REQUEST"},
      {"body one byte over the cap", "c", 1048576, 1052673, 413, "BODY_TOO_LARGE"},
  };
  for (const Case& c : cases) {
    http::Response w =
        Serve("PUT", "/v1/games/g1/archives/p1/" + c.slot, body(c.data_bytes, c.total));
    EXPECT_EQ(w.status, c.status) << c.label;
    if (!c.code.empty()) {
      EXPECT_EQ(AnswerCode(w), c.code) << c.label;
    }
  }
  // Only case "a" is stored; both refusals leave the table unchanged.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM archives"), 1);
}

// p1 holds a confirmed claim of CODE1 and p2 only a reserved claim of CODE2. The expected record
// fills in gameId from the configuration and cdkey from p1's claim, starts pending with 0
// attempts, and a repeat of an event id answers that stored record again with 202.
TEST_F(BusinessTest, ProgressEvents) {
  ConfirmedPlayer();
  AddPlayer("p2");
  ApplyCode("CODE2");
  ASSERT_EQ(Reserve("p2", "CODE2", "k2").status, 200);  // reserved, never confirmed

  const std::string record =
      R"({"event":{"eventId":"lvl-1","gameId":"g1","playerId":"p1","cdkey":"CODE1",)"
      R"("occurredAt":"2023-11-14T22:00:00Z","data":{"level":3},)"
      R"("fieldLabels":{"level":"Level"}},"state":"pending","attempts":0})"
      "\n";
  std::string p2 = ProgressBody("lvl-9");
  // The first "p1" in the body is the playerId value, so this turns the event into one of p2.
  p2.replace(p2.find("p1"), 2, "p2");
  struct Case {
    std::string label;
    std::string body;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      {"gameId left out is the configured game", ProgressBody("lvl-1"), 202, record},
      {"a repeat answers the stored record", ProgressBody("lvl-1"), 202, record},
      {"gameId and cdkey written out", ProgressBody("lvl-1", R"("cdkey":"CODE1","gameId":"g1",)"),
       202, record},
      {"another game's id", ProgressBody("lvl-2", R"("gameId":"g2",)"), 400,
       BusinessBody("INVALID_REQUEST")},
      {"another code than the claim's", ProgressBody("lvl-3", R"("cdkey":"CODE2",)"), 409,
       BusinessBody("CONFLICT")},
      {"a player whose claim is only reserved", p2, 404, BusinessBody("NOT_FOUND")},
  };
  for (const Case& c : cases) {
    http::Response w = Serve("POST", "/v1/games/g1/events", c.body);
    EXPECT_EQ(w.status, c.status) << c.label;
    EXPECT_EQ(w.body, c.answer) << c.label;
  }

  http::Response w = Serve("GET", "/v1/games/g1/events/lvl-1");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, record);
  EXPECT_EQ(Serve("GET", "/v1/games/g1/events/unknown").body, BusinessBody("NOT_FOUND"));
}

// 65536 bytes is exactly kEventBodyCap and is accepted; one byte more is refused before the
// handler runs.
TEST_F(BusinessTest, EventBodyCap) {
  ConfirmedPlayer();
  http::Response w = Serve("POST", "/v1/games/g1/events", PadTo(ProgressBody("lvl-1"), 65536));
  EXPECT_EQ(w.status, 202) << w.body;
  w = Serve("POST", "/v1/games/g1/events", PadTo(ProgressBody("lvl-2"), 65537));
  EXPECT_EQ(w.status, 413);
  EXPECT_EQ(AnswerCode(w), "BODY_TOO_LARGE");
}

// Here afterId is an event id, not a number, and the export lists the confirmed event before the
// redeemed one. A repeated afterId whose first value has a bad escape falls through to the second
// value, and a 129-character afterId is refused.
TEST_F(BusinessTest, ExportPagesUndeliveredEvents) {
  ConfirmedPlayer();  // two events: the reservation's and the confirmation's
  const std::string redeemed = "claim:" + ClaimID(1) + ":redeemed";
  const std::string confirmed = "claim:" + ClaimID(1) + ":confirmed";

  auto ids = [](const json::Value& bundle) {
    std::vector<std::string> out;
    for (const json::Value& e : bundle.Find("events")->array()) {
      out.push_back(e.Find("eventId")->string());
    }
    return out;
  };
  struct Case {
    std::string label;
    std::string query;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {"afterId absent starts at the first", "", {confirmed, redeemed}},
      {"afterId empty", "?afterId=", {confirmed, redeemed}},
      {"after the first", "?afterId=" + confirmed, {redeemed}},
      {"a pair with a bad escape is skipped", "?afterId=%zz&afterId=" + confirmed, {redeemed}},
      {"after the last", "?afterId=" + redeemed, {}},
  };
  for (const Case& c : cases) {
    http::Response w = Serve("GET", "/v1/games/g1/export" + c.query);
    ASSERT_EQ(w.status, 200) << c.label;
    const json::Value v = AnswerJSON(w);
    EXPECT_EQ(ids(v), c.ids) << c.label;
    EXPECT_EQ(v.Find("version")->number_text(), "1") << c.label;
    EXPECT_FALSE(v.Find("hasMore")->boolean()) << c.label;
  }
  // An empty page still carries version 1 and the digest of the empty list text "[]".
  const std::string empty = R"({"version":1,"events":[],"sha256":")" + crypto::Sha256Hex("[]") +
                            R"(","hasMore":false})" + "\n";
  EXPECT_EQ(Serve("GET", "/v1/games/g1/export?afterId=" + redeemed).body, empty);

  http::Response w = Serve("GET", "/v1/games/g1/export?afterId=" + std::string(129, 'a'));
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.body, BusinessBody("INVALID_REQUEST"));
}

class ImportTest : public BusinessTest {
 protected:
  // A bundle of one event of this game with its digest.
  static std::string Bundle(std::string_view event_id, std::string_view game_id = kGameID,
                            bool upper_digest = false) {
    // The digest is computed over this exact list text, so the bundle is consistent as long as the
    // list is embedded unchanged.
    const std::string list = R"([{"eventId":")" + std::string(event_id) + R"(","gameId":")" +
                             std::string(game_id) +
                             R"(","playerId":"px","cdkey":"C","occurredAt":"2023-11-14T22:00:00Z",)"
                             R"("data":{"n":1},"fieldLabels":{"n":"N"}}])";
    std::string digest = crypto::Sha256Hex(list);
    // Upper-casing the hex digest shows that the import accepts only the lower-case form.
    if (upper_digest) {
      for (char& ch : digest) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    return R"({"version":1,"events":)" + list + R"(,"sha256":")" + digest + R"(","hasMore":false})";
  }
};

// Importing imp-1 again answers 200 and leaves a single pending row. Of the later cases only
// imp-4, at exactly 4194304 bytes, is stored, which gives the final count of 2.
TEST_F(ImportTest, ImportStoresTheBundleOnce) {
  http::Response w = Serve("POST", "/v1/games/g1/import", Bundle("imp-1"));
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "{\"imported\":true}\n");
  w = Serve("POST", "/v1/games/g1/import", Bundle("imp-1"));
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM events WHERE event_id='imp-1' AND state='pending'"), 1);

  struct Case {
    std::string label;
    std::string body;
    int status;
    std::string code;
  };
  const Case cases[] = {
      {"digest in upper case", Bundle("imp-2", kGameID, true), 400, "INVALID_REQUEST"},
      {"an event of another game", Bundle("imp-3", "g2"), 400, "INVALID_REQUEST"},
      {"an undeclared key", R"({"version":1,"events":[],"sha256":"x","extra":1})", 400,
       "INVALID_REQUEST"},
      {"at the cap", PadTo(Bundle("imp-4"), 4194304), 200, ""},
      {"one byte over the cap", PadTo(Bundle("imp-5"), 4194305), 413, "BODY_TOO_LARGE"},
  };
  for (const Case& c : cases) {
    w = Serve("POST", "/v1/games/g1/import", c.body);
    EXPECT_EQ(w.status, c.status) << c.label;
    if (!c.code.empty()) {
      EXPECT_EQ(AnswerCode(w), c.code) << c.label;
    }
  }
  EXPECT_EQ(Int("SELECT COUNT(*) FROM events"), 2);  // imp-1 and imp-4
}

// With no events the counts object is empty and transportEnabled is false. After one event is
// marked failed and the counts recomputed, the routes are rebuilt with a relay URL so that
// transportEnabled turns true.
TEST_F(BusinessTest, SyncStatusCountsEventsByState) {
  http::Response w = Serve("GET", "/v1/games/g1/sync-status");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "{\"backlogLimit\":100000,\"events\":{},\"transportEnabled\":false}\n");

  ConfirmedPlayer();
  Exec("UPDATE events SET state='failed' WHERE event_id LIKE '%:redeemed'");
  ASSERT_TRUE(storage::RecountKept(ctx_, *db_));
  config::Config with_relay = TestConfig();
  with_relay.Sync.RelayURL = "https://relay.example";
  Build({.Gameplay = gameplay_}, with_relay);
  w = Serve("GET", "/v1/games/g1/sync-status");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body,
            "{\"backlogLimit\":100000,\"events\":{\"failed\":1,\"pending\":1},"
            "\"transportEnabled\":true}\n");
}

TEST_F(BusinessTest, StorageFailureIsStorageUnavailable) {
  db_->Close();
  for (const char* target : {"/v1/games/g1/sync-status", "/v1/games/g1/events/e1",
                             "/v1/games/g1/gift-codes/C", "/v1/games/g1/export"}) {
    http::Response w = Serve("GET", target);
    EXPECT_EQ(w.status, 503) << target;
    EXPECT_EQ(w.body, BusinessBody("STORAGE_UNAVAILABLE")) << target;
  }
}

class RetryTest : public BusinessTest {
 protected:
  static constexpr std::string_view kRelayToken = "relay-token-0123456789abcdef012345";

  // The reservation event of ClaimID(1), set to `state`.
  std::string EventIn(std::string_view state) {
    AddPlayer("p1");
    ApplyCode("CODE1");
    EXPECT_EQ(Reserve("p1", "CODE1", "k1").status, 200);
    const std::string id = "claim:" + ClaimID(1) + ":redeemed";
    Exec("UPDATE events SET state=?,last_error='RELAY_HTTP_404' WHERE event_id=?", {state, id});
    EXPECT_TRUE(storage::RecountKept(ctx_, *db_));
    return id;
  }

  // An empty relay_url gives a worker without a relay; the worker takes a copy of the gameplay
  // service and shares the fixture's database and clock.
  void BuildWithWorker(std::string relay_url) {
    auto worker = std::make_shared<sync::Worker>();
    worker->DB = db_;
    worker->GameID = std::string(kGameID);
    worker->Config.RelayURL = std::move(relay_url);
    worker->Config.Token = std::string(kRelayToken);
    worker->Client = transport::Client();
    worker->Gameplay = *gameplay_;
    worker->clock = &clock_;
    Build({.Gameplay = gameplay_, .Worker = worker});
  }

  // The retry route reads no body, so none is sent.
  http::Response Retry(std::string_view id) {
    return Serve("POST", "/v1/games/g1/events/" + std::string(id) + "/retry");
  }
};

// With no worker built, every retry conflicts, known id or not, and the event stays failed.
TEST_F(RetryTest, WithoutAWorkerEveryRetryConflicts) {
  const std::string id = EventIn("failed");
  EXPECT_EQ(Retry(id).body, BusinessBody("CONFLICT"));
  EXPECT_EQ(Retry("unknown").body, BusinessBody("CONFLICT"));
  EXPECT_EQ(Text("SELECT state FROM events WHERE event_id=?", {id}), "failed");
}

// Without a relay the retry only resets the local event: state becomes pending and last_error
// empty. A second retry conflicts because the event is no longer failed, and an unknown id now
// gives 404.
TEST_F(RetryTest, WithoutARelayOnlyTheLocalEventIsReset) {
  BuildWithWorker("");
  const std::string id = EventIn("failed");
  http::Response w = Retry(id);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "{\"retrying\":true}\n");
  EXPECT_EQ(Text("SELECT state||'/'||last_error FROM events WHERE event_id=?", {id}), "pending/");

  EXPECT_EQ(Retry(id).body, BusinessBody("CONFLICT"));  // pending now
  EXPECT_EQ(Retry("unknown").body, BusinessBody("NOT_FOUND"));
}

// A relay answering 500 turns into 503 STORAGE_UNAVAILABLE and leaves the event failed after one
// relay call on the event's retry path; once the relay answers 200, the event returns to pending.
TEST_F(RetryTest, ARelayRefusingTheRetryLeavesTheEventFailed) {
  fakes::FakeRelay relay{std::string(kGameID), std::string(kRelayToken)};
  BuildWithWorker(relay.URL());
  const std::string id = EventIn("failed");
  relay.ScriptRetry(id, 500);

  http::Response w = Retry(id);
  EXPECT_EQ(w.status, 503);
  EXPECT_EQ(w.body, BusinessBody("STORAGE_UNAVAILABLE"));
  EXPECT_EQ(Text("SELECT state FROM events WHERE event_id=?", {id}), "failed");
  ASSERT_EQ(relay.requests().size(), 1u);
  EXPECT_EQ(relay.requests()[0].path,
            "/v1/relay/games/g1/events/claim:" + ClaimID(1) + ":redeemed/retry");

  relay.ScriptRetry(id, 200);
  EXPECT_EQ(Retry(id).status, 200);
  EXPECT_EQ(Text("SELECT state FROM events WHERE event_id=?", {id}), "pending");
}

}  // namespace
}  // namespace tavrin::httpapi
