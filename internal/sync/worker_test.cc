/*
 * Exercises the sync worker against a fake relay over real HTTP, once per storage backend. Deliver
 * posts one due event and maps the relay's answer onto the local record's state, attempts and last
 * error. Retry resets a failed event after the relay resets its copy, and PullCodes pages
 * gift-code commands from a stored cursor. Run and RunEvery loop over pulls and deliveries until
 * cancelled. Every test gets a fresh store, a fake clock that moves only when the test advances
 * it, and one worker wired to both, and helpers read rows straight from SQL to check what the
 * worker left behind.
 */
#include "internal/sync/worker.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "internal/events/events.h"
#include "internal/platform/testing/status_assertions.h"
#include "internal/storage/test_support.h"
#include "internal/platform/thread/thread.h"
#include "internal/transport/transport.h"
#include "tests/fakes/fake_relay.h"

namespace tavrin::sync {
namespace {

using namespace std::chrono_literals;
using fakes::FakeRelay;
using testutil::FakeAnswer;
using testutil::RecordedRequest;

constexpr std::string_view kGame = "game-a";
constexpr std::string_view kToken = "relay-token-0123456789abcdef0123456789";
// Start of the fake clock in Unix seconds; millisecond columns such as next_at and lease_until are
// checked as kT0 * 1000 plus an offset.
constexpr int64_t kT0 = 1700000000;

// A loopback port nobody listens on: bound once by the system, then freed.
std::string RefusingURL() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // sin_port is still 0 from the zero-initialised addr, so bind lets the system choose a free
  // loopback port, which getsockname then reads back into addr.
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // Nothing ever called listen and the socket is closed before returning, so a connect to this
  // port is refused at once instead of waiting out the client's timeout.
  close(fd);
  return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

// Runs on both backends (test names end in /SQLite and /PostgreSQL).
class WorkerTest : public ::testing::TestWithParam<storage::testing::Backend> {
 protected:
  void SetUp() override {
    // db_ must be set before WorkerFor runs below, because WorkerFor copies db_ into the worker
    // and its Gameplay.
    TAVRIN_OPEN_FRESH_STORE(store_, GetParam(), kGame);
    db_ = store_->db();
    worker_ = WorkerFor(relay_.URL());
  }
  ~WorkerTest() override { relay_.Release(); }

  // An empty relay_url stands for "no relay configured" in the tests that use it. AllowPrivateHTTP
  // lets a plain-http loopback address, such as RefusingURL's, through. The worker and its
  // Gameplay share db_ and clock_, so advancing clock_ moves both.
  Worker WorkerFor(std::string relay_url, std::string token = std::string(kToken)) {
    Worker w;
    w.DB = db_;
    w.GameID = std::string(kGame);
    w.Config.RelayURL = std::move(relay_url);
    w.Config.TokenEnv = "TAVRIN_RELAY_TOKEN";
    w.Config.AllowPrivateHTTP = true;
    w.Config.Token = std::move(token);
    w.Client = client_;
    w.Gameplay.DB = db_;
    w.Gameplay.GameID = std::string(kGame);
    w.Gameplay.clock = &clock_;
    w.clock = &clock_;
    return w;
  }

  events::Event NewEvent(std::string id) {
    events::Event e;
    e.ID = std::move(id);
    e.GameID = std::string(kGame);
    e.PlayerID = "tv1234000001";
    e.Code = "GOLD";
    // The +08:00 offset and the fractional second are kept as written in the posted body;
    // RedeemedAt, 60 s before kT0, is rendered there as 2023-11-14T22:12:20Z.
    e.OccurredAt = *Time::ParseRFC3339("2023-11-15T06:13:20.5+08:00");
    e.RedeemedAt = Time::FromUnixSeconds(kT0 - 60);
    // Stored from the text "1.50"; the post body is expected to carry it as 1.5.
    e.Data["level"] = json::Value::NumberText("1.50");
    e.Labels["level"] = "Level";
    return e;
  }

  void Put(const events::Event& e) {
    auto tx = db_->Begin(ctx_);
    ASSERT_OK(tx);
    // The ASSERTs inside this void helper return only from the helper, so a failed write still
    // lets the calling test go on and fail later.
    ASSERT_OK(events::Put(ctx_, **tx, e, clock_));
    ASSERT_OK((*tx)->Commit());
  }
  events::Event PutNew(std::string id) {
    events::Event e = NewEvent(std::move(id));
    Put(e);
    return e;
  }

  void Exec(std::string_view statement, std::vector<sql::Value> args = {}) {
    auto r = db_->Exec(ctx_, statement, sql::Args(args));
    // Puts the failing statement and the database's message into the failure output.
    ASSERT_TRUE(r.has_value()) << statement << ": " << r.error().message();
  }
  int64_t Int(std::string_view query, std::vector<sql::Value> args = {}) {
    auto row = db_->QueryRow(ctx_, query, sql::Args(args));
    // Stays -1 when there is no row or the scan fails, with an EXPECT failure recorded, so a
    // comparison against a real count also fails.
    int64_t v = -1;
    EXPECT_TRUE(row.has_value() && row->has_value()) << query;
    if (row && *row) {
      EXPECT_TRUE((*row)->Scan(&v).has_value()) << query;
    }
    return v;
  }
  int64_t Cursor() {
    auto row = db_->QueryRow(ctx_, "SELECT value FROM sync_cursors WHERE name='gift_codes'");
    // A missing cursor row reads as 0, which is what the tests expect before any pull has been
    // applied.
    int64_t v = 0;
    if (row && *row) {
      EXPECT_TRUE((*row)->Scan(&v).has_value());
    }
    return v;
  }
  events::Record Get(std::string_view id) {
    auto rec = events::Get(ctx_, *db_, kGame, id);
    EXPECT_TRUE(rec.has_value()) << id;
    // A missing record yields an empty Record after the failed EXPECT, so the caller's field
    // checks still run and report.
    return rec ? *rec : events::Record{};
  }

  std::vector<RecordedRequest> RequestsTo(std::string_view path) {
    std::vector<RecordedRequest> out;
    for (auto& r : relay_.requests()) {
      // Matches on path, which has no query string; target carries ?after=... for pulls.
      if (r.path == path) out.push_back(r);
    }
    return out;
  }

  // Waits, request by request, until `done` holds: the worker's cycles keep
  // asking, so each new request is a moment to look again.
  void AwaitWhileRunning(const std::function<bool()>& done) {
    // Starts one past the current count and checks done before every wait, so nothing blocks when
    // done already holds; each wait allows 10 s for one more request.
    for (size_t n = relay_.requests().size() + 1; !done(); ++n) {
      ASSERT_TRUE(relay_.WaitForRequests(n, std::chrono::seconds(10)));
    }
  }

  Context ctx_;
  FakeClock clock_ = FakeClock::AtUnixSeconds(kT0);
  std::unique_ptr<storage::testing::FreshStore> store_;
  std::shared_ptr<sql::DB> db_;
  // The real transport client: a 10 s timeout, http and https, and a 4194304-byte body limit.
  std::shared_ptr<httpclient::Client> client_ = transport::Client();
  // The relay accepts only kToken for kGame, which the wrong-token case relies on to get a 401.
  FakeRelay relay_{std::string(kGame), std::string(kToken)};
  // Tests copy this by value (Worker w = worker_), so changes to a copy's Client or Config leave
  // worker_ untouched.
  Worker worker_;
};

TEST_P(WorkerTest, DeliverOutcomes) {
  // Builds a script that answers every request with a raw status and body text, bypassing the
  // relay's record formatting.
  auto body = [](int status, std::string text) {
    return [status, text](const RecordedRequest&) {
      return FakeAnswer{.status = status, .body = text};
    };
  };
  struct Case {
    std::string name;
    std::optional<FakeRelay::EventScript> script;  // none: the default pending record
    std::string state;
    int64_t attempts;
    std::string last_error;
    // Compared with Record.Result; the delivered case expects the spaces gone but the number text
    // 1.50 kept as sent.
    std::string result = "";
    bool wrong_token = false;
  };
  // From the table: relay records in any state but delivered or failed leave the event accepted
  // with no attempt counted. 202 answers that are null, not JSON, unparsable, lack a result or
  // describe another event stay pending as RELAY_RECEIPT. 429 and 5xx stay pending, and other
  // statuses fail the event. A record one byte over 4194304 bytes, like a connection cut
  // mid-answer, counts as RELAY_NETWORK.
  const std::vector<Case> cases = {
      {"pending record", std::nullopt, "accepted", 0, ""},
      {"sending record", FakeRelay::Record("sending"), "accepted", 0, ""},
      {"unknown state", FakeRelay::Record("queued"), "accepted", 0, ""},
      {"delivered with result", FakeRelay::Delivered(R"({ "total":1, "ratio":1.50 })"), "delivered",
       1, "", R"({"total":1,"ratio":1.50})"},
      {"delivered without result", FakeRelay::DeliveredWithoutResult(), "pending", 1,
       "RELAY_RECEIPT"},
      {"failed with last error", FakeRelay::Failed("PLATFORM_REFUSED"), "failed", 1,
       "PLATFORM_REFUSED"},
      {"failed without last error", FakeRelay::Record("failed"), "failed", 1, ""},
      {"record of another event", FakeRelay::OtherEvent("someone-else"), "pending", 1,
       "RELAY_RECEIPT"},
      {"202 null", FakeRelay::Status(202), "pending", 1, "RELAY_RECEIPT"},
      {"202 not JSON", body(202, "accepted!"), "pending", 1, "RELAY_RECEIPT"},
      {"202 record with a bad time", body(202, R"({"event":{"occurredAt":"yesterday"}})"),
       "pending", 1, "RELAY_RECEIPT"},
      {"200", FakeRelay::Status(200), "failed", 1, "RELAY_HTTP_200"},
      {"201", FakeRelay::Status(201), "failed", 1, "RELAY_HTTP_201"},
      {"302 to itself", FakeRelay::Status(302), "failed", 1, "RELAY_HTTP_302"},
      {"404", FakeRelay::Status(404), "failed", 1, "RELAY_HTTP_404"},
      {"409", FakeRelay::Status(409), "failed", 1, "RELAY_HTTP_409"},
      {"401 for a wrong token", std::nullopt, "failed", 1, "RELAY_HTTP_401", "", true},
      {"429", FakeRelay::Status(429), "pending", 1, "RELAY_HTTP_429"},
      {"500", FakeRelay::Status(500), "pending", 1, "RELAY_HTTP_500"},
      {"503", FakeRelay::Status(503), "pending", 1, "RELAY_HTTP_503"},
      {"record of exactly 4194304 bytes", FakeRelay::Padded(4194304), "accepted", 0, ""},
      {"one byte more", FakeRelay::Padded(4194305), "pending", 1, "RELAY_NETWORK"},
      // The status line alone is no answer: a 200 would fail the event for good.
      {"connection closed mid header",
       [](const RecordedRequest&) { return FakeAnswer{.status = 200, .close_mid_header = true}; },
       "pending", 1, "RELAY_NETWORK"},
      {"connection dropped mid body",
       [](const RecordedRequest&) {
         // A 202 whose body is cut after part of it has been sent must not be taken as a receipt.
         return FakeAnswer{.status = 202, .body = std::string(64, ' '), .drop_mid_body = true};
       },
       "pending", 1, "RELAY_NETWORK"},
  };
  // n both names each case's event and counts the posts expected so far, one per case.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh id per case keeps one case's script and record from leaking into the next.
    const std::string id = "ev-" + std::to_string(++n);
    // Cases without a script get the relay's default pending record.
    if (c.script) relay_.ScriptEvent(id, *c.script);
    PutNew(id);
    Worker w =
        c.wrong_token ? WorkerFor(relay_.URL(), "another-token-0123456789abcdef012345") : worker_;
    ASSERT_OK(w.Deliver(ctx_));
    events::Record rec = Get(id);
    EXPECT_EQ(rec.State, c.state);
    EXPECT_EQ(rec.Attempts, c.attempts);
    EXPECT_EQ(rec.LastError, c.last_error);
    EXPECT_EQ(rec.Result, c.result);
    EXPECT_EQ(RequestsTo("/v1/relay/games/game-a/events").size(), static_cast<size_t>(n));
  }
}

TEST_P(WorkerTest, RelayAnswersAreReadUpToTheirOwnLimitWhateverTheClientsCap) {
  httpclient::Options small;
  // http alone is enough for the loopback relay; the cap of 65536 is far below the 4194304-byte
  // answer scripted below.
  small.schemes = {"http"};
  small.max_body = 65536;
  Worker w = worker_;
  // Only the copy w gets the small client; worker_ keeps the fixture's.
  w.Client = std::make_shared<httpclient::Client>(small);
  relay_.ScriptEvent("ev-1", FakeRelay::Padded(4194304));
  PutNew("ev-1");
  ASSERT_OK(w.Deliver(ctx_));
  EXPECT_EQ(Get("ev-1").State, "accepted");
  EXPECT_EQ(Get("ev-1").LastError, "");
}

TEST_P(WorkerTest, DeliverFailsAtOnceWhenTheRelayIsUnreachable) {
  Worker w = WorkerFor(RefusingURL());
  PutNew("ev-1");
  ASSERT_OK(w.Deliver(ctx_));
  events::Record rec = Get("ev-1");
  EXPECT_EQ(rec.State, "pending");
  EXPECT_EQ(rec.LastError, "RELAY_NETWORK");
  // The failed attempt moved next_at into the future and the clock has not moved, so nothing is
  // due and the second Deliver finds no event.
  EXPECT_KIND(w.Deliver(ctx_), events::ErrNotFound);
}

TEST_P(WorkerTest, DeliverSendsTheLeasedEventInFieldOrderBelowTheRelayPath) {
  // A relay whose routes live below /base, so the worker must join the configured URL's path with
  // its own.
  FakeRelay prefixed(std::string(kGame), std::string(kToken), "/base");
  const events::Event e = PutNew("claim:0a1b:redeemed");

  // One trailing slash on the configured URL is dropped rather than doubled in the target.
  Worker w = WorkerFor(prefixed.URL() + "/");
  ASSERT_OK(w.Deliver(ctx_));
  std::vector<RecordedRequest> reqs = prefixed.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/base/v1/relay/games/game-a/events");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer " + std::string(kToken));
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  // Declared key order, the caller's offset kept, numbers as canonically stored.
  EXPECT_EQ(reqs[0].body,
            R"({"eventId":"claim:0a1b:redeemed","gameId":"game-a","playerId":"tv1234000001",)"
            R"("cdkey":"GOLD","occurredAt":"2023-11-15T06:13:20.5+08:00",)"
            R"("redeemedAt":"2023-11-14T22:12:20Z","data":{"level":1.5},)"
            R"("fieldLabels":{"level":"Level"}})");
  EXPECT_EQ(Get(e.ID).State, "accepted");

  // Two trailing slashes lose only one: the path keeps an empty segment.
  Exec("UPDATE events SET next_at=0");
  Worker doubled = WorkerFor(prefixed.URL() + "//");
  ASSERT_OK(doubled.Deliver(ctx_));
  reqs = prefixed.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].target, "/base//v1/relay/games/game-a/events");
}

TEST_P(WorkerTest, AcceptedEventIsPostedAgainFiveSecondsLater) {
  PutNew("ev-1");
  ASSERT_OK(worker_.Deliver(ctx_));
  EXPECT_EQ(Get("ev-1").State, "accepted");
  EXPECT_EQ(Get("ev-1").Attempts, 0);
  // Accepting sets next_at 5000 ms past the current time, here kT0 * 1000 + 5000.
  EXPECT_EQ(Int("SELECT next_at FROM events WHERE event_id='ev-1'"), kT0 * 1000 + 5000);

  clock_.Advance(std::chrono::milliseconds(4999));
  // At 4999 ms the event is still 1 ms short of due.
  EXPECT_KIND(worker_.Deliver(ctx_), events::ErrNotFound);
  clock_.Advance(std::chrono::milliseconds(1));
  relay_.ScriptEvent("ev-1", FakeRelay::Delivered(R"({"total":1})"));
  ASSERT_OK(worker_.Deliver(ctx_));
  EXPECT_EQ(Get("ev-1").State, "delivered");
  std::vector<RecordedRequest> posts = RequestsTo("/v1/relay/games/game-a/events");
  ASSERT_EQ(posts.size(), 2u);
  // The second post repeats the first byte for byte.
  EXPECT_EQ(posts[1].body, posts[0].body);
}

TEST_P(WorkerTest, UnreachableRelayExhaustsRetriesThenRetryResets) {
  Worker down = WorkerFor(RefusingURL());
  PutNew("ev-1");
  // Each failure waits twice as long as the last, from 2 s up to a ceiling of 256 s; these eleven
  // failures are followed by a twelfth attempt.
  const int64_t delays[] = {2, 4, 8, 16, 32, 64, 128, 256, 256, 256, 256};
  for (int64_t delay : delays) {
    SCOPED_TRACE(delay);
    ASSERT_OK(down.Deliver(ctx_));
    EXPECT_EQ(Get("ev-1").State, "pending");
    EXPECT_EQ(Get("ev-1").LastError, "RELAY_NETWORK");
    // next_at is the failure time plus the delay, both in milliseconds.
    EXPECT_EQ(Int("SELECT next_at FROM events WHERE event_id='ev-1'"),
              clock_.NowUnixMilli() + delay * 1000);
    // Advancing exactly the delay makes the event due for the next Deliver.
    clock_.Advance(std::chrono::seconds(delay));
  }
  // The twelfth failure exhausts the retries: the event fails for good with 12 attempts.
  ASSERT_OK(down.Deliver(ctx_));
  events::Record rec = Get("ev-1");
  EXPECT_EQ(rec.State, "failed");
  EXPECT_EQ(rec.LastError, "RETRY_EXHAUSTED");
  EXPECT_EQ(rec.Attempts, 12);

  // worker_ reaches the relay, whose default retry answer lets the reset go through.
  ASSERT_OK(worker_.Retry(ctx_, "ev-1"));
  rec = Get("ev-1");
  EXPECT_EQ(rec.State, "pending");
  EXPECT_EQ(rec.Attempts, 0);
  EXPECT_EQ(rec.LastError, "");
}

TEST_P(WorkerTest, RetryOutcomes) {
  struct Case {
    std::string name;
    std::string state;         // the local event's state; empty: no such event
    std::optional<int> relay;  // the relay's answer; none: no relay configured
    bool unreachable = false;
    // Null means Retry is expected to succeed and reset the event.
    const ErrorKind* error = nullptr;
    bool calls_relay = true;
  };
  // From the table: relay answers 200, 404 and 409 count as reset, while 500 and 503 fail the
  // retry and leave the local state. No relay configured resets locally without a call. Events not
  // in the failed state conflict, and unknown ids are not found; neither reaches the relay.
  const std::vector<Case> cases = {
      {"relay 200", "failed", 200},
      {"relay 404", "failed", 404},
      {"relay 409", "failed", 409},
      {"relay 500", "failed", 500, false, &kRetryFailed},
      // A relay that could not reset its own copy must not read as done.
      {"relay 503", "failed", 503, false, &kRetryFailed},
      {"relay unreachable", "failed", 200, true, &httpclient::kTransport},
      {"no relay configured", "failed", std::nullopt, false, nullptr, false},
      {"pending event", "pending", 200, false, &events::ErrConflict, false},
      {"delivered event", "delivered", 200, false, &events::ErrConflict, false},
      {"unknown event", "", 200, false, &events::ErrNotFound, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "claim:e" + std::to_string(++n) + ":confirmed";
    if (!c.state.empty()) {
      PutNew(id);
      // Gives every existing event the look of an exhausted one, so a successful Retry visibly
      // clears attempts and last_error.
      Exec("UPDATE events SET state=?,attempts=12,last_error='RELAY_HTTP_404' WHERE event_id=?",
           {c.state, id});
    }
    if (c.relay) relay_.ScriptRetry(id, *c.relay);
    // An empty relay URL means no relay; an unreachable case uses a port that refuses connections.
    Worker w = !c.relay ? WorkerFor("") : c.unreachable ? WorkerFor(RefusingURL()) : worker_;
    const std::string path = "/v1/relay/games/game-a/events/" + id + "/retry";
    // Counts earlier requests to this path so only this call's requests are compared.
    const size_t before = RequestsTo(path).size();

    Status got = w.Retry(ctx_, id);
    if (c.error) {
      EXPECT_KIND(got, *c.error);
      if (!c.state.empty()) {
        EXPECT_EQ(Get(id).State, c.state);
      }
    } else {
      ASSERT_OK(got);
      events::Record rec = Get(id);
      EXPECT_EQ(rec.State, "pending");
      EXPECT_EQ(rec.Attempts, 0);
      EXPECT_EQ(rec.LastError, "");
    }
    const std::vector<RecordedRequest> calls = RequestsTo(path);
    // An unreachable relay records no request, although the worker did try to call it.
    EXPECT_EQ(calls.size() - before, c.calls_relay && !c.unreachable ? 1u : 0u);
    if (!calls.empty() && calls.size() > before) {
      EXPECT_EQ(calls.back().method, "POST");
      EXPECT_EQ(calls.back().body, "");
      // The retry call is an empty POST that still states a zero length and the JSON content type.
      EXPECT_EQ(calls.back().Header("Content-Length"), "0");
      EXPECT_EQ(calls.back().Header("Authorization"), "Bearer " + std::string(kToken));
      EXPECT_EQ(calls.back().Header("Content-Type"), "application/json");
    }
  }
}

TEST_P(WorkerTest, PullCodesOutcomes) {
  // Builds a JSON array of commands with ids first through last and cdkey "C<id>", all enabled.
  auto commands = [](int64_t first, int64_t last) {
    std::string s = "[";
    for (int64_t id = first; id <= last; ++id) {
      if (id > first) s += ",";
      s += R"({"id":)" + std::to_string(id) + R"(,"cdkey":"C)" + std::to_string(id) +
           R"(","enabled":true})";
    }
    return s + "]";
  };
  struct Case {
    std::string name;
    int status;
    std::string body;
    // Cases run in order against one store, so each case's cursor and code count start where the
    // previous case left them.
    const ErrorKind* error;  // null: applied
    int64_t cursor_after;
    int64_t codes_after;
  };
  // From the table: 204 and 500 mean code sync is unavailable, and a 200 with null applies
  // nothing. 101 commands are too many while exactly 100 pass. Ids must rise past the cursor, so a
  // repeat of id 2 is invalid. Key names match in any letter case, extra keys are ignored, and a
  // fractional id is a type error. The 100-command case raises the cursor from 2 to 102 and the
  // code count to 102.
  const std::vector<Case> cases = {
      {"status 204", 204, "", &kCodeSyncUnavailable, 0, 0},
      {"status 500", 500, "null", &kCodeSyncUnavailable, 0, 0},
      {"null", 200, "null", nullptr, 0, 0},
      {"101 commands", 200, commands(1, 101), &kBatchTooLarge, 0, 0},
      {"ids out of order", 200,
       R"([{"id":5,"cdkey":"A","enabled":true},{"id":7,"cdkey":"B","enabled":true},)"
       R"({"id":6,"cdkey":"C","enabled":true}])",
       &events::ErrInvalid, 0, 0},
      {"keys in other letter case, extra keys", 200,
       R"([{"ID":1,"CDKEY":"A","Enabled":true,"note":{"x":[1]}},{"id":2,"cdKey":"B","enabled":false}])",
       nullptr, 2, 2},
      {"a repeat of the applied batch", 200, R"([{"id":2,"cdkey":"B","enabled":true}])",
       &events::ErrInvalid, 2, 2},
      {"exactly 100 commands", 200, commands(3, 102), nullptr, 102, 102},
      {"not JSON", 200, "[{", &json::kSyntaxError, 102, 102},
      {"an object", 200, R"({"id":103})", &json::kTypeError, 102, 102},
      {"a fractional id", 200, R"([{"id":103.0,"cdkey":"X","enabled":true}])", &json::kTypeError,
       102, 102},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    relay_.ScriptCodes(c.status, c.body);
    // Read before the pull, so the request's after= can be checked against it.
    const int64_t cursor_before = Cursor();
    Status got = worker_.PullCodes(ctx_);
    if (c.error) {
      EXPECT_KIND(got, *c.error);
    } else {
      ASSERT_OK(got);
    }
    EXPECT_EQ(Cursor(), c.cursor_after);
    EXPECT_EQ(Int("SELECT COUNT(*) FROM gift_codes"), c.codes_after);
    const RecordedRequest last = relay_.requests().back();
    EXPECT_EQ(last.method, "GET");
    EXPECT_EQ(last.target,
              "/v1/relay/games/game-a/gift-codes?after=" + std::to_string(cursor_before));
    EXPECT_EQ(last.Header("Authorization"), "Bearer " + std::string(kToken));
    EXPECT_EQ(last.Header("Content-Type"), "application/json");
  }
  // A was enabled by command 1 and B disabled by command 2; the rejected repeat of 2 did not
  // re-enable B.
  EXPECT_EQ(*worker_.Gameplay.Code(ctx_, "A"), true);
  EXPECT_EQ(*worker_.Gameplay.Code(ctx_, "B"), false);
}

// A page whose code no store can hold (a relay that took it before it
// refused such codes) is refused whole on both stores and reported, at most
// once a minute, instead of failing silently on every cycle.
TEST_P(WorkerTest, AnUnstorableCodeIsReportedOnceAMinuteAndNothingOfItsPageApplied) {
  log::CaptureSink sink;
  const log::Logger logger(sink, clock_);
  // The reporter logs through the capture sink on the fake clock, so report times follow clock_.
  worker_.Reporter = std::make_shared<PullReporter>(logger);
  relay_.ScriptCodes(200, R"([{"id":1,"cdkey":"A","enabled":true},)"
                          R"({"id":2,"cdkey":"B\u0000C","enabled":true}])");
  const std::string line =
      R"(WARN gift-code pull failed game=game-a cursor=0 cause="command 2: cdkey not storable")";
  auto reports = [&] {
    int n = 0;
    // Matched by suffix, so whatever a line carries before the level does not matter.
    for (const std::string& l : sink.Lines()) n += l.ends_with(line) ? 1 : 0;
    return n;
  };

  struct Step {
    std::chrono::seconds advance;
    int reports;
  };
  // Advances add up to 0, 30, 59, 60, 119 and 120 s, with reports at 0, 60 and 120: a new report
  // is due 60 s after the last one, counting the boundary itself.
  const Step kSteps[] = {{0s, 1}, {30s, 1}, {29s, 1}, {1s, 2}, {59s, 2}, {1s, 3}};
  for (const Step& step : kSteps) {
    clock_.Advance(step.advance);
    EXPECT_KIND(worker_.PullCodes(ctx_), events::ErrInvalid);
    EXPECT_EQ(reports(), step.reports);
    // The sink holds nothing but these reports.
    EXPECT_EQ(sink.Lines().size(), static_cast<size_t>(step.reports)) << "no other line";
    // Neither the cursor nor any code moves, not even valid command 1.
    EXPECT_EQ(Cursor(), 0);
    EXPECT_EQ(Int("SELECT COUNT(*) FROM gift_codes"), 0);
  }
  EXPECT_EQ(relay_.requests().back().target, "/v1/relay/games/game-a/gift-codes?after=0");

  // A relay that answers again reaches the game, and a pull that works logs nothing.
  relay_.ScriptCodes(200, R"([{"id":1,"cdkey":"A","enabled":true}])");
  ASSERT_OK(worker_.PullCodes(ctx_));
  EXPECT_EQ(Cursor(), 1);
  // The pull succeeded and raised the cursor without adding a line.
  EXPECT_EQ(sink.Lines().size(), 3u);

  // A pull cut short by the stop says nothing: a service on its way out
  // would otherwise log a failure that is none.
  auto [stopped, stop] = ctx_.WithCancel();
  stop();
  // Enough time has passed that a failure would be due for a report, so the absence of one below
  // comes from the stop alone.
  clock_.Advance(kPullReportGap);
  EXPECT_FALSE(worker_.PullCodes(stopped).has_value());
  EXPECT_EQ(sink.Lines().size(), 3u);
}

TEST_P(WorkerTest, PullCodesPagesFromTheCursor) {
  relay_.AddCommand({1, "A", true});
  relay_.AddCommand({2, "B", true});
  // A later command for an already known code overrides it: A ends disabled.
  relay_.AddCommand({3, "A", false});
  ASSERT_OK(worker_.PullCodes(ctx_));
  EXPECT_EQ(Cursor(), 3);
  EXPECT_EQ(*worker_.Gameplay.Code(ctx_, "A"), false);
  ASSERT_OK(worker_.PullCodes(ctx_));
  // The second pull asks after the applied cursor, finds nothing new and leaves the cursor at 3.
  EXPECT_EQ(relay_.requests().back().target, "/v1/relay/games/game-a/gift-codes?after=3");
  EXPECT_EQ(Cursor(), 3);
}

TEST_P(WorkerTest, RunWithoutRelayReturnsAtOnce) {
  PutNew("ev-1");
  Worker idle = WorkerFor("");
  auto done = std::async(std::launch::async, [&] { idle.Run(ctx_); });
  // The 10 s bound turns a Run that never returns into a test failure instead of a hang.
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(Get("ev-1").State, "pending");
  EXPECT_EQ(Get("ev-1").Attempts, 0);
  EXPECT_TRUE(relay_.requests().empty());
}

TEST_P(WorkerTest, RunsTheFirstCycleAtOnceWithTenDeliveries) {
  relay_.AddCommand({1, "A", true});
  for (int i = 1; i <= 12; ++i) {
    // Zero-padded ids, ev-01 to ev-12, so their text order matches their creation order.
    PutNew("ev-" + std::string(i < 10 ? "0" : "") + std::to_string(i));
  }
  auto [ctx, stop] = ctx_.WithCancel();
  // A period far longer than the test: only the first cycle can run.
  thread::Thread runner([&, ctx = ctx] { worker_.RunEvery(ctx, std::chrono::hours(1)); });
  // Stopped before any assertion: a failed wait must not leave the loop
  // running for its hour. The bound is generous for a loaded server.
  const bool answered = relay_.WaitForRequests(11, std::chrono::seconds(60));
  stop();
  runner.join();
  ASSERT_TRUE(answered);

  std::vector<RecordedRequest> reqs = relay_.requests();
  // One pull and ten posts: the first cycle delivers at most ten events, and the hour-long period
  // keeps a second cycle from starting.
  ASSERT_EQ(reqs.size(), 11u);
  EXPECT_EQ(reqs[0].path, "/v1/relay/games/game-a/gift-codes");
  EXPECT_EQ(Cursor(), 1);
  // Deliveries run one after the other: each finished before the next post.
  for (int i = 1; i <= 9; ++i) EXPECT_EQ(Get("ev-0" + std::to_string(i)).State, "accepted");
  // ev-11 and ev-12 were not leased at all, so no attempt is counted.
  EXPECT_EQ(Get("ev-11").State, "pending");
  EXPECT_EQ(Get("ev-11").Attempts, 0);
  EXPECT_EQ(Get("ev-12").State, "pending");
}

TEST_P(WorkerTest, RunKeepsCyclingUntilDelivered) {
  PutNew("ev-1");
  auto [ctx, stop] = ctx_.WithCancel();
  // A 20 ms period, so cycles follow each other quickly and each new request gives
  // AwaitWhileRunning another look.
  thread::Thread runner([&, ctx = ctx] { worker_.RunEvery(ctx, std::chrono::milliseconds(20)); });
  const std::string pulls = "/v1/relay/games/game-a/gift-codes";
  const std::string posts = "/v1/relay/games/game-a/events";
  AwaitWhileRunning([&] { return Get("ev-1").State == "accepted"; });
  // Scripted only after the first post, so only the later post sees the delivered record.
  relay_.ScriptEvent("ev-1", FakeRelay::Delivered(R"({"total":1})"));
  // A cycle delivers up to ten due events, so a clock moved while the first
  // cycle is still leasing would let that same cycle post again. A later
  // pull shows the first cycle has ended.
  const size_t seen = RequestsTo(pulls).size();
  AwaitWhileRunning([&] { return RequestsTo(pulls).size() > seen; });
  // Five seconds makes the accepted event due again.
  clock_.Advance(std::chrono::seconds(5));
  AwaitWhileRunning([&] { return Get("ev-1").State == "delivered"; });
  stop();
  runner.join();

  ASSERT_EQ(RequestsTo(posts).size(), 2u);
  // The second post belongs to a later cycle: a pull lies between the two.
  const std::vector<RecordedRequest> reqs = relay_.requests();
  auto is_post = [&](const RecordedRequest& r) { return r.path == posts; };
  auto first = std::find_if(reqs.begin(), reqs.end(), is_post);
  // Searches past the first post only.
  auto second = std::find_if(first + 1, reqs.end(), is_post);
  EXPECT_TRUE(
      std::any_of(first, second, [&](const RecordedRequest& r) { return r.path == pulls; }));
}

TEST_P(WorkerTest, StopCancelsTheRequestInFlightAndKeepsTheLease) {
  PutNew("ev-1");
  // The relay holds this answer and never sends it.
  relay_.ScriptEvent("ev-1", FakeRelay::Hold(FakeRelay::Record("pending")));
  auto [ctx, stop] = ctx_.WithCancel();
  std::promise<void> returned;
  std::future<void> stopped = returned.get_future();
  thread::Thread runner([&, ctx = ctx] {
    worker_.RunEvery(ctx, std::chrono::hours(1));
    returned.set_value();
  });
  // Two requests: the first cycle's pull, then the post of ev-1.
  const bool posted = relay_.WaitForRequests(2, std::chrono::seconds(60));
  stop();
  ASSERT_TRUE(posted);
  EXPECT_EQ(relay_.requests()[1].path, "/v1/relay/games/game-a/events");
  // The held answer is never released: only the cancellation can end the call.
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  runner.join();

  events::Record rec = Get("ev-1");
  // The lease survives the stop: the event stays sending, with its attempt counted and no error
  // recorded.
  EXPECT_EQ(rec.State, "sending");
  EXPECT_EQ(rec.Attempts, 1);
  EXPECT_EQ(rec.LastError, "");
  // Leased at kT0 with a clock that never moved, so lease_until is 60000 ms past kT0 * 1000.
  EXPECT_EQ(Int("SELECT lease_until FROM events WHERE event_id='ev-1'"), kT0 * 1000 + 60000);
}

TEST(EscapeSegmentTest, KeepsColonsAndEscapesSeparators) {
  EXPECT_EQ(EscapeSegment("claim:0a:confirmed"), "claim:0a:confirmed");
  // Space, slash, question mark, hash and the percent sign itself are each percent-encoded, while
  // letters stay as they are.
  EXPECT_EQ(EscapeSegment("a b/c?d#e%f"), "a%20b%2Fc%3Fd%23e%25f");
  // Underscore and hyphen are kept unescaped.
  EXPECT_EQ(EscapeSegment("game_a-1"), "game_a-1");
}

// BackendName gives each instance its backend's name as the test-name suffix.
INSTANTIATE_TEST_SUITE_P(Backends, WorkerTest, storage::testing::kBothBackends,
                         storage::testing::BackendName);

}  // namespace
}  // namespace tavrin::sync
