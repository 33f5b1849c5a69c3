/*
 * Tests of the shared route helpers: the strict body reader, the answer writer, the business-error
 * table, result, limitParam and the game guard. Most tests build a Request in memory and call
 * readSizedJSON, readJSON, write, businessError or limitParam directly, then check the status,
 * body, headers and close flag on the Response. The guard tests go through a Router: one registers
 * a counting probe with handleGame and serves requests to it, and the last builds every route and
 * calls the admit of each one under kGamePrefix without serving it. Table tests run each row under
 * SCOPED_TRACE, so a failing row names itself.
 */
#include "internal/httpapi/frame.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "internal/events/events.h"
#include "internal/httpapi/frame_test_support.h"
#include "internal/httpapi/routes_test_support.h"
#include "internal/platform/http/router.h"

namespace tavrin::httpapi {
namespace {

using testing::AnswerCode;
using testing::AnswerJSON;
using testing::GameRequest;
using testing::kToken;

// ---- readSizedJSON ----

// A target with a nested record, read strictly.
struct Target {
  std::string name;
  int64_t inner = 0;
};

// Both levels decode with kStrict, so an unknown key fails at the top and inside "inner". As
// ValuesReachTheTarget shows, a key in other letter case ("NAME") still reaches the name field.
Status ReadTarget(const json::Value& v, Target* t) {
  // The "inner" lambda captures this array by reference; it lives until the final DecodeObject
  // returns, because both are locals of this function.
  const json::Field inner_fields[] = {
      {"x", [t](const json::Value& x) { return json::ReadInt64(x, &t->inner); }}};
  const json::Field fields[] = {
      {"name", [t](const json::Value& x) { return json::ReadString(x, &t->name); }},
      {"inner", [&inner_fields](
                    const json::Value& x) { return json::DecodeObject(x, inner_fields, kStrict); }},
  };
  return json::DecodeObject(v, fields, kStrict);
}

// Counts reads, so a test sees whether the body was touched.
class CountingBody : public http::BodySource {
 public:
  // The counter belongs to the test and must outlive this body source.
  explicit CountingBody(int* reads) : reads_(reads) {}
  // The size limit is ignored and the result is always "{}"; only the count matters, because a
  // refused media type must leave it at zero.
  Result<std::string> Read(size_t) override {
    ++*reads_;
    return std::string("{}");
  }

 private:
  int* reads_;
};

// {"name":"aaa…"} of exactly `size` bytes.
std::string NameBody(size_t size) {
  const std::string head = R"({"name":")";
  const std::string tail = R"("})";
  return head + std::string(size - head.size() - tail.size(), 'a') + tail;
}

// A content_type of nullopt adds no header at all, which differs from "", where the header is
// added but empty.
struct ReadCase {
  std::string label;
  std::optional<std::string> content_type;
  std::string body;
  int64_t cap;
  int status;  // 0: read
};

TEST(ReadSizedJSON, Table) {
  // At 5000 bytes, this white space alone passes the 4096 cap.
  const std::string pad(5000, ' ');
  // Where the cap and a fault meet, the table pins the order. A syntax error seen before the cap
  // gives 400, yet an unknown key still open at the cap gives 413. With a cap of 17, "number cut
  // at the cap" stops at {"inner":{"x":123, so it gets 413 and is not read as 123. With a cap of
  // 0, an empty body fits and is refused as empty (400). When white space runs past the cap, a
  // valid value gets 413, but a complete value with an unknown key gets 400.
  const std::vector<ReadCase> cases = {
      {"plain", "application/json", R"({"name":"a","inner":{"x":1}})", 4096, 0},
      {"charset", "application/json; charset=utf-8", R"({"name":"a"})", 4096, 0},
      {"capitals", "APPLICATION/JSON", R"({"name":"a"})", 4096, 0},
      {"quoted parameter", "application/json; charset=\"utf-8\"", "{}", 4096, 0},
      {"bare trailing semicolon", "application/json;", "{}", 4096, 0},
      {"parameter then semicolon", "application/json; charset=utf-8;", "{}", 4096, 0},
      {"spaces around", "  application/json  ", "{}", 4096, 0},
      {"white space around value", "application/json", " \n{}\t ", 4096, 0},
      {"text/plain", "text/plain", "{}", 4096, 415},
      {"no header", std::nullopt, "{}", 4096, 415},
      {"empty header", "", "{}", 4096, 415},
      {"other json-ish type", "application/json-patch+json", "{}", 4096, 415},
      {"type without subtype", "application", "{}", 4096, 415},
      {"parameter without =", "application/json; charset", "{}", 4096, 415},
      {"parameter without value", "application/json; charset=", "{}", 4096, 415},
      {"repeated parameter", "application/json; a=1; A=2", "{}", 4096, 415},
      {"two semicolons", "application/json;;", "{}", 4096, 415},
      {"space before slash", "application /json", "{}", 4096, 415},
      {"exactly the cap", "application/json", NameBody(4096), 4096, 0},
      {"one byte over the cap", "application/json", NameBody(4097), 4096, 413},
      {"fault before the cap wins", "application/json", "{\"name\":x" + NameBody(4097), 4096, 400},
      {"unknown key still running at the cap", "application/json",
       R"({"zz":1,"name":")" + std::string(5000, 'a') + "\"}", 4096, 413},
      {"white space running past the cap", "application/json", "{}" + pad, 4096, 413},
      {"leading white space past the cap", "application/json", pad + "{}", 4096, 413},
      {"unknown key before trailing space past the cap", "application/json", R"({"zz":1})" + pad,
       4096, 400},
      {"second value running past the cap", "application/json",
       "{} {\"name\":\"" + std::string(5000, 'a') + "\"}", 4096, 413},
      {"number cut at the cap", "application/json", R"({"inner":{"x":12345}})", 17, 413},
      {"negative cap counts as zero", "application/json", "{}", -1, 413},
      {"negative cap, empty body", "application/json", "", -1, 400},
      {"empty body", "application/json", "", 4096, 400},
      {"only white space", "application/json", "  \n", 4096, 400},
      {"syntax error", "application/json", R"({"name":})", 4096, 400},
      {"truncated", "application/json", R"({"name":"a")", 4096, 400},
      {"bad escape", "application/json", R"({"name":"\q"})", 4096, 400},
      {"unknown key", "application/json", R"({"name":"a","other":1})", 4096, 400},
      {"unknown nested key", "application/json", R"({"inner":{"x":1,"y":2}})", 4096, 400},
      {"wrong type", "application/json", R"({"name":5})", 4096, 400},
      {"not an object", "application/json", "[]", 4096, 400},
      {"second value", "application/json", "{} {}", 4096, 400},
      {"trailing garbage", "application/json", "{}x", 4096, 400},
      {"literal then letters", "application/json", R"({"name":nullx})", 4096, 400},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Each row gets a fresh Request and Response, so no header, status or close flag carries over.
    http::Request r("POST", "/x");
    if (c.content_type) r.headers.Add("Content-Type", *c.content_type);
    r.SetBody(c.body);
    http::Response w;
    Target t;
    const bool ok = readSizedJSON(
        w, r, [&t](const json::Value& v, std::string_view) { return ReadTarget(v, &t); }, c.cap);
    if (c.status == 0) {
      EXPECT_TRUE(ok) << w.body;
      continue;
    }
    ASSERT_FALSE(ok);
    EXPECT_EQ(w.status, c.status);
    // The close flag is checked both ways: only 413 may set it.
    EXPECT_EQ(w.close, c.status == 413);
    // Each status has a single fixed message, whatever fault caused it.
    const std::map<int, std::string> bodies = {
        {400, R"({"code":"INVALID_REQUEST","message":"Invalid JSON request"})"},
        {413, R"({"code":"BODY_TOO_LARGE","message":"Request body exceeds allowed size"})"},
        {415, R"({"code":"JSON_REQUIRED","message":"Use application/json"})"},
    };
    // write appends the line feed.
    EXPECT_EQ(w.body, bodies.at(c.status) + "\n");
    // A refusal is written through write, so it carries the same JSON headers as a success.
    EXPECT_EQ(w.headers.Get("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(w.headers.Get("Cache-Control"), "no-store");
  }
}

// A body whose declared length passes the cap is answered 413 unread, so a
// client cannot hold the request open by never sending it; the type check
// still comes first, and a declared length within the cap is read as usual.
TEST(ReadSizedJSON, DeclaredLengthPastTheCapIsRefusedUnread) {
  // Remaining reports the declared length, not the 12 bytes actually held, so a length of 4097 or
  // 2^62 can be declared over a short body.
  class Declared : public http::BodySource {
   public:
    Declared(std::string body, uint64_t length) : body_(std::move(body)), length_(length) {}
    Result<std::string> Read(size_t max) override {
      ++reads;
      std::string out = body_.substr(0, max);
      body_.erase(0, out.size());
      // Each Read lowers the declared length by the bytes it hands out. In "within the cap", the
      // 12 declared bytes all come in one Read and leave Remaining at zero.
      length_ -= out.size();
      return out;
    }
    std::optional<uint64_t> Remaining() const override { return length_; }
    int reads = 0;

   private:
    std::string body_;
    uint64_t length_;
  };
  // The `reads` column holds the expected number of Read calls: zero for every refusal, including
  // the 415, whose type check comes before the length check.
  const struct {
    const char* name;
    const char* content_type;
    uint64_t length;
    int status;  // 0: read
    int reads;
  } cases[] = {
      {"one past the cap", "application/json", 4097, 413, 0},
      {"far past the cap", "application/json", uint64_t{1} << 62, 413, 0},
      {"wrong type first", "text/plain", 4097, 415, 0},
      {"within the cap", "application/json", 12, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request r("POST", "/x");
    r.headers.Add("Content-Type", c.content_type);
    // A shared source is used so the test can still read its counter after the request has taken
    // it.
    auto body = std::make_shared<Declared>(R"({"name":"a"})", c.length);
    r.SetBodySource(body);
    http::Response w;
    Target t;
    const bool ok = readSizedJSON(
        w, r, [&t](const json::Value& v, std::string_view) { return ReadTarget(v, &t); }, 4096);
    EXPECT_EQ(ok, c.status == 0) << w.body;
    if (!ok) {
      EXPECT_EQ(w.status, c.status);
    }
    EXPECT_EQ(w.close, c.status == 413);
    EXPECT_EQ(body->reads, c.reads);
  }
}

// The surrounding spaces fall outside the value's span, and "NAME" in capitals still fills name.
TEST(ReadSizedJSON, ValuesReachTheTarget) {
  http::Request r("POST", "/x");
  r.headers.Add("Content-Type", "application/json");
  r.SetBody(R"( {"NAME":"caseless","inner":{"x":-7}} )");
  http::Response w;
  Target t;
  std::string text;
  ASSERT_TRUE(readSizedJSON(
      w, r,
      [&](const json::Value& v, std::string_view body) {
        // begin() and end() are byte offsets into the text handed to the decoder, so this slice is
        // the value alone: 38 bytes, without the outer spaces.
        text = std::string(body.substr(v.begin(), v.end() - v.begin()));
        return ReadTarget(v, &t);
      },
      4096));
  EXPECT_EQ(t.name, "caseless");
  EXPECT_EQ(t.inner, -7);
  EXPECT_EQ(text, R"({"NAME":"caseless","inner":{"x":-7}})");
}

// The body scan and the reader must agree on where the depth ends, and a
// number the reader keeps must pass the scan.
TEST(ReadSizedJSON, DepthAndNumbersAsTheReader) {
  // Depth n gives n '[' followed by n ']', 2n bytes in all.
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The limit is 10000 levels, and an object counts as one level. With cap 10010, nested(10000)
  // fits all 10000 opens but its closes run past the cap, so it gets 413. nested(10001) opens its
  // 10001st level within the cap, so the depth fault wins and gets 400. The exponents overflow 32
  // bits yet must still pass the scan.
  const struct {
    const char* name;
    std::string body;
    int64_t cap;
    int status;  // 0: read
  } cases[] = {
      {"depth 10000", nested(10000), 1 << 20, 0},
      {"depth 10000 with an object", "{\"a\":" + nested(9999) + "}", 1 << 20, 0},
      {"depth 10001", nested(10001), 1 << 20, 400},
      {"depth 10001 with an object", "{\"a\":" + nested(10000) + "}", 1 << 20, 400},
      {"depth 10000 running past the cap", nested(10000), 10010, 413},
      {"depth 10001 opened before the cap", nested(10001), 10010, 400},
      {"exponent beyond 32 bits", "[1e2147483648,-2E-99999999999]", 4096, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request r("POST", "/x");
    r.headers.Add("Content-Type", "application/json");
    r.SetBody(c.body);
    http::Response w;
    std::string seen;
    const bool ok = readSizedJSON(
        w, r,
        [&](const json::Value& v, std::string_view body) {
          seen = std::string(body.substr(v.begin(), v.end() - v.begin()));
          // The decoder accepts anything, so only the scan and the parse decide each row.
          return OkStatus();
        },
        c.cap);
    if (c.status == 0) {
      EXPECT_TRUE(ok) << w.body;
      EXPECT_EQ(seen, c.body);
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(w.status, c.status);
    }
  }
}

TEST(ReadSizedJSON, RefusedMediaTypeLeavesTheBodyUnread) {
  int reads = 0;
  http::Request r("POST", "/x");
  r.headers.Add("Content-Type", "text/plain");
  r.SetBodySource(std::make_shared<CountingBody>(&reads));
  http::Response w;
  // A one-field list whose reader does nothing; readJSON applies kDefaultBodyCap.
  const json::Field none[] = {{"a", [](const json::Value&) { return OkStatus(); }}};
  EXPECT_FALSE(readJSON(w, r, none));
  EXPECT_EQ(w.status, 415);
  EXPECT_EQ(reads, 0);
}

// Only the first header decides, whichever way round the two come.
TEST(ReadSizedJSON, OnlyTheFirstContentTypeCounts) {
  const json::Field none[] = {{"a", [](const json::Value&) { return OkStatus(); }}};
  {
    http::Request r("POST", "/x");
    r.headers.Add("Content-Type", "text/plain");
    r.headers.Add("Content-Type", "application/json");
    r.SetBody("{}");
    http::Response w;
    EXPECT_FALSE(readJSON(w, r, none));
    EXPECT_EQ(w.status, 415);
  }
  {
    http::Request r("POST", "/x");
    r.headers.Add("Content-Type", "application/json");
    r.headers.Add("Content-Type", "text/plain");
    r.SetBody("{}");
    http::Response w;
    EXPECT_TRUE(readJSON(w, r, none));
  }
}

// ---- write ----

TEST(Write, CompactEscapedWithLineFeedKeepingCallerHeaders) {
  http::Response w;
  w.headers.Set("Retry-After", "60");
  // A preset Content-Type is replaced, not added to: Values must hold exactly one entry
  // afterwards.
  w.headers.Set("Content-Type", "text/plain");
  write(w, 202, [](json::Writer& jw) { jw.BeginObject().Key("a").String("<&>").EndObject(); });
  EXPECT_EQ(w.status, 202);
  EXPECT_EQ(w.body, "{\"a\":\"\\u003c\\u0026\\u003e\"}\n");
  EXPECT_EQ(w.headers.Values("Content-Type"),
            std::vector<std::string_view>{"application/json; charset=utf-8"});
  EXPECT_EQ(w.headers.Get("Cache-Control"), "no-store");
  EXPECT_EQ(w.headers.Get("Retry-After"), "60");
}

TEST(Write, UnwritableValueIsNotASuccess) {
  http::Response w;
  // NaN has no JSON form, so the write fails and the answer turns into 503 with kBusinessMessage
  // instead of 202 or 200.
  write(w, 200, [](json::Writer& jw) { jw.BeginObject().Key("x").Double(NAN).EndObject(); });
  EXPECT_EQ(w.status, 503);
  EXPECT_EQ(w.body,
            "{\"code\":\"STORAGE_UNAVAILABLE\",\"message\":\"Request could not be completed; "
            "query the current record before retrying\"}\n");
}

// ---- businessError and result ----

TEST(BusinessError, KindsThroughWrapping) {
  struct Case {
    Error err;
    int status;
    std::string code;
  };
  // Wrapping two levels deep still finds the kind.
  const Case cases[] = {
      {Error::Wrap("reserve", Error(events::ErrInvalid)), 400, "INVALID_REQUEST"},
      {Error::Wrap("outer", Error::Wrap("inner", Error(events::ErrConflict))), 409, "CONFLICT"},
      {Error(events::ErrNotFound), 404, "NOT_FOUND"},
      {Error::Wrap("put", Error(events::ErrBacklogFull)), 429, "BACKLOG_FULL"},
      {Error("disk I/O error"), 503, "STORAGE_UNAVAILABLE"},
      // The first row that matches wins: a conflict caused by bad input is invalid.
      {Error::WithCause(events::ErrConflict, "c", Error(events::ErrInvalid)), 400,
       "INVALID_REQUEST"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    http::Response w;
    businessError(w, c.err);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, "{\"code\":\"" + c.code + "\",\"message\":\"" +
                          std::string(kBusinessMessage) + "\"}\n");
    // No row, not even the 429, sets Retry-After.
    EXPECT_FALSE(w.headers.Has("Retry-After"));
  }
}

TEST(Result, ValueOrError) {
  http::Response ok;
  result(ok, Result<int64_t>(42), [](json::Writer& jw, int64_t v) { jw.Int(v); });
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "42\n");

  http::Response failed;
  // On failure, the encoder is never called; businessError maps ErrNotFound to 404.
  result(failed, Result<int64_t>(Fail(events::ErrNotFound)),
         [](json::Writer& jw, int64_t v) { jw.Int(v); });
  EXPECT_EQ(failed.status, 404);
}

// ---- query ----

TEST(LimitParam, Table) {
  struct Case {
    std::string query;
    std::optional<int64_t> want;  // nullopt: an error
  };
  // The fallback is 50. "+" decodes to a space, so "+5" fails while "%2B4" gives a real sign that
  // is accepted. The first usable "limit" pair wins, and values past the int64 range are errors.
  const Case cases[] = {
      {"", 50},
      {"limit=", 50},
      {"limit", 50},
      {"other=3", 50},
      {"limit=7", 7},
      {"limit=-5", -5},
      {"limit=%2B4", 4},
      {"limit=0", 0},
      {"a=1&limit=3", 3},
      {"limit=1&limit=2", 1},
      {"limit=%zz", 50},  // a bad escape counts as absent
      {"limit=%zz&limit=8", 8},
      {"limit=5;x=1", 50},  // a pair holding ";" is skipped
      {"limit=x", std::nullopt},
      {"limit=+5", std::nullopt},  // "+" is a space
      {"limit=1e3", std::nullopt},
      {"limit=%2B-5", std::nullopt},
      {"limit=-", std::nullopt},
      {"limit=9223372036854775807", INT64_MAX},
      {"limit=9223372036854775808", std::nullopt},
      {"limit=-9223372036854775808", INT64_MIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    // An empty query leaves the path without a "?".
    http::Request r("GET", c.query.empty() ? "/x" : "/x?" + c.query);
    Result<int64_t> got = limitParam(r, 50);
    if (c.want) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_FALSE(got.has_value());
    }
  }
}

// ---- guard ----

class GuardTest : public ::testing::Test {
 protected:
  // The probe counts its calls, so a refusal can be shown never to reach it. It is registered with
  // the default execution and body cap.
  void SetUp() override {
    frame_.config = testing::TestConfig();
    ASSERT_TRUE(handleGame(router_, frame_, "GET", "/probe", [this](http::Request&) {
      ++calls_;
      return http::TextResponse(200, "inside");
    }));
  }

  // Headers are added in order, so rows with two Authorization values test that the first one
  // wins.
  http::Response Get(std::string_view game, const std::vector<std::string>& authorization) {
    http::Request r("GET", "/v1/games/" + std::string(game) + "/probe");
    for (const std::string& a : authorization) r.headers.Add("Authorization", a);
    // Serve runs the guard's admit before the probe.
    return router_.Serve(r);
  }

  // Only config is set; the service pointers stay null, since the probe uses none of them.
  Frame frame_;
  http::Router router_;
  int calls_ = 0;
};

TEST_F(GuardTest, Table) {
  const std::string token(kToken);
  struct Case {
    std::string label;
    std::string game;
    std::vector<std::string> authorization;
    bool pass;
  };
  // "g1" is the configured id, as the passing rows show. The match is exact: a lower-case scheme,
  // a second space, a missing or extra token character, or a bad first header all fail. "g%31"
  // decodes to "g1" and passes.
  const Case cases[] = {
      {"right token", "g1", {"Bearer " + token}, true},
      {"no header", "g1", {}, false},
      {"another game", "g2", {"Bearer " + token}, false},
      {"lower-case scheme", "g1", {"bearer " + token}, false},
      {"two spaces", "g1", {"Bearer  " + token}, false},
      {"no scheme", "g1", {token}, false},
      {"wrong token", "g1", {"Bearer " + token + "x"}, false},
      {"token prefix", "g1", {"Bearer " + token.substr(0, token.size() - 1)}, false},
      {"empty bearer", "g1", {"Bearer "}, false},
      {"first header wrong", "g1", {"Bearer nope", "Bearer " + token}, false},
      {"first header right", "g1", {"Bearer " + token, "Bearer nope"}, true},
      {"escaped id", "g%31", {"Bearer " + token}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Reset on each row so calls_ shows whether this row reached the probe.
    calls_ = 0;
    http::Response w = Get(c.game, c.authorization);
    if (c.pass) {
      EXPECT_EQ(w.status, 200);
      EXPECT_EQ(calls_, 1);
    } else {
      EXPECT_EQ(w.status, 401);
      EXPECT_EQ(w.body, R"({"code":"UNAUTHORIZED","message":"Invalid game credentials"})"
                        "\n");
      // A refused request never runs the inner handler.
      EXPECT_EQ(calls_, 0);
    }
  }
}

// The guard is each game route's check on the head, so the server refuses a
// request without the token before it reads a byte of its body.
class HeadCheckTest : public testing::RoutesFixture {};

TEST_F(HeadCheckTest, EveryGameRouteIsRefusedOnItsHead) {
  // The fixture registers every route of the API on router_.
  BuildEveryRoute();
  int routes = 0;
  for (const http::Router::RoutePattern& p : router_->Patterns()) {
    if (!std::string_view(p.pattern).starts_with(kGamePrefix)) continue;
    SCOPED_TRACE(p.method + " " + p.pattern);
    ++routes;
    // Real paths are built from each pattern, with the test game id in place of {gameID}.
    std::string path = "/v1/games/" + std::string(testing::kGameID);
    std::string_view rest = std::string_view(p.pattern).substr(kGamePrefix.size());
    // Each remaining {name} becomes "x", so a pattern such as "/events/{id}" resolves as
    // "/events/x".
    for (size_t open; (open = rest.find('{')) != rest.npos;) {
      path.append(rest.substr(0, open)).append("x");
      rest.remove_prefix(rest.find('}', open) + 1);
    }
    path.append(rest);
    http::Request r(p.method, path);
    // Resolve finds the handler without serving, so only admit runs and no body is involved.
    const http::Dispatch d = router_->Resolve(r);
    ASSERT_NE(d.handler, nullptr);
    ASSERT_TRUE(d.handler->admit);
    // With no Authorization header, admit itself must answer 401.
    const std::optional<http::Response> refused = d.handler->admit(r);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->status, 401);
    // With the right token, the whole admit, including any inner admit, lets this bodiless request
    // through.
    r.headers.Add("Authorization", "Bearer " + std::string(kToken));
    EXPECT_FALSE(d.handler->admit(r).has_value());
  }
  // This fails if no route was found under the prefix, so the loop cannot pass by checking
  // nothing.
  EXPECT_GT(routes, 0);
}

}  // namespace
}  // namespace tavrin::httpapi
