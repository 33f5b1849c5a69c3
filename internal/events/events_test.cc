/*
 * Tests the events store end to end: the two JSON forms of an event (the field-ordered text and
 * the canonical text with its SHA-256 digest), the validation rules, idempotent Put, the claim,
 * finish and retry lifecycle with leases and back-off, paged export and all-or-nothing import of
 * bundles, and the kept per-state counts under concurrent and killed writers. EventsTest is
 * parameterized over both storage backends, and each test opens fresh stores through OpenDB. A
 * FakeClock shared by Put, Claim and Finish lets tests cross due times and lease ends to the exact
 * millisecond. Read and Count query the events table directly, so tests can see columns the API
 * does not return.
 */
#include "internal/events/events.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "internal/events/load_test_support.h"
#include "internal/platform/crypto/crypto.h"
#include "internal/platform/testing/status_assertions.h"
#include "internal/platform/thread/thread.h"
#include "internal/storage/sqlite_store.h"
#include "internal/storage/test_support.h"

namespace tavrin::events {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json::Value;

constexpr int64_t kT0 = 1714521600;  // 2024-05-01T00:00:00Z
// The store keeps created_at, next_at and lease_until in Unix milliseconds, so tests compare
// stored columns against this value or against NowMillis().
constexpr int64_t kT0Millis = kT0 * 1000;

// Each call starts a fresh 30 s deadline from Background, so a hung query fails its own step
// rather than the whole run.
Context Ctx() { return Context::Background().WithTimeout(30s); }

// On a parse failure this records a non-fatal failure and returns the zero Time, which Validate
// refuses as an OccurredAt or RedeemedAt.
Time At(std::string_view rfc3339) {
  auto t = Time::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return t.value_or(Time());
}

// The event whose field-ordered and canonical texts are worked out by hand
// below: number literals in several spellings, escapes, an offset kept.
Event GoldenEvent() {
  Event e;
  e.ID = "claim:abc:redeemed";
  e.GameID = "g";
  e.PlayerID = "p1";
  e.Code = "GIFT-1";
  // The offset and the 250 ms fraction are both kept, and both texts write the fraction as .25
  // without its trailing zero.
  e.OccurredAt = At("2024-05-01T08:00:00.250+08:00");
  e.RedeemedAt = At("2024-04-30T23:59:59Z");
  e.Data = {{"score", Value::NumberText("1.50")}, {"done", Value::Bool(true)},
            {"note", Value::String("<a&b>")},     {"big", Value::NumberText("1E21")},
            {"level", Value::NumberText("1e2")},  {"tiny", Value::Number(1e-7)}};
  // The spaces around " Score " survive both forms, and the non-ASCII label bytes are written
  // through unescaped.
  e.Labels = {{"score", " Score "}, {"done", "Done"},   {"note", "Note \xe2\x9c\x93"},
              {"big", "Big"},       {"level", "Level"}, {"tiny", "Tiny"}};
  return e;
}

// Top-level keys follow the event's field order (eventId, gameId, playerId, cdkey, occurredAt,
// redeemedAt, data, fieldLabels), data and label keys are sorted, and numbers keep their given
// spelling; the note label is a plain literal because a raw string cannot hold \x escapes.
const char kGoldenFieldOrder[] =
    R"({"eventId":"claim:abc:redeemed","gameId":"g","playerId":"p1","cdkey":"GIFT-1",)"
    R"("occurredAt":"2024-05-01T08:00:00.25+08:00","redeemedAt":"2024-04-30T23:59:59Z",)"
    R"("data":{"big":1E21,"done":true,"level":1e2,"note":"\u003ca\u0026b\u003e","score":1.50,)"
    R"("tiny":1e-7},"fieldLabels":{"big":"Big","done":"Done","level":"Level",)"
    "\"note\":\"Note \xe2\x9c\x93\""
    R"(,"score":" Score ","tiny":"Tiny"}})";

// Keys are sorted at every level, so cdkey comes first at the top, and numbers are rewritten in
// one spelling, but the time strings keep their offsets; the digest is taken over exactly these
// bytes.
const char kGoldenCanonical[] =
    R"({"cdkey":"GIFT-1","data":{"big":1e+21,"done":true,"level":100,)"
    R"("note":"\u003ca\u0026b\u003e","score":1.5,"tiny":1e-7},"eventId":"claim:abc:redeemed",)"
    R"("fieldLabels":{"big":"Big","done":"Done","level":"Level",)"
    "\"note\":\"Note \xe2\x9c\x93\""
    R"(,"score":" Score ","tiny":"Tiny"},"gameId":"g",)"
    R"("occurredAt":"2024-05-01T08:00:00.25+08:00","playerId":"p1",)"
    R"("redeemedAt":"2024-04-30T23:59:59Z"})";
// sha256sum of kGoldenCanonical.
const char kGoldenDigest[] = "56ad68914c86af4b61e17403413479e12bb68ec81d355595501c2bdc3a831a64";
// sha256sum of the same event with occurredAt written "2024-05-01T00:00:00.25Z".
const char kGoldenUTCDigest[] = "4c789d4d15377d64dd8676fc146237b29326979d0f24ce6bf944af9233ee8a0e";
// sha256sum of "[]".
const char kEmptyListDigest[] = "4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945";
// sha256sum of "null".
const char kNullListDigest[] = "74234e98afe7498fb5daf1f36ac2d78acc339464f950703b8c019892f982b90b";

// A small valid event at kT0.
Event Simple(std::string id, std::string game = "g") {
  Event e;
  e.ID = std::move(id);
  e.GameID = std::move(game);
  e.PlayerID = "p1";
  e.Code = "C1";
  e.OccurredAt = Time::FromUnixSeconds(kT0);
  // One data entry with its matching label is enough to pass Validate when RedeemedAt is unset,
  // since an event needs either RedeemedAt or data and every data name needs a label.
  e.Data = {{"lv", Value::Number(3)}};
  e.Labels = {{"lv", "Level"}};
  return e;
}

// The digest of a list as a bundle carries it, from the field-ordered texts.
std::string ListDigest(const std::vector<Event>& events) {
  // The items are joined with bare commas inside brackets, and each item is the field-ordered
  // text, not the canonical one; an empty vector hashes "[]", the same text kEmptyListDigest is
  // taken from.
  std::string text = "[";
  for (size_t i = 0; i < events.size(); ++i) {
    if (i > 0) text += ",";
    text += EventJSON(events[i]).value();
  }
  return crypto::Sha256Hex(text + "]");
}

// Raw column values of one events row; next_at and lease_until are Unix milliseconds, lease_until
// is 0 while no lease is held, and result and last_error are empty when unset.
struct Row {
  std::string state;
  int64_t attempts = 0;
  int64_t next_at = 0;
  int64_t lease_until = 0;
  std::string result;
  std::string last_error;
};

class EventsTest : public ::testing::TestWithParam<storage::testing::Backend> {
 protected:
  // OpenDB returns null when the backend's store cannot be opened, so the skip check runs first
  // and an unavailable backend is skipped instead of failed.
  void SetUp() override {
    db_ = OpenDB();
    if (IsSkipped()) return;
    ASSERT_NE(db_, nullptr);
  }

  // Another fresh store of the test's backend.
  std::shared_ptr<sql::DB> OpenDB() {
    std::unique_ptr<storage::testing::FreshStore> store;
    // The macro runs inside a void lambda, so any early return it makes leaves only the lambda; a
    // null store then makes OpenDB return null.
    [&] { TAVRIN_OPEN_FRESH_STORE(store, GetParam(), "g"); }();
    if (!store) return nullptr;
    // stores_ owns each FreshStore for the whole test, which keeps every handle from OpenDB usable
    // until teardown.
    stores_.push_back(std::move(store));
    return stores_.back()->db();
  }

  // Put in a transaction of its own, committed when Put succeeds.
  Result<bool> Store(const Event& e, sql::DB* db = nullptr) {
    if (db == nullptr) db = db_.get();
    TAVRIN_ASSIGN_OR_RETURN(auto tx, db->Begin(Ctx()));
    TAVRIN_ASSIGN_OR_RETURN(bool inserted, Put(Ctx(), *tx, e, clock_));
    TAVRIN_TRY(tx->Commit());
    return inserted;
  }

  // A missing row records a failure and returns a default Row whose empty state makes later checks
  // fail visibly.
  Row Read(const std::string& id, const std::string& game = "g") {
    Row r;
    auto row =
        db_->QueryRow(Ctx(),
                      "SELECT state,attempts,next_at,lease_until,result,last_error FROM events "
                      "WHERE game_id=? AND event_id=?",
                      {game, id});
    EXPECT_TRUE(row && *row) << id;
    if (row && *row) {
      EXPECT_TRUE((*row)->Scan(&r.state, &r.attempts, &r.next_at, &r.lease_until, &r.result,
                               &r.last_error));
    }
    return r;
  }

  // The where text is pasted into the SQL, so only fixed test strings go in; -1 marks a failed
  // query, so it cannot pass for an empty table.
  int64_t Count(sql::DB& db, const std::string& where = "TRUE") {
    auto row = db.QueryRow(Ctx(), "SELECT COUNT(*) FROM events WHERE " + where);
    int64_t n = -1;
    if (row && *row) {
      EXPECT_TRUE((*row)->Scan(&n));
    }
    return n;
  }

  int64_t NowMillis() const { return clock_.NowUnixMilli(); }

  // Put stamps created_at and next_at from this clock, and Claim and Finish read it for due times
  // and leases, so tests advance it instead of sleeping.
  FakeClock clock_ = FakeClock::AtUnixSeconds(kT0);
  std::vector<std::unique_ptr<storage::testing::FreshStore>> stores_;
  std::shared_ptr<sql::DB> db_;
};

// ---- JSON forms ----

TEST(EventJSONTest, GoldenTexts) {
  // Checks both texts and the digest of the same event against the forms worked out by hand above.
  Event e = GoldenEvent();
  auto text = EventJSON(e);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, kGoldenFieldOrder);

  auto canonical = CanonicalEvent(e);
  ASSERT_TRUE(canonical) << canonical.error().message();
  EXPECT_EQ(canonical->payload, kGoldenCanonical);
  EXPECT_EQ(canonical->digest, kGoldenDigest);
}

// The second text reverses every key order, spells redeemedAt in upper case (strict reading still
// accepts it), writes plain decimals and a six-digit fraction, and leaves <a&b> unescaped; both
// must give the same canonical bytes and digest.
TEST(EventJSONTest, KeyOrderAndNumberSpellingDoNotChangeTheContent) {
  // The same event as sent by two callers; the second also uses other letter
  // case in a key. Both read to the golden content.
  const char* texts[] = {
      kGoldenFieldOrder,
      R"({"fieldLabels":{"tiny":"Tiny","score":" Score ","note":"Note )"
      "\xe2\x9c\x93"
      R"(","level":"Level","done":"Done","big":"Big"},)"
      R"("data":{"tiny":0.0000001,"score":1.5,"note":"<a&b>","level":100.0,"done":true,)"
      R"("big":1000000000000000000000},"REDEEMEDAT":"2024-04-30T23:59:59Z",)"
      R"("occurredAt":"2024-05-01T08:00:00.250000+08:00","cdkey":"GIFT-1","playerId":"p1",)"
      R"("gameId":"g","eventId":"claim:abc:redeemed"})",
  };
  for (const char* text : texts) {
    auto v = json::Parse(text);
    ASSERT_TRUE(v) << text;
    Event e;
    ASSERT_TRUE(ReadEvent(*v, &e, {.disallow_unknown_fields = true})) << text;
    auto canonical = CanonicalEvent(e);
    ASSERT_TRUE(canonical);
    EXPECT_EQ(canonical->payload, kGoldenCanonical);
    EXPECT_EQ(canonical->digest, kGoldenDigest);
  }

  // Another offset for the same instant is other content.
  Event utc = GoldenEvent();
  // Time compares instants, so this equals the golden OccurredAt, yet the canonical text keeps the
  // written offset and its digest changes.
  utc.OccurredAt = At("2024-05-01T00:00:00.25Z");
  ASSERT_EQ(utc.OccurredAt, GoldenEvent().OccurredAt);
  EXPECT_EQ(CanonicalEvent(utc)->digest, kGoldenUTCDigest);
}

TEST(EventJSONTest, StrictReadingRefusesUnknownKeys) {
  // Strict reading refuses the unknown "extra" key while lenient reading fills the known ones; an
  // impossible calendar day fails even when reading leniently.
  auto v = json::Parse(R"({"eventId":"e1","extra":1})");
  ASSERT_TRUE(v);
  Event e;
  EXPECT_FALSE(ReadEvent(*v, &e, {.disallow_unknown_fields = true}));
  EXPECT_TRUE(ReadEvent(*v, &e));
  EXPECT_EQ(e.ID, "e1");
  auto bad_time = json::Parse(R"({"occurredAt":"2024-02-30T00:00:00Z"})");
  ASSERT_TRUE(bad_time);
  EXPECT_FALSE(ReadEvent(*bad_time, &e));
}

TEST(EventJSONTest, RecordKeepsItsResultRaw) {
  Record r;
  r.Event = Simple("e1");
  r.State = "delivered";
  r.Attempts = 0;
  // Result is JSON text, embedded as a JSON value rather than as a string, and rewritten compactly
  // with the same escaping used for event text.
  r.Result = R"({"receipt": "r<1>", "ok": true})";
  auto text = RecordJSON(r);
  ASSERT_TRUE(text) << text.error().message();
  const std::string want =
      R"({"event":{"eventId":"e1","gameId":"g","playerId":"p1","cdkey":"C1",)"
      R"("occurredAt":"2024-05-01T00:00:00Z","data":{"lv":3},"fieldLabels":{"lv":"Level"}},)"
      R"("state":"delivered","attempts":0,"result":{"receipt":"r\u003c1\u003e","ok":true}})";
  EXPECT_EQ(*text, want);

  auto v = json::Parse(*text);
  ASSERT_TRUE(v);
  Record back;
  // The fourth argument is the full source text; the Result read back is the compact form, with
  // spaces dropped and escapes kept.
  ASSERT_TRUE(ReadRecord(*v, &back, {}, *text));
  EXPECT_EQ(back.Result, R"({"receipt":"r\u003c1\u003e","ok":true})");
  EXPECT_EQ(back.State, "delivered");
  EXPECT_EQ(back.Event.ID, "e1");
  EXPECT_EQ(back.LastError, "");

  // With Result empty the key is left out, and lastError follows attempts at the end of the
  // object.
  r.Result.clear();
  r.State = "failed";
  r.LastError = "REJECTED";
  r.Attempts = 3;
  EXPECT_TRUE(RecordJSON(r)->ends_with(R"("state":"failed","attempts":3,"lastError":"REJECTED"})"));
}

TEST(EventJSONTest, BundleEventsAbsentNullAndEmptyDiffer) {
  struct Case {
    const char* text;
    bool present;
  };
  // A missing "events" key and an explicit null both read as no list and write back as null; only
  // [] stays present and writes as []; hasMore is written as false although no input gives it.
  for (const Case& c : {Case{R"({"version":1,"sha256":"x"})", false},
                        Case{R"({"version":1,"events":null,"sha256":"x"})", false},
                        Case{R"({"version":1,"events":[],"sha256":"x"})", true}}) {
    SCOPED_TRACE(c.text);
    auto v = json::Parse(c.text);
    ASSERT_TRUE(v);
    Bundle b;
    ASSERT_TRUE(ReadBundle(*v, &b));
    EXPECT_EQ(b.Events.has_value(), c.present);
    EXPECT_EQ(*BundleJSON(b), c.present
                                  ? R"({"version":1,"events":[],"sha256":"x","hasMore":false})"
                                  : R"({"version":1,"events":null,"sha256":"x","hasMore":false})");
  }
}

// ---- Validate ----

TEST(ValidateTest, Rules) {
  FakeClock clock = FakeClock::AtUnixSeconds(kT0);
  // Validate sees this instant through the clock; the cases build future times from it to probe
  // the 300 s allowance.
  const Time now = Time::FromUnixSeconds(kT0);
  // Builds n data entries named prefix plus index, each with the label "L", for the count limits.
  auto many = [](size_t n, std::string_view prefix) {
    std::map<std::string, Value> data;
    std::map<std::string, std::string> labels;
    for (size_t i = 0; i < n; ++i) {
      std::string name = std::string(prefix) + std::to_string(i);
      data[name] = Value::Bool(true);
      labels[name] = "L";
    }
    return std::make_pair(data, labels);
  };
  struct Case {
    const char* name;
    std::function<void(Event&)> change;
    bool valid;
  };
  // Limits shown by the boundary pairs: ids of 1 to 128 bytes from letters, digits, colon,
  // underscore and dash; game ids up to 64 bytes; player and code up to 128 bytes of any kind;
  // times no more than 300 s ahead, where 300 s passes and 300 s plus 1 ns fails.
  const Case cases[] = {
      {"the base event", [](Event&) {}, true},
      {"id of 128 bytes", [](Event& e) { e.ID = std::string(128, 'a'); }, true},
      {"id of every allowed kind", [](Event& e) { e.ID = "aZ09:_-"; }, true},
      {"id of 129 bytes", [](Event& e) { e.ID = std::string(129, 'a'); }, false},
      {"empty id", [](Event& e) { e.ID = ""; }, false},
      {"id with a space", [](Event& e) { e.ID = "a b"; }, false},
      {"id with a final line feed", [](Event& e) { e.ID = "ab\n"; }, false},
      {"id with a non-ASCII letter", [](Event& e) { e.ID = "caf\xc3\xa9"; }, false},
      {"game id of 64 bytes", [](Event& e) { e.GameID = std::string(64, 'g'); }, true},
      {"game id of 65 bytes", [](Event& e) { e.GameID = std::string(65, 'g'); }, false},
      {"empty game id", [](Event& e) { e.GameID = ""; }, false},
      {"player of 128 bytes, any bytes", [](Event& e) { e.PlayerID = std::string(128, '#'); },
       true},
      {"player of 129 bytes", [](Event& e) { e.PlayerID = std::string(129, 'p'); }, false},
      {"empty player", [](Event& e) { e.PlayerID = ""; }, false},
      {"code of 128 bytes", [](Event& e) { e.Code = std::string(128, 'c'); }, true},
      {"code of 129 bytes", [](Event& e) { e.Code = std::string(129, 'c'); }, false},
      {"empty code", [](Event& e) { e.Code = ""; }, false},
      {"occurred at the zero time", [](Event& e) { e.OccurredAt = Time(); }, false},
      {"occurred 299 s ahead", [&](Event& e) { e.OccurredAt = now.Add(299s); }, true},
      {"occurred exactly 300 s ahead", [&](Event& e) { e.OccurredAt = now.Add(300s); }, true},
      {"occurred 300 s and 1 ns ahead", [&](Event& e) { e.OccurredAt = now.Add(300s + 1ns); },
       false},
      {"occurred 301 s ahead", [&](Event& e) { e.OccurredAt = now.Add(301s); }, false},
      {"occurred long ago in another offset",
       [](Event& e) { e.OccurredAt = At("2001-02-03T04:05:06-07:00"); }, true},
      {"neither redeemedAt nor data",
       [](Event& e) {
         e.Data.clear();
         e.Labels.clear();
       },
       false},
      {"redeemedAt without data",
       [&](Event& e) {
         e.Data.clear();
         e.Labels.clear();
         e.RedeemedAt = now;
       },
       true},
      {"redeemedAt at the zero time", [](Event& e) { e.RedeemedAt = Time(); }, false},
      {"redeemedAt exactly 300 s ahead", [&](Event& e) { e.RedeemedAt = now.Add(300s); }, true},
      {"redeemedAt 301 s ahead", [&](Event& e) { e.RedeemedAt = now.Add(301s); }, false},
      {"64 data entries", [&](Event& e) { std::tie(e.Data, e.Labels) = many(64, "d"); }, true},
      {"65 data entries", [&](Event& e) { std::tie(e.Data, e.Labels) = many(65, "d"); }, false},
      {"64 labels",
       [&](Event& e) {
         // 63 x-names plus lv make 64 labels against a single data entry, so the label limit
         // counts labels whose names have no data.
         e.Labels = many(63, "x").second;
         e.Labels["lv"] = "Level";
       },
       true},
      {"65 labels",
       [&](Event& e) {
         e.Labels = many(64, "x").second;
         e.Labels["lv"] = "Level";
       },
       false},
      {"name of 64 characters",
       [](Event& e) {
         // A leading underscore is allowed, and with 63 more characters the name reaches the
         // 64-character limit.
         std::string n = "_" + std::string(63, 'Z');
         e.Data = {{n, Value::Bool(false)}};
         e.Labels = {{n, "L"}};
       },
       true},
      {"name of 65 characters",
       [](Event& e) {
         std::string n(65, 'a');
         e.Data = {{n, Value::Bool(false)}};
         e.Labels = {{n, "L"}};
       },
       false},
      {"name beginning with a digit",
       [](Event& e) {
         e.Data = {{"1a", Value::Bool(false)}};
         e.Labels = {{"1a", "L"}};
       },
       false},
      {"name with a dash",
       [](Event& e) {
         e.Data = {{"a-b", Value::Bool(false)}};
         e.Labels = {{"a-b", "L"}};
       },
       false},
      {"empty name",
       [](Event& e) {
         e.Data = {{"", Value::Bool(false)}};
         e.Labels = {{"", "L"}};
       },
       false},
      {"no label for a name", [](Event& e) { e.Labels.clear(); }, false},
      {"empty label", [](Event& e) { e.Labels["lv"] = ""; }, false},
      {"label of spaces", [](Event& e) { e.Labels["lv"] = " \t\n "; }, false},
      {"label of Unicode white space",
       [](Event& e) { e.Labels["lv"] = "\xe3\x80\x80\xc2\xa0\xc2\x85\xe2\x80\xa8"; }, false},
      {"label with white space around text", [](Event& e) { e.Labels["lv"] = "\xc2\xa0Lv "; },
       true},
      {"label of 100 bytes", [](Event& e) { e.Labels["lv"] = std::string(100, 'L'); }, true},
      {"label of 101 bytes", [](Event& e) { e.Labels["lv"] = std::string(101, 'L'); }, false},
      {"label of 101 bytes with spaces",
       [](Event& e) { e.Labels["lv"] = " " + std::string(99, 'L') + " "; }, false},
      {"empty label of a name without data", [](Event& e) { e.Labels["other"] = ""; }, true},
      {"value null", [](Event& e) { e.Data["lv"] = Value(); }, false},
      {"value list", [](Event& e) { e.Data["lv"] = Value::Array({}); }, false},
      {"value object", [](Event& e) { e.Data["lv"] = Value::Object({}); }, false},
      {"text of 512 bytes", [](Event& e) { e.Data["lv"] = Value::String(std::string(512, 't')); },
       true},
      {"text of 513 bytes", [](Event& e) { e.Data["lv"] = Value::String(std::string(513, 't')); },
       false},
      {"literal beyond a double", [](Event& e) { e.Data["lv"] = Value::NumberText("1e400"); },
       false},
      {"literal that underflows", [](Event& e) { e.Data["lv"] = Value::NumberText("1e-400"); },
       true},
      {"boolean", [](Event& e) { e.Data["lv"] = Value::Bool(false); }, true},
      {"double", [](Event& e) { e.Data["lv"] = Value::Number(-2.5); }, true},
  };
  // Every case starts from Simple, so each one breaks at most one rule, and each refusal must
  // carry ErrInvalid.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Event e = Simple("e1");
    c.change(e);
    Status st = e.Validate(clock);
    if (c.valid) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Is(ErrInvalid));
    }
  }
}

// ---- Put and Get ----

TEST_P(EventsTest, PutStoresOnceAndRefusesOtherContent) {
  Event e = GoldenEvent();
  auto first = Store(e);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(*first);

  auto row =
      db_->QueryRow(Ctx(), "SELECT payload,digest,created_at FROM events WHERE event_id=?", {e.ID});
  ASSERT_TRUE(row && *row);
  std::string payload, digest;
  int64_t created = 0;
  ASSERT_TRUE((*row)->Scan(&payload, &digest, &created));
  EXPECT_EQ(payload, kGoldenCanonical);
  EXPECT_EQ(digest, kGoldenDigest);
  // created_at comes from the fixture clock, not the wall clock.
  EXPECT_EQ(created, kT0Millis);
  Row r = Read(e.ID);
  EXPECT_EQ(r.state, "pending");
  EXPECT_EQ(r.attempts, 0);
  EXPECT_EQ(r.next_at, kT0Millis);  // due from its arrival
  EXPECT_EQ(r.lease_until, 0);
  EXPECT_EQ(r.result, "");
  EXPECT_EQ(r.last_error, "");

  // The same content, spelled differently, later: no second effect.
  clock_.Advance(10s);
  Event same = e;
  // The double 1.5 gives the same canonical text as the literal "1.50", so the digest matches and
  // Put answers false, writing no second row.
  same.Data["score"] = Value::Number(1.5);
  auto again = Store(same);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_FALSE(*again);
  EXPECT_EQ(Count(*db_), 1);

  Event changed = e;
  // "101" changes the canonical content under a stored id, which is ErrConflict rather than a
  // silent overwrite.
  changed.Data["level"] = Value::NumberText("101");
  auto conflict = Store(changed);
  ASSERT_FALSE(conflict);
  EXPECT_TRUE(conflict.error().Is(ErrConflict));

  // Another game may use the same id.
  Event other = e;
  // Uniqueness is per game and id, so the same id under game "h" is a new row.
  other.GameID = "h";
  EXPECT_TRUE(Store(other).value_or(false));

  auto rec = Get(Ctx(), *db_, "g", e.ID);
  ASSERT_TRUE(rec) << rec.error().message();
  EXPECT_EQ(rec->State, "pending");
  EXPECT_EQ(rec->Attempts, 0);
  EXPECT_EQ(rec->Result, "");
  EXPECT_EQ(rec->LastError, "");
  // Get rebuilds the event from the stored payload, which keeps the offset as written.
  EXPECT_EQ(rec->Event.OccurredAt.RFC3339(), "2024-05-01T08:00:00.25+08:00");
  EXPECT_EQ(CanonicalEvent(rec->Event)->payload, kGoldenCanonical);

  auto missing = Get(Ctx(), *db_, "g", "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrNotFound));
}

TEST_P(EventsTest, PutWritesOnlyThroughTheCallersTransaction) {
  {
    auto tx = db_->Begin(Ctx());
    ASSERT_TRUE(tx);
    // Put writes into the caller's transaction and never commits it itself.
    ASSERT_TRUE(Put(Ctx(), **tx, Simple("e1"), clock_).value_or(false));
    // Rolled back when dropped.
  }
  EXPECT_EQ(Count(*db_), 0);

  Event bad = Simple("e2");
  bad.Labels.clear();
  auto tx = db_->Begin(Ctx());
  ASSERT_TRUE(tx);
  // An event without labels fails validation before anything is written, with ErrInvalid.
  auto put = Put(Ctx(), **tx, bad, clock_);
  ASSERT_FALSE(put);
  EXPECT_TRUE(put.error().Is(ErrInvalid));
}

TEST_P(EventsTest, SizeLimitIsOnTheFieldOrderedText) {
  // 61 texts of 512 bytes, a long number literal the canonical form shortens,
  // and a padding text sized so that the field-ordered JSON is 32768 bytes.
  auto build = [](size_t pad, std::string* want) {
    // Names d00 to d09 are zero-padded so that the sorted map order matches the order in which the
    // loop builds the expected text; "n" and "pad" then sort after every d name.
    Event e = Simple("big");
    e.Data.clear();
    e.Labels.clear();
    std::string data, labels;
    for (int i = 0; i < 61; ++i) {
      std::string name = (i < 10 ? "d0" : "d") + std::to_string(i);
      e.Data[name] = Value::String(std::string(512, 'x'));
      e.Labels[name] = "L";
      data += "\"" + name + "\":\"" + std::string(512, 'x') + "\",";
      labels += "\"" + name + "\":\"L\",";
    }
    e.Data["n"] = Value::NumberText("1.50000000");
    e.Labels["n"] = "N";
    e.Data["pad"] = Value::String(std::string(pad, 'p'));
    e.Labels["pad"] = "P";
    *want = R"({"eventId":"big","gameId":"g","playerId":"p1","cdkey":"C1",)"
            R"("occurredAt":"2024-05-01T00:00:00Z","data":{)" +
            data + R"("n":1.50000000,"pad":")" + std::string(pad, 'p') + R"("},"fieldLabels":{)" +
            labels + R"("n":"N","pad":"P"}})";
    return e;
  };
  std::string want;
  build(0, &want);
  ASSERT_LT(want.size(), 32768u);
  // The pad is measured at pad 0, so the second build comes to exactly 32768 bytes; pad + 1 must
  // stay within the 512-byte text limit, so the over-limit event fails on size alone.
  const size_t pad = 32768 - want.size();
  ASSERT_LE(pad + 1, 512u);

  Event at_limit = build(pad, &want);
  ASSERT_EQ(want.size(), 32768u);
  ASSERT_EQ(EventJSON(at_limit).value(), want);
  auto ok = Store(at_limit);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_TRUE(*ok);

  Event over = build(pad + 1, &want);
  // A new id keeps the event from matching the stored "big" row, and its equal length keeps the
  // text at 32769 bytes.
  over.ID = "bif";  // same length as "big"
  ASSERT_EQ(EventJSON(over)->size(), 32769u);
  // Its canonical form would fit: the limit must not look at that one.
  ASSERT_LT(CanonicalEvent(over)->payload.size(), 32768u);
  auto refused = Store(over);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrInvalid));

  Event nan = Simple("nan");
  // No JSON text exists for NaN, and Store must report that as ErrInvalid rather than store it.
  nan.Data["lv"] = Value::Number(std::numeric_limits<double>::quiet_NaN());
  auto unwritable = Store(nan);
  ASSERT_FALSE(unwritable);
  EXPECT_TRUE(unwritable.error().Is(ErrInvalid));
}

TEST_P(EventsTest, BacklogLimit) {
  // 99999 undelivered events of every undelivered state, and some that do
  // not count: delivered ones and another game's.
  ASSERT_TRUE(db_->Exec(Ctx(),
                        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE "
                        "i<99999) INSERT INTO events(game_id,event_id,payload,digest,state,"
                        "created_at) SELECT 'g','seed-'||i,'{}','',CASE i%4 WHEN 0 THEN 'pending' "
                        "WHEN 1 THEN 'failed' WHEN 2 THEN 'sending' ELSE 'accepted' END,0 FROM n"));
  ASSERT_TRUE(db_->Exec(Ctx(),
                        "INSERT INTO events(game_id,event_id,payload,digest,state,created_at) "
                        "VALUES('g','done-1','{}','','delivered',0),('h','other-1','{}','',"
                        "'pending',0)"));
  // Written past the counts, as a store filled by hand.
  ASSERT_TRUE(storage::RecountKept(Ctx(), *db_));

  // This makes 100000 undelivered events for g, and the next new one is refused with
  // ErrBacklogFull.
  EXPECT_TRUE(Store(Simple("e-100000")).value_or(false));
  auto full = Store(Simple("e-100001"));
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().Is(ErrBacklogFull));
  // Stored already: still answered, not refused.
  auto again = Store(Simple("e-100000"));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_FALSE(*again);
  // Another game has its own backlog.
  EXPECT_TRUE(Store(Simple("e-1", "h")).value_or(false));

  // Delivering one seed event and recounting frees one slot, so the refused event now fits.
  ASSERT_TRUE(db_->Exec(Ctx(), "UPDATE events SET state='delivered' WHERE event_id='seed-1'"));
  ASSERT_TRUE(storage::RecountKept(Ctx(), *db_));
  EXPECT_TRUE(Store(Simple("e-100001")).value_or(false));
}

// ---- Claim, Finish and Retry ----

TEST_P(EventsTest, ClaimTakesTheOldestDueEventOfTheGame) {
  // With nothing due, Claim fails with ErrNotFound instead of returning an empty record.
  auto none = Claim(Ctx(), *db_, "g", clock_);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrNotFound));

  ASSERT_TRUE(Store(Simple("c")));
  // "c" is due at kT0 and "b" and "a" 1 ms later, so claims go by next_at and then by id: c, a, b;
  // "z" belongs to game h and is never taken.
  clock_.Advance(1ms);
  ASSERT_TRUE(Store(Simple("b")));
  ASSERT_TRUE(Store(Simple("a")));
  ASSERT_TRUE(Store(Simple("z", "h")));

  for (const char* want : {"c", "a", "b"}) {
    auto rec = Claim(Ctx(), *db_, "g", clock_);
    ASSERT_TRUE(rec) << rec.error().message();
    EXPECT_EQ(rec->Event.ID, want);
    EXPECT_EQ(rec->State, "sending");
    EXPECT_EQ(rec->Attempts, 1);
    // A claim sets the state to sending, adds one attempt, and leases the event for 60000 ms from
    // the claim time.
    EXPECT_EQ(Read(want).lease_until, NowMillis() + 60000);
  }
  auto rest = Claim(Ctx(), *db_, "g", clock_);
  ASSERT_FALSE(rest);
  EXPECT_TRUE(rest.error().Is(ErrNotFound));
  EXPECT_EQ(Read("z", "h").state, "pending");
}

TEST_P(EventsTest, ARetriedEventQueuesFromTheEndOfItsDelay) {
  // "old" is tried at once and backs off 2 s; "young" arrives 1 s later.
  ASSERT_TRUE(Store(Simple("old")));
  ASSERT_TRUE(Claim(Ctx(), *db_, "g", clock_));
  // The pending outcome of the first attempt sets next_at to kT0 + 2000 ms, while "young" arrives
  // due at kT0 + 1000 ms, so it sorts ahead of "old" at kT0 + 6000 ms.
  ASSERT_TRUE(Finish(Ctx(), *db_, Simple("old"), "pending", "", "HTTP_503", clock_));
  clock_.Advance(1s);
  ASSERT_TRUE(Store(Simple("young")));
  // Both due by now: "young" has waited since its arrival, "old" only since
  // its delay ended.
  clock_.Advance(5s);
  for (const char* want : {"young", "old"}) {
    auto rec = Claim(Ctx(), *db_, "g", clock_);
    ASSERT_TRUE(rec) << rec.error().message();
    EXPECT_EQ(rec->Event.ID, want);
  }
}

TEST_P(EventsTest, AnExpiredLeaseMakesTheEventDueAgain) {
  ASSERT_TRUE(Store(Simple("e1")));
  ASSERT_TRUE(Claim(Ctx(), *db_, "g", clock_));
  // At 59999 ms the lease still holds; at exactly 60000 ms the event is claimable again, and the
  // lapsed lease has used up an attempt, so attempts reaches 2.
  clock_.Advance(59999ms);
  EXPECT_FALSE(Claim(Ctx(), *db_, "g", clock_));
  clock_.Advance(1ms);
  auto again = Claim(Ctx(), *db_, "g", clock_);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->Attempts, 2);
  EXPECT_EQ(Read("e1").lease_until, NowMillis() + 60000);
}

TEST_P(EventsTest, PendingOutcomesBackOffThenFail) {
  Event e = Simple("e1");
  ASSERT_TRUE(Store(e));
  // The delay after attempt n is 2^n seconds, capped at 256 s from attempt 8 on.
  const int64_t delays[] = {2, 4, 8, 16, 32, 64, 128, 256, 256, 256, 256};
  for (int64_t i = 0; i < 11; ++i) {
    SCOPED_TRACE(i + 1);
    auto rec = Claim(Ctx(), *db_, "g", clock_);
    ASSERT_TRUE(rec) << rec.error().message();
    ASSERT_EQ(rec->Attempts, i + 1);
    ASSERT_TRUE(Finish(Ctx(), *db_, e, "pending", "", "HTTP_503", clock_));
    Row r = Read("e1");
    EXPECT_EQ(r.state, "pending");
    EXPECT_EQ(r.attempts, i + 1);
    EXPECT_EQ(r.next_at, NowMillis() + delays[i] * 1000);
    EXPECT_EQ(r.lease_until, 0);
    EXPECT_EQ(r.last_error, "HTTP_503");
    // The event must not be claimable 1 ms before its delay ends and must be claimable at the end.
    clock_.Advance(std::chrono::milliseconds(delays[i] * 1000 - 1));
    EXPECT_FALSE(Claim(Ctx(), *db_, "g", clock_));
    clock_.Advance(1ms);
  }
  auto twelfth = Claim(Ctx(), *db_, "g", clock_);
  ASSERT_TRUE(twelfth);
  EXPECT_EQ(twelfth->Attempts, 12);
  // A pending outcome on the twelfth attempt ends the event as failed with RETRY_EXHAUSTED,
  // keeping its attempt count, and it is never due again.
  ASSERT_TRUE(Finish(Ctx(), *db_, e, "pending", "", "HTTP_503", clock_));
  Row r = Read("e1");
  EXPECT_EQ(r.state, "failed");
  EXPECT_EQ(r.last_error, "RETRY_EXHAUSTED");
  EXPECT_EQ(r.attempts, 12);
  clock_.Advance(24h);
  EXPECT_FALSE(Claim(Ctx(), *db_, "g", clock_));
}

TEST_P(EventsTest, AcceptedWaitsForItsReceiptAnyNumberOfCycles) {
  Event e = Simple("e1");
  ASSERT_TRUE(Store(e));
  for (int cycle = 0; cycle < 15; ++cycle) {
    SCOPED_TRACE(cycle);
    auto rec = Claim(Ctx(), *db_, "g", clock_);
    ASSERT_TRUE(rec) << rec.error().message();
    EXPECT_EQ(rec->Attempts, 1);
    // Accepted resets attempts to 0 and rechecks after 5000 ms, so 15 cycles never exhaust the
    // attempts; each claim shows attempts 1.
    ASSERT_TRUE(Finish(Ctx(), *db_, e, "accepted", "", "", clock_));
    Row r = Read("e1");
    EXPECT_EQ(r.state, "accepted");
    EXPECT_EQ(r.attempts, 0);
    EXPECT_EQ(r.next_at, NowMillis() + 5000);
    clock_.Advance(4999ms);
    EXPECT_FALSE(Claim(Ctx(), *db_, "g", clock_));
    clock_.Advance(1ms);
  }
}

TEST_P(EventsTest, FailedEventsComeBackOnlyByRetry) {
  Event e = Simple("e1");
  ASSERT_TRUE(Store(e));
  ASSERT_TRUE(Claim(Ctx(), *db_, "g", clock_));
  ASSERT_TRUE(Finish(Ctx(), *db_, e, "failed", R"({"why":"refused"})", "REJECTED", clock_));
  Row r = Read("e1");
  EXPECT_EQ(r.state, "failed");
  EXPECT_EQ(r.last_error, "REJECTED");
  clock_.Advance(24h);
  EXPECT_FALSE(Claim(Ctx(), *db_, "g", clock_));

  // Retry puts the event back as pending with next_at 0, due at once, and clears last_error but
  // keeps the earlier result.
  ASSERT_TRUE(Retry(Ctx(), *db_, "g", "e1"));
  r = Read("e1");
  EXPECT_EQ(r.state, "pending");
  EXPECT_EQ(r.attempts, 0);
  EXPECT_EQ(r.next_at, 0);
  EXPECT_EQ(r.lease_until, 0);
  EXPECT_EQ(r.last_error, "");
  EXPECT_EQ(r.result, R"({"why":"refused"})");
  auto rec = Claim(Ctx(), *db_, "g", clock_);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Attempts, 1);
}

TEST_P(EventsTest, DeliveredIsFinal) {
  Event e = Simple("e1");
  ASSERT_TRUE(Store(e));
  ASSERT_TRUE(Claim(Ctx(), *db_, "g", clock_));
  ASSERT_TRUE(Finish(Ctx(), *db_, e, "delivered", R"({"receipt":"R1"})", "", clock_));
  auto rec = Get(Ctx(), *db_, "g", "e1");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->State, "delivered");
  EXPECT_EQ(rec->Result, R"({"receipt":"R1"})");
  Row delivered = Read("e1");

  // A worker whose lease had passed reports late: nothing changes, no error.
  for (const char* state : {"pending", "failed", "accepted", "delivered"}) {
    SCOPED_TRACE(state);
    // Each late Finish comes 90 s on, past the 60 s lease; against a delivered row it succeeds and
    // leaves state, result, last_error and next_at as they were.
    clock_.Advance(90s);
    Status st = Finish(Ctx(), *db_, e, state, R"({"receipt":"R2"})", "HTTP_503", clock_);
    ASSERT_TRUE(st) << st.error().message();
    Row r = Read("e1");
    EXPECT_EQ(r.state, "delivered");
    EXPECT_EQ(r.result, R"({"receipt":"R1"})");
    EXPECT_EQ(r.last_error, "");
    EXPECT_EQ(r.next_at, delivered.next_at);
  }
  clock_.Advance(24h);
  EXPECT_FALSE(Claim(Ctx(), *db_, "g", clock_));

  // Finish on an id that was never stored fails with ErrNotFound.
  auto unknown = Finish(Ctx(), *db_, Simple("nope"), "delivered", "", "", clock_);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Is(ErrNotFound));
}

TEST_P(EventsTest, RetryOfAnEventThatIsNotFailed) {
  ASSERT_TRUE(Store(Simple("pending")));
  ASSERT_TRUE(Store(Simple("sending")));
  ASSERT_TRUE(Store(Simple("delivered")));
  // Setting each row's state to its own id gives one row per state under test.
  ASSERT_TRUE(db_->Exec(Ctx(), "UPDATE events SET state=event_id"));
  for (const char* id : {"pending", "sending", "delivered", "unknown"}) {
    SCOPED_TRACE(id);
    // Only a failed event can be retried, and an unknown id also gives ErrConflict rather than
    // ErrNotFound.
    Status st = Retry(Ctx(), *db_, "g", id);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrConflict));
  }
  EXPECT_EQ(Read("delivered").state, "delivered");
}

// ---- Export and import ----

TEST_P(EventsTest, ExportGoldenPage) {
  Event e1 = Simple("e1");
  Event e2 = Simple("e2");
  e2.PlayerID = "p2";
  e2.Code = "C2";
  e2.Data.clear();
  e2.Labels.clear();
  e2.RedeemedAt = Time::FromUnixSeconds(kT0);
  // e2 is stored first, yet the page lists e1 first because export orders by event id; e2 has no
  // data, so its data and fieldLabels are left out.
  ASSERT_TRUE(Store(e2));
  ASSERT_TRUE(Store(e1));

  auto page = ExportAfter(Ctx(), *db_, "g", "");
  ASSERT_TRUE(page) << page.error().message();
  auto text = BundleJSON(*page);
  ASSERT_TRUE(text);
  // The digest is sha256sum of the "events" list exactly as it stands here.
  EXPECT_EQ(*text,
            R"({"version":1,"events":[{"eventId":"e1","gameId":"g","playerId":"p1","cdkey":"C1",)"
            R"("occurredAt":"2024-05-01T00:00:00Z","data":{"lv":3},"fieldLabels":{"lv":"Level"}},)"
            R"({"eventId":"e2","gameId":"g","playerId":"p2","cdkey":"C2",)"
            R"("occurredAt":"2024-05-01T00:00:00Z","redeemedAt":"2024-05-01T00:00:00Z"}],)"
            R"("sha256":"12d9c04956fa39c2807163a6a2716ceb31a4ebf89da143b1710c3067e9412de2",)"
            R"("nextAfterId":"e2","hasMore":false})");

  // Paging past the last id gives an empty list with the digest of "[]" and no nextAfterId key.
  auto empty = ExportAfter(Ctx(), *db_, "g", "e2");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*BundleJSON(*empty), std::string(R"({"version":1,"events":[],"sha256":")") +
                                     kEmptyListDigest + R"(","hasMore":false})");

  // The page, as read from its text, imports into another database.
  auto v = json::Parse(*text);
  ASSERT_TRUE(v);
  Bundle b;
  ASSERT_TRUE(ReadBundle(*v, &b, {.disallow_unknown_fields = true}));
  auto other = OpenDB();
  // Imported events arrive in the target as pending, whatever their state in the source.
  ASSERT_TRUE(Import(Ctx(), *other, "g", b, clock_));
  EXPECT_EQ(Count(*other), 2);
  auto rec = Get(Ctx(), *other, "g", "e2");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->State, "pending");
  EXPECT_EQ(rec->Event.PlayerID, "p2");
}

TEST_P(EventsTest, ExportPagesThroughUndeliveredEvents) {
  for (int i = 0; i < 250; ++i) {
    char id[16];
    // Zero-padded ids make the id order match the numeric one, so the pages of 100 split at e099
    // and e199.
    std::snprintf(id, sizeof id, "e%03d", i);
    ASSERT_TRUE(Store(Simple(id)));
  }
  // Not exported: delivered events and another game's.
  ASSERT_TRUE(Store(Simple("a-delivered")));
  ASSERT_TRUE(db_->Exec(Ctx(), "UPDATE events SET state='delivered' WHERE event_id='a-delivered'"));
  ASSERT_TRUE(Store(Simple("a-other", "h")));

  auto target = OpenDB();
  struct Page {
    size_t size;
    std::string first, last;
    bool more;
  };
  std::string after;
  for (const Page& want : {Page{100, "e000", "e099", true}, Page{100, "e100", "e199", true},
                           Page{50, "e200", "e249", false}}) {
    auto page = ExportAfter(Ctx(), *db_, "g", after);
    ASSERT_TRUE(page) << page.error().message();
    ASSERT_TRUE(page->Events);
    ASSERT_EQ(page->Events->size(), want.size);
    EXPECT_EQ(page->Events->front().ID, want.first);
    EXPECT_EQ(page->Events->back().ID, want.last);
    EXPECT_EQ(page->NextAfterID, want.last);
    EXPECT_EQ(page->HasMore, want.more);
    EXPECT_EQ(page->Version, 1);
    EXPECT_EQ(page->SHA256, ListDigest(*page->Events));
    ASSERT_TRUE(Import(Ctx(), *target, "g", *page, clock_));
    // Importing the same page twice succeeds, and the row count stays 250.
    ASSERT_TRUE(Import(Ctx(), *target, "g", *page, clock_));  // a repeat stores nothing new
    after = page->NextAfterID;
  }
  EXPECT_EQ(Count(*target), 250);

  // The after-id has the same 128-byte limit as event ids; at 128 bytes it sorts past every id,
  // and the page is empty with an empty NextAfterID.
  auto long_after = ExportAfter(Ctx(), *db_, "g", std::string(129, 'e'));
  ASSERT_FALSE(long_after);
  EXPECT_TRUE(long_after.error().Is(ErrInvalid));
  auto max_after = ExportAfter(Ctx(), *db_, "g", std::string(128, 'e'));
  ASSERT_TRUE(max_after);
  EXPECT_TRUE(max_after->Events->empty());
  EXPECT_EQ(max_after->SHA256, kEmptyListDigest);
  EXPECT_EQ(max_after->NextAfterID, "");
  EXPECT_FALSE(max_after->HasMore);
}

TEST_P(EventsTest, ImportRefusesBadBundlesWhole) {
  ASSERT_TRUE(Store(Simple("taken")));  // the target already holds this id
  // Seals a list the way export does, with version 1 and the digest of its field-ordered texts.
  auto sealed = [](std::vector<Event> events) {
    Bundle b;
    b.Version = 1;
    b.SHA256 = ListDigest(events);
    b.Events = std::move(events);
    return b;
  };
  std::vector<Event> two = {Simple("i1"), Simple("i2")};
  std::vector<Event> many;
  for (int i = 0; i < 101; ++i) many.push_back(Simple("m" + std::to_string(i)));
  Event taken_other = Simple("taken");
  taken_other.Code = "OTHER";
  Event bad = Simple("bad id");

  struct Case {
    const char* name;
    Bundle bundle;
    const ErrorKind* kind;
    bool wrapped;  // "import event: ..."
  };
  Bundle v2 = sealed(two);
  v2.Version = 2;
  Bundle upper = sealed(two);
  // The digest is compared as lowercase hex, so the same digest in upper case is refused.
  for (char& c : upper.SHA256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Bundle null_as_empty;
  null_as_empty.Version = 1;
  null_as_empty.SHA256 = kEmptyListDigest;
  // A well-sealed list in a document that names no version.
  Bundle unversioned;
  {
    // The document has no version key, so Import sees whatever ReadBundle leaves in Version, and
    // must refuse it.
    auto v =
        json::Parse(R"({"events":[)" + EventJSON(two[0]).value() + "," + EventJSON(two[1]).value() +
                    R"(],"sha256":")" + ListDigest(two) + R"(","hasMore":false})");
    EXPECT_TRUE(v && ReadBundle(*v, &unversioned, {.disallow_unknown_fields = true}));
  }
  // Bundle-level faults fail as ErrInvalid with no prefix; faults in one event are wrapped "import
  // event: " and keep their kind, including ErrConflict for other content under the stored id.
  const Case cases[] = {
      {"version 2", v2, &ErrInvalid, false},
      {"version left out", unversioned, &ErrInvalid, false},
      {"101 events", sealed(many), &ErrInvalid, false},
      {"digest in upper case", upper, &ErrInvalid, false},
      {"digest of another list",
       [&] {
         Bundle b = sealed(two);
         b.Events->pop_back();
         return b;
       }(),
       &ErrInvalid, false},
      {"absent list with the digest of []", null_as_empty, &ErrInvalid, false},
      {"an event of another game", sealed({Simple("i1"), Simple("i2", "h")}), &ErrInvalid, false},
      {"an invalid event", sealed({Simple("i1"), bad}), &ErrInvalid, true},
      {"other content under a stored id", sealed({Simple("i1"), taken_other}), &ErrConflict, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = Import(Ctx(), *db_, "g", c.bundle, clock_);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(*c.kind)) << st.error().message();
    EXPECT_EQ(st.error().message().starts_with("import event: "), c.wrapped)
        << st.error().message();
    // The count stays at the one row stored before the cases, even when the good event i1 comes
    // before the bad one in the list.
    EXPECT_EQ(Count(*db_), 1);  // nothing of the bundle stays
  }

  // An absent list hashes as "null", and with that digest it imports nothing and succeeds.
  Bundle null_list;
  null_list.Version = 1;
  null_list.SHA256 = kNullListDigest;
  EXPECT_TRUE(Import(Ctx(), *db_, "g", null_list, clock_));
  EXPECT_EQ(Count(*db_), 1);
}

// ---- Kept counts ----

// The kept counts of game "g" and a full count of its rows, each as
// "state:n" in state order, states without events left out.
std::pair<std::vector<std::string>, std::vector<std::string>> KeptAndCounted(sql::DB& db) {
  // Runs a two-column query of state and count and formats each row as "state:n".
  auto read = [&db](std::string_view query) {
    std::vector<std::string> out;
    auto rows = db.Query(Ctx(), query);
    EXPECT_TRUE(rows) << rows.error().message();
    if (!rows) return out;
    while (rows->Next().value_or(false)) {
      std::string state;
      int64_t n = 0;
      EXPECT_TRUE(rows->row().Scan(&state, &n));
      out.push_back(state + ":" + std::to_string(n));
    }
    return out;
  };
  // States whose kept count is zero are dropped, so they line up with states that have no rows in
  // the GROUP BY.
  return {
      read("SELECT state,n FROM event_counts WHERE game_id='g' AND n!=0 ORDER BY state"),
      read("SELECT state,COUNT(*) FROM events WHERE game_id='g' GROUP BY state ORDER BY state")};
}

TEST_P(EventsTest, CountsStayExactUnderWritersOnTwoHandles) {
  // Two handles as two processes would hold them: on PostgreSQL only the
  // game's lock orders their transactions.
  ASSERT_OK_AND_ASSIGN(std::shared_ptr<sql::DB> other, stores_.front()->OpenAgain(Ctx(), "g"));
  std::vector<Status> results(4);
  {
    std::vector<thread::Thread> writers;
    for (int i = 0; i < 4; ++i) {
      // Writers alternate between the two handles, so both handles write to game g at the same
      // time.
      sql::DB& db = i % 2 == 0 ? *db_ : *other;
      writers.emplace_back([&results, &db, i] {
        // Each statement outside a transaction costs PostgreSQL a connection.
        const Context ctx = Context::Background().WithTimeout(240s);
        // Each of the four writers stores 20 events, 80 in all, as the total below checks.
        results[i] = testing::WriteLoad(ctx, db, "g", "w" + std::to_string(i), 20);
      });
    }
  }
  // Results are read only after the block holding the writer threads has ended.
  for (const Status& st : results) ASSERT_TRUE(st) << st.error().message();
  auto [kept, counted] = KeptAndCounted(*db_);
  EXPECT_EQ(kept, counted);
  // Fewer than four states would leave too few state changes to test the counts.
  EXPECT_GE(counted.size(), 4u) << "the load reached too few states";
  ASSERT_OK_AND_ASSIGN(auto by_state, CountByState(Ctx(), *other, "g"));
  int64_t total = 0;
  for (const auto& [state, n] : by_state) total += n;
  EXPECT_EQ(total, 80);
}

// Posix spawn of events_load_child on `path`; killed with SIGKILL.
class LoadChild {
 public:
  // The child takes the store path as its only argument and inherits this process's environment.
  explicit LoadChild(const std::string& path) {
    std::string binary = TAVRIN_EVENTS_LOAD_CHILD;
    char* argv[] = {binary.data(), const_cast<char*>(path.c_str()), nullptr};
    EXPECT_EQ(::posix_spawn(&pid_, binary.c_str(), nullptr, nullptr, argv, environ), 0);
  }
  ~LoadChild() { Kill(); }
  // Answers whether the child was still running when killed.
  bool Kill() {
    if (pid_ <= 0) return false;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(std::exchange(pid_, 0), &status, 0);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

 private:
  pid_t pid_ = 0;
};

TEST(EventCountsTest, AWriterKilledUnderLoadLeavesCountsEqualToTheRows) {
  std::string dir = ::testing::TempDir() + "/kill-XXXXXX";
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  const std::string path = dir + "/game.db";
  ASSERT_OK_AND_ASSIGN(std::shared_ptr<sql::DB> db, storage::Open(Ctx(), path, "g"));
  // Both rounds use the same database, so the second child starts with the first one's rows and
  // must push the count to 900.
  for (int64_t target : {300, 900}) {
    SCOPED_TRACE(target);
    LoadChild child(path);
    // Killed at no chosen moment: wherever its four writers happen to be.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    int64_t n = 0;
    // Polls the row count until it reaches the target or 60 s pass, then kills the child in the
    // middle of its writes.
    while (n < target && std::chrono::steady_clock::now() < deadline) {
      auto row = db->QueryRow(Ctx(), "SELECT COUNT(*) FROM events");
      if (row && *row) {
        ASSERT_TRUE((*row)->Scan(&n));
      }
    }
    ASSERT_GE(n, target) << "the writers made too little progress";
    ASSERT_TRUE(child.Kill()) << "the writers ended on their own";
    // After the kill, the kept counts must still equal a full count of the rows.
    auto [kept, counted] = KeptAndCounted(*db);
    EXPECT_EQ(kept, counted);
    EXPECT_GE(counted.size(), 4u) << "the load reached too few states";
  }
  db->Close();
  std::filesystem::remove_all(dir);
}

// Runs every EventsTest case once per backend, named by BackendName.
INSTANTIATE_TEST_SUITE_P(Backends, EventsTest, storage::testing::kBothBackends,
                         storage::testing::BackendName);

}  // namespace
}  // namespace tavrin::events
