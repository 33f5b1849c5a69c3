/*
 * Tests the router through Serve and Resolve against a fixed route table, and tests CleanPath,
 * pattern registration and Request::QueryValue on their own. Each handler answers with its method
 * and pattern followed by " name=value" for every path parameter, so the body shows which route
 * won and what it captured. Tables of method, target and expected outcome drive the checks for
 * matching, for 404 and 405, and for 301 redirects. The last tests cover the execution mode
 * Resolve returns and the admit check Serve runs first.
 */
#include "internal/platform/http/router.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

namespace tavrin::http {
namespace {

// Each handler answers with its own name and the parameters it got.
Handler Named(std::string name) {
  // The lambda keeps its own copy of `name`; parameters are appended in the order Resolve filled
  // them, e.g. "GET /y/{b} b=x".
  return Handler{[name](Request& r) {
    Response res;
    res.body = name;
    for (const auto& [k, v] : r.path_params) res.body += " " + k + "=" + v;
    return res;
  }};
}

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Registered in an order that puts the general patterns first.
    const std::pair<const char*, const char*> routes[] = {
        {"GET", "/v1/games/{gameID}/events/{eventID}"},
        {"POST", "/v1/games/{gameID}/events"},
        {"GET", "/v1/games/{gameID}/events/export"},
        {"GET", "/v1/games/{gameID}/leaderboards/{field}"},
        {"GET", "/v1/games/{gameID}/leaderboards/{field}/players/{playerID}"},
        {"POST", "/v1/games/{gameID}/leaderboards/scores"},
        {"GET", "/{a}/x"},
        {"GET", "/y/{b}"},
        {"PUT", "/v1/games/{gameID}/events"},
        {"DELETE", "/v1/games/{gameID}/events"},
        {"GET", "/healthz"},
        {"GET", "/dir/"},
        {"GET", "/"},
        {"GET", "/caf%C3%A9"},
    };
    // Each handler is named after its own method and pattern, so the expected bodies below name
    // the winning route.
    for (auto [method, pattern] : routes) {
      ASSERT_TRUE(router_.Handle(method, pattern, Named(std::string(method) + " " + pattern)))
          << pattern;
    }
  }

  Response Serve(std::string method, std::string target) {
    // The Request constructor splits the target into path and raw query, so matching sees only the
    // path.
    Request r(std::move(method), target);
    return router_.Serve(r);
  }

  Router router_;
};

struct MatchCase {
  const char* method;
  const char* target;
  std::string body;
};

TEST_F(RouterTest, MostSpecificPatternWins) {
  // General patterns were registered first, so specificity rather than order decides each case.
  // Under GET, "/v1/games/g1/leaderboards/scores" falls to {field} because the only literal
  // "scores" route is POST's.
  const MatchCase cases[] = {
      {"GET", "/v1/games/g1/events/e1",
       "GET /v1/games/{gameID}/events/{eventID} gameID=g1 eventID=e1"},
      {"GET", "/v1/games/g1/events/export", "GET /v1/games/{gameID}/events/export gameID=g1"},
      {"GET", "/v1/games/g1/leaderboards/level",
       "GET /v1/games/{gameID}/leaderboards/{field} gameID=g1 field=level"},
      // A GET literal does not shadow a POST literal of the same path for GET.
      {"GET", "/v1/games/g1/leaderboards/scores",
       "GET /v1/games/{gameID}/leaderboards/{field} gameID=g1 field=scores"},
      {"POST", "/v1/games/g1/leaderboards/scores",
       "POST /v1/games/{gameID}/leaderboards/scores gameID=g1"},
      {"GET", "/v1/games/g1/leaderboards/f/players/p9",
       "GET /v1/games/{gameID}/leaderboards/{field}/players/{playerID} gameID=g1 field=f "
       "playerID=p9"},
      // The first differing segment decides: /y/{b} has a literal there.
      {"GET", "/y/x", "GET /y/{b} b=x"},
      {"GET", "/z/x", "GET /{a}/x a=z"},
      {"GET", "/healthz", "GET /healthz"},
      {"HEAD", "/healthz", "GET /healthz"},
      {"GET", "/dir/", "GET /dir/"},
      {"GET", "/", "GET /"},
      // Parameters are decoded; an escaped slash stays inside one segment.
      {"GET", "/v1/games/g%201/events/p%2Fq",
       "GET /v1/games/{gameID}/events/{eventID} gameID=g 1 eventID=p/q"},
      // Literals compare decoded, whichever side is escaped.
      {"GET", "/caf%c3%a9", "GET /caf%C3%A9"},
      {"GET", "/v1/games/g1/events/%65xport", "GET /v1/games/{gameID}/events/export gameID=g1"},
      {"GET", "/v1/games/g1/events/e1?x=1",
       "GET /v1/games/{gameID}/events/{eventID} gameID=g1 eventID=e1"},
  };
  for (const auto& c : cases) {
    Response res = Serve(c.method, c.target);
    // Every case must reach a handler; a 301, 404 or 405 fails here on the status first.
    EXPECT_EQ(res.status, 200) << c.method << " " << c.target;
    EXPECT_EQ(res.body, c.body) << c.method << " " << c.target;
  }
}

struct RefusalCase {
  const char* method;
  const char* target;
  int status;
  std::string allow;  // 405 only
};

TEST_F(RouterTest, NotFoundAndMethodNotAllowed) {
  // POST, PUT and DELETE all fit "/v1/games/g1/events", so GET or HEAD there lists them sorted.
  // "/y/" splits into "y" and an empty segment, which "{b}" refuses and "x" does not equal. The
  // "//" case is answered 301 before any matching.
  const RefusalCase cases[] = {
      {"GET", "/nothing", 404, ""},
      {"GET", "/healthz/", 404, ""},  // a trailing slash is a segment of its own
      {"GET", "/dir", 404, ""},
      {"GET", "/v1/games//events", 301, ""},
      {"GET", "/v1/games/g1/events/e1/more", 404, ""},
      {"GET", "/y/", 404, ""},  // {name} takes a non-empty segment
      {"GET", "/v1/games/g1/events", 405, "DELETE, POST, PUT"},
      {"HEAD", "/v1/games/g1/events", 405, "DELETE, POST, PUT"},
      {"POST", "/healthz", 405, "GET, HEAD"},
      {"DELETE", "/v1/games/g1/events/e1", 405, "GET, HEAD"},
      // Another method's more specific pattern leaves the GET one to answer GET.
      {"POST", "/v1/games/g1/leaderboards/level", 405, "GET, HEAD"},
      {"get", "/healthz", 405, "GET, HEAD"},  // methods are case-sensitive
  };
  for (const auto& c : cases) {
    Response res = Serve(c.method, c.target);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.target;
    if (c.status == 404) {
      EXPECT_EQ(res.body, "404 page not found\n") << c.target;
    }
    if (c.status == 405) {
      EXPECT_EQ(res.body, "405 method not allowed\n") << c.target;
      EXPECT_EQ(res.headers.Get("Allow"), c.allow) << c.target;
    }
    // Both refusals are built by the same plain-text helper, hence the text type and nosniff on
    // each.
    if (c.status == 404 || c.status == 405) {
      EXPECT_EQ(res.headers.Get("Content-Type"), "text/plain; charset=utf-8") << c.target;
      EXPECT_EQ(res.headers.Get("X-Content-Type-Options"), "nosniff") << c.target;
    }
  }
}

struct RedirectCase {
  const char* method;
  const char* target;
  std::string location;
};

TEST_F(RouterTest, UncleanPathsRedirectBeforeMatching) {
  // These Locations show ".." above the root dropped, a trailing "/" kept, and the raw query
  // carried as is, with no "?" when it is empty. POST and HEAD are redirected in the same way as
  // GET.
  const RedirectCase cases[] = {
      {"GET", "//healthz", "/healthz"},
      {"GET", "/v1//games/g1/events/e1", "/v1/games/g1/events/e1"},
      {"GET", "/a/./b", "/a/b"},
      {"GET", "/a/b/..", "/a"},
      {"GET", "/a/b/../", "/a/"},
      {"GET", "/../../x", "/x"},
      {"GET", "/x/..", "/"},
      {"GET", "/nothing//here/", "/nothing/here/"},  // redirected even when nothing matches
      {"GET", "/a//b?q=1&r", "/a/b?q=1&r"},
      {"GET", "/a//b?", "/a/b"},
      {"GET", "/a//<b>?x=\"", "/a/<b>?x=\""},
      {"HEAD", "//healthz", "/healthz"},
      {"POST", "//healthz", "/healthz"},
  };
  for (const auto& c : cases) {
    Response res = Serve(c.method, c.target);
    EXPECT_EQ(res.status, 301) << c.target;
    EXPECT_EQ(res.headers.Get("Location"), c.location) << c.target;
    // Methods other than GET and HEAD get a redirect carrying only Location.
    if (std::string_view(c.method) == "POST") {
      EXPECT_FALSE(res.headers.Has("Content-Type")) << c.target;
      EXPECT_EQ(res.body, "") << c.target;
    }
  }
  // GET and HEAD carry the HTML body (the server leaves it out for HEAD).
  Response res = Serve("GET", "/a//<b>?x=\"&y='");
  EXPECT_EQ(res.headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(res.body, "<a href=\"/a/&lt;b&gt;?x=&#34;&amp;y=&#39;\">Moved Permanently</a>.\n\n");
}

TEST(CleanPathTest, Table) {
  // Only exact "." and ".." segments are resolved, so "/a/.b/..c" is unchanged; "/a/../.." and
  // "/." fall back to the root.
  const std::pair<const char*, const char*> cases[] = {
      {"/", "/"},        {"//", "/"},
      {"/a/", "/a/"},    {"/a//", "/a/"},
      {"/a/.", "/a"},    {"/a/./", "/a/"},
      {"/a/../..", "/"}, {"/a/b/../../c/", "/c/"},
      {"/.", "/"},       {"/a/.b/..c", "/a/.b/..c"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(CleanPath(in), out) << in;
}

TEST(RouterRegistrationTest, RefusesBadDuplicateAndAmbiguousPatterns) {
  Router r;
  // These three must coexist: the same shape under another method, and a pattern that differs from
  // the first by a literal at the second segment.
  ASSERT_TRUE(r.Handle("GET", "/a/{x}/c", Named("1")));
  ASSERT_TRUE(r.Handle("POST", "/a/{x}/c", Named("other method")));
  ASSERT_TRUE(r.Handle("GET", "/a/b/{y}", Named("more specific at segment 2")));
  // "/a/%62/{y}" decodes to the third route's shape, and "/a/{other}/c" differs from the first
  // only in its parameter name; both count as the same requests.
  const std::pair<const char*, const char*> bad[] = {
      {"GET", "/a/{x}/c"},      // duplicate
      {"GET", "/a/{other}/c"},  // same requests, other name
      {"GET", "/a/%62/{y}"},    // "/a/b/{y}" once decoded
      {"GET", "a"},             // not absolute
      {"GET", "/a//b"},         // empty segment
      {"GET", "/a/./b"},        // dot segment
      {"GET", "/a/{x"},         // unclosed
      {"GET", "/a/x{y}"},       // brace inside a segment
      {"GET", "/a/{}"},         // empty name
      {"GET", "/a/{x-y}"},      // bad name
      {"GET", "/{x}/{x}"},      // repeated name
      {"GET", "/a/%zz"},        // bad escape
      {"", "/fine"},            // no method
  };
  for (auto [method, pattern] : bad) {
    auto st = r.Handle(method, pattern, Named("x"));
    ASSERT_FALSE(st.has_value()) << method << " " << pattern;
    EXPECT_TRUE(st.error().Is(kBadPattern)) << pattern;
  }
  // Both "/a/{x}/c" and "/a/b/{y}" fit; the literal b at the second segment wins and captures y=c.
  Request req("GET", "/a/b/c");
  EXPECT_EQ(r.Serve(req).body, "more specific at segment 2 y=c");

  // Refused routes leave no trace in the list.
  std::vector<std::pair<std::string, std::string>> listed;
  // Patterns returns routes in registration order with the pattern text as given, not decoded.
  for (const auto& p : r.Patterns()) listed.emplace_back(p.method, p.pattern);
  EXPECT_THAT(listed,
              ::testing::ElementsAre(std::pair<std::string, std::string>("GET", "/a/{x}/c"),
                                     std::pair<std::string, std::string>("POST", "/a/{x}/c"),
                                     std::pair<std::string, std::string>("GET", "/a/b/{y}")));
}

TEST(RouterExecutionTest, ResolveKeepsTheHandlersExecution) {
  Router r;
  ASSERT_TRUE(r.Handle(
      "GET", "/healthz", [](Request&) { return Response{}; }, Execution::kInline));
  ASSERT_TRUE(r.Handle("GET", "/slow", [](Request&) { return Response{}; }));
  // HEAD resolves to the GET route and keeps its kInline; the overload without an execution
  // argument gives kBlocking.
  Request fast("HEAD", "/healthz");
  Request slow("GET", "/slow");
  ASSERT_NE(r.Resolve(fast).handler, nullptr);
  EXPECT_EQ(r.Resolve(fast).handler->execution, Execution::kInline);
  EXPECT_EQ(r.Resolve(slow).handler->execution, Execution::kBlocking);
  Request none("GET", "/none");
  // An unmatched path yields a null handler, with the 404 carried in the Dispatch's answer
  // instead.
  EXPECT_EQ(r.Resolve(none).handler, nullptr);
}

// A handler passed an admitted request on to a router gets the router's
// checks too.
TEST(RouterServeTest, RunsTheCheckBeforeTheHandler) {
  Router r;
  // The check admits only the raw query "ok"; any other request gets the check's 401 instead of
  // the handler's answer.
  ASSERT_TRUE(r.Handle("GET", "/checked",
                       Handler{.serve = [](Request&) { return TextResponse(200, "served"); },
                               .admit = [](const Request& q) -> std::optional<Response> {
                                 if (q.query == "ok") return std::nullopt;
                                 return TextResponse(401, "refused");
                               }}));
  Request refused("GET", "/checked");
  EXPECT_EQ(r.Serve(refused).body, "refused");
  // The target "/checked?ok" gives the query "ok", so the check passes and the handler runs.
  Request admitted("GET", "/checked?ok");
  EXPECT_EQ(r.Serve(admitted).body, "served");
}

TEST(RequestTest, QueryValueDecodesKeysAndValues) {
  // The key's "%20" and the value's "+" and "%21" are decoded. "empty=" yields an empty string,
  // which differs from the nullopt returned for an absent key.
  Request r("GET", "/x?a%20b=c+d%21&empty=&e=1");
  EXPECT_EQ(r.QueryValue("a b"), "c d!");
  EXPECT_EQ(r.QueryValue("empty"), "");
  EXPECT_EQ(r.QueryValue("missing"), std::nullopt);
}

}  // namespace
}  // namespace tavrin::http
