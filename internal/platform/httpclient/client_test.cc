/*
 * Tests for the libcurl client, run against loopback fakes: an HTTPS server, a plain one and a
 * proxy. Each ClientTest makes a fresh authority, writes its certificate into a temporary
 * directory and starts an HTTPS fake holding a certificate it issued for 127.0.0.1. Opts() gives
 * clients that trust only that file and read no proxy variables. Most failing URLs carry
 * secret=SEKRIT so that ExpectFailure can check that no error text in the cause chain holds the
 * URL. Tests that change the environment do so around client construction, the only time the
 * client reads it.
 */
#include "internal/platform/httpclient/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "internal/platform/testing/certs.h"
#include "internal/platform/testing/fake_proxy.h"
#include "internal/platform/testing/fake_server.h"
#include "internal/platform/thread/thread.h"

namespace tavrin::httpclient {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::Pair;
using testutil::CertAuthority;
using testutil::FakeAnswer;
using testutil::FakeProxy;
using testutil::FakeServer;

// Placed in the query of URLs whose calls fail; any error message containing it would mean the URL
// leaked into an error text.
constexpr std::string_view kSecret = "SEKRIT";

// Checks the kind, the fixed text, and that no text in the chain holds the
// query's secret.
void ExpectFailure(const Error& err, const ErrorKind& kind) {
  EXPECT_TRUE(err.Is(kind)) << err.message();
  // The outer message must be exactly the kind's text: a cause may be chained below it, but
  // nothing is appended to it.
  EXPECT_EQ(err.message(), kind.text());
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    EXPECT_EQ(e->message().find(kSecret), std::string::npos) << e->message();
  }
}

// A directory made by mkdtemp and removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "httpclient_test.XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in tmpl's own buffer, so the new name is taken from its return
    // value.
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// One authority, trusted through a CA file, and an HTTPS fake on 127.0.0.1
// holding a certificate it issued.
class ClientTest : public ::testing::Test {
 protected:
  ClientTest() : server_(ca_.Issue({"IP:127.0.0.1"})) {
    testutil::WriteFileOrDie(ca_file_, ca_.cert_pem());
  }

  // Trusts only the test authority and ignores the process's proxy variables.
  Options Opts() const {
    Options opts;
    opts.ca_file = ca_file_.string();
    // An engaged but empty map makes the constructor skip the environment: no proxy, no NO_PROXY
    // entries.
    opts.proxy_env.emplace();
    return opts;
  }

  // Members are built in this order: dir_ before ca_file_ derives a path from it, ca_ before
  // server_ takes a certificate from it. They are destroyed in reverse, so the server stops before
  // the directory is removed.
  TempDir dir_;
  std::filesystem::path ca_file_ = dir_.path() / "ca.pem";
  CertAuthority ca_;
  FakeServer server_;
};

TEST_F(ClientTest, GetRoundTrip) {
  server_.Route("/hello",
                FakeAnswer{.status = 201,
                           .headers = {{"X-Multi", "a"}, {"X-Multi", "b"}, {"X-Other", "o"}},
                           .body = "hi there"});
  Client client(Opts());
  auto res = client.Do(
      Context(),
      Request{.url = server_.Url("/hello?x=1&y=a%20b"),
              .headers = {{"X-Test", "yes"}, {"X-Empty", ""}, {"X-Text", "a b ~\xc3\xa9"}}});
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->body, "hi there");
  // Header() matches names case-insensitively and returns the first of the two X-Multi values.
  EXPECT_EQ(res->Header("X-MULTI"), "a");
  EXPECT_EQ(res->Header("x-missing"), "");
  std::vector<std::pair<std::string, std::string>> multi;
  for (const auto& h : res->headers) {
    if (h.first.starts_with("x-")) multi.push_back(h);
  }
  // OnHeader lower-cases names and appends in arrival order, so repeated headers keep both values
  // in sequence.
  EXPECT_THAT(multi, ElementsAre(Pair("x-multi", "a"), Pair("x-multi", "b"), Pair("x-other", "o")));

  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/hello");
  // The query's percent-encoding reaches the server unchanged.
  EXPECT_EQ(reqs[0].query, "x=1&y=a%20b");
  EXPECT_EQ(reqs[0].Header("x-test"), "yes");
  EXPECT_TRUE(reqs[0].HasHeader("x-empty"));
  EXPECT_EQ(reqs[0].Header("x-empty"), "");
  // Spaces and bytes above 0x7f are not control bytes: they go as given.
  EXPECT_EQ(reqs[0].Header("x-text"), "a b ~\xc3\xa9");
  EXPECT_FALSE(reqs[0].HasHeader("cookie"));
}

TEST_F(ClientTest, RequestBodies) {
  // Large enough that libcurl would otherwise ask for a 100-continue first.
  const std::string big(1024 * 1024 + 1, 'b');
  struct Case {
    std::string name;
    Request req;
    std::string want_method;
    std::string want_length;
    std::string want_type;  // empty: none sent
    std::string want_body;
  };
  // "empty POST" has no body, so the client posts "" with size 0 (Content-Length 0) and sends a
  // blank "Content-Type:" that drops libcurl's form default. "POST with body" brings its own
  // Content-Type, which suppresses that blank line. The PUT body holds a NUL and arrives whole
  // only because its size is set before the data.
  std::vector<Case> cases = {
      {"empty POST", Request{.method = "POST"}, "POST", "0", "", ""},
      {"POST with body",
       Request{.method = "POST", .headers = {{"Content-Type", "application/json"}}, .body = "{}"},
       "POST", "2", "application/json", "{}"},
      {"POST with a large body", Request{.method = "POST", .body = big}, "POST",
       std::to_string(big.size()), "", big},
      {"PUT with body", Request{.method = "PUT", .body = std::string("a\0b", 3)}, "PUT", "3", "",
       std::string("a\0b", 3)},
  };
  Client client(Opts());
  for (size_t i = 0; i < cases.size(); ++i) {
    Case& c = cases[i];
    SCOPED_TRACE(c.name);
    c.req.url = server_.Url("/submit");
    auto res = client.Do(Context(), c.req);
    ASSERT_TRUE(res.has_value()) << res.error().message();
    auto reqs = server_.requests();
    // The server's record is cumulative, so row i adds the (i+1)th request.
    ASSERT_EQ(reqs.size(), i + 1);
    const auto& got = reqs.back();
    EXPECT_EQ(got.method, c.want_method);
    EXPECT_EQ(got.Header("content-length"), c.want_length);
    EXPECT_EQ(got.HasHeader("content-type"), !c.want_type.empty());
    EXPECT_EQ(got.Header("content-type"), c.want_type);
    // The client adds an empty "Expect:" whenever the caller gives none, so even the 1 MiB body is
    // sent without waiting.
    EXPECT_FALSE(got.HasHeader("expect"));
    EXPECT_EQ(got.body, c.want_body);
  }
}

TEST_F(ClientTest, RedirectIsHandedBack) {
  server_.Route("/start",
                FakeAnswer{.status = 302, .headers = {{"Location", "/target"}}, .body = "moved"});
  server_.Route("/target", FakeAnswer{.status = 200, .body = "followed"});
  Client client(Opts());
  auto res = client.Do(Context(), Request{.url = server_.Url("/start?secret=SEKRIT")});
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(res->status, 302);
  EXPECT_EQ(res->Header("location"), "/target");
  EXPECT_EQ(res->body, "moved");
  // FOLLOWLOCATION is off, so /target is never requested, even though its route exists.
  EXPECT_EQ(server_.Hits("/start"), 1u);
  EXPECT_EQ(server_.Hits("/target"), 0u);
}

TEST_F(ClientTest, TimeOuts) {
  server_.Route("/slow", FakeAnswer{.body = "late", .delay = 30s});
  // Cancelled once, before any row runs, so the last row's context is already done when its call
  // starts.
  auto [canceled, cancel] = Context().WithCancel();
  cancel();
  struct Case {
    std::string name;
    std::chrono::milliseconds client_timeout;
    // Made when the row runs, so an earlier row's time does not count.
    std::function<Context()> ctx;
    const ErrorKind& want;
    const ErrorKind* want_cause;
    size_t want_requests;  // cumulative
  };
  // The first row times out on the client's own limit, so no deadline cause is chained. In the
  // second, the 1s deadline is below the 60s client limit, so deadline_binds is set and
  // kDeadlineExceeded is chained. The last two rows end before any request is built, so the
  // cumulative count stays at 2.
  const Case cases[] = {
      {"client time-out", 1s, [] { return Context(); }, kTimeout, nullptr, 1},
      {"context deadline", 60s, [] { return Context().WithTimeout(1s); }, kTimeout,
       &kDeadlineExceeded, 2},
      {"context already past its deadline", 60s,
       [] { return Context().WithDeadline(Context::Clock::now() - 1ms); }, kTimeout,
       &kDeadlineExceeded, 2},
      {"context already canceled", 60s, [&] { return canceled; }, kCanceled, &tavrin::kCanceled, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options opts = Opts();
    opts.timeout = c.client_timeout;
    // A client per row, since the time-out is fixed at construction.
    Client client(opts);
    auto res = client.Do(c.ctx(), Request{.url = server_.Url("/slow?secret=SEKRIT")});
    ASSERT_FALSE(res.has_value());
    ExpectFailure(res.error(), c.want);
    if (c.want_cause != nullptr) {
      EXPECT_TRUE(res.error().Is(*c.want_cause));
    }
    // A context that has already ended sends nothing.
    EXPECT_TRUE(server_.WaitForRequests(c.want_requests, 5s));
    EXPECT_EQ(server_.requests().size(), c.want_requests);
  }
}

TEST_F(ClientTest, CancelFromAnotherThreadEndsTheCallAtOnce) {
  // The answer to /held is held, so only the cancellation can end this call before the 60s limit.
  server_.Route("/held", FakeAnswer{.body = "never", .hold = true});
  Options opts = Opts();
  opts.timeout = 60s;
  Client client(opts);
  auto [ctx, cancel] = Context().WithCancel();
  // Cancelling only after the server records the request makes the cancel land mid-transfer. There
  // it must reach the stop_callback, which wakes curl_multi_poll, rather than the check made
  // before the request is built.
  thread::Thread canceler([this, cancel = cancel] {
    if (server_.WaitForRequests(1, 30s)) cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto res = client.Do(ctx, Request{.url = server_.Url("/held?secret=SEKRIT")});
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(res.has_value());
  ExpectFailure(res.error(), kCanceled);
  EXPECT_TRUE(res.error().Is(tavrin::kCanceled));
  // The call ends on the cancellation, not on the client's time-out.
  EXPECT_LT(elapsed, 10s);
}

TEST_F(ClientTest, BodySizeCap) {
  struct Case {
    std::string name;
    int status;
    size_t size;
    bool ok;
  };
  // With the 65536 cap, OnBody refuses a write when its size exceeds the room left. 65536 bytes
  // just fit, since 65536 > 65536 - 0 is false. 65537 leaves one byte with no room and sets
  // too_large. The 503 row shows that the cap applies whatever the status.
  const Case cases[] = {
      {"empty", 200, 0, true},
      {"exactly the cap", 200, 65536, true},
      {"one byte more", 200, 65537, false},
      {"far more, on an error status", 503, 1 << 20, false},
  };
  Client client(Opts());
  ASSERT_EQ(client.options().max_body, 65536u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body(c.size, ' ');
    if (!body.empty()) body.front() = '{';
    server_.Route("/body", FakeAnswer{.status = c.status, .body = body});
    auto res = client.DoDetailed(Context(), Request{.url = server_.Url("/body?secret=SEKRIT")});
    if (c.ok) {
      ASSERT_TRUE(res.has_value()) << res.error().error.message();
      EXPECT_EQ(res->status, c.status);
      EXPECT_EQ(res->body, body);
      continue;
    }
    ASSERT_FALSE(res.has_value());
    ExpectFailure(res.error().error, kTooLarge);
    // The header ended before the body failed, so DoDetailed keeps the status that arrived.
    EXPECT_EQ(res.error().status, c.status);
    // Do drops the status but must give the same error kind.
    auto plain = client.Do(Context(), Request{.url = server_.Url("/body?secret=SEKRIT")});
    ASSERT_FALSE(plain.has_value());
    ExpectFailure(plain.error(), kTooLarge);
  }
}

TEST_F(ClientTest, SmallCapCountsAcrossChunks) {
  // The body arrives in several writes; the cap must hold for their sum.
  Options opts = Opts();
  opts.max_body = 10;
  Client client(opts);
  server_.Route("/big", FakeAnswer{.body = std::string(200000, 'x')});
  auto res = client.DoDetailed(Context(), Request{.url = server_.Url("/big?secret=SEKRIT")});
  ASSERT_FALSE(res.has_value());
  ExpectFailure(res.error().error, kTooLarge);
  // Refusing a write ends the transfer after the header's blank line, so the 200 is still
  // reported.
  EXPECT_EQ(res.error().status, 200);
}

TEST_F(ClientTest, RequestCapOverridesTheClientsCap) {
  Client client(Opts());
  server_.Route("/big", FakeAnswer{.body = std::string(100000, 'x')});
  // A per-call cap equal to the body size passes; one byte less fails on the last byte.
  auto wide = client.Do(Context(), Request{.url = server_.Url("/big"), .max_body = 100000});
  ASSERT_TRUE(wide.has_value()) << wide.error().message();
  EXPECT_EQ(wide->body.size(), 100000u);
  auto narrow =
      client.DoDetailed(Context(), Request{.url = server_.Url("/big"), .max_body = 99999});
  ASSERT_FALSE(narrow.has_value());
  ExpectFailure(narrow.error().error, kTooLarge);
}

TEST_F(ClientTest, RefusesServersItCannotVerify) {
  CertAuthority stranger("another authority");
  struct Case {
    std::string name;
    testutil::CertifiedKey cert;
  };
  // Each row fails peer or host verification: an unknown issuer, a DNS-only name for an IP URL, or
  // another address. The handshake fails before HTTP, so the server records nothing and no status
  // is kept.
  const Case cases[] = {
      {"issued by an untrusted authority", stranger.Issue({"IP:127.0.0.1"})},
      {"issued for another name", ca_.Issue({"DNS:other.test"})},
      {"issued for another address", ca_.Issue({"IP:127.0.0.2"})},
  };
  Client client(Opts());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server per row, each holding that row's certificate.
    FakeServer server(c.cert);
    auto res = client.DoDetailed(Context(), Request{.url = server.Url("/x?secret=SEKRIT")});
    ASSERT_FALSE(res.has_value());
    ExpectFailure(res.error().error, kTransport);
    EXPECT_EQ(res.error().status, 0);
    EXPECT_EQ(server.requests().size(), 0u);
  }
}

TEST(ClientTrustTest, CertFileFromTheEnvironmentUnlessACaFileIsGiven) {
  TempDir dir;
  CertAuthority ca;
  CertAuthority stranger("another authority");
  std::filesystem::path ca_file = dir.path() / "ca.pem";
  std::filesystem::path stranger_file = dir.path() / "stranger.pem";
  testutil::WriteFileOrDie(ca_file, ca.cert_pem());
  testutil::WriteFileOrDie(stranger_file, stranger.cert_pem());

  // Read at construction, so set before any thread starts and unset at once.
  ASSERT_EQ(setenv("SSL_CERT_FILE", ca_file.c_str(), 1), 0);
  Options from_env;
  from_env.proxy_env.emplace();
  Client env_client(from_env);
  Options explicit_file = from_env;
  // An explicit CA file wins over the environment and clears the CA path, so the stranger
  // authority is the only anchor.
  explicit_file.ca_file = stranger_file.string();
  Client explicit_client(explicit_file);
  // Unset before any call: the passing call below proves the value was captured at construction.
  ASSERT_EQ(unsetenv("SSL_CERT_FILE"), 0);

  FakeServer server(ca.Issue({"IP:127.0.0.1"}));
  auto res = env_client.Do(Context(), Request{.url = server.Url("/")});
  ASSERT_TRUE(res.has_value()) << res.error().message();
  // No route is set for "/", and the test expects a 404 from the server; any answer at all proves
  // the handshake was trusted.
  EXPECT_EQ(res->status, 404);

  auto refused = explicit_client.Do(Context(), Request{.url = server.Url("/?secret=SEKRIT")});
  ASSERT_FALSE(refused.has_value());
  ExpectFailure(refused.error(), kTransport);
}

TEST_F(ClientTest, Proxies) {
  FakeProxy proxy;
  FakeServer plain;
  plain.Route("/hello", FakeAnswer{.body = "plain"});
  server_.Route("/hello", FakeAnswer{.body = "tls"});
  const std::string p = proxy.Url();
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string url;
    std::string want_line;  // empty: the proxy sees nothing
    std::string want_body;  // empty: the call fails
  };
  // Loopback rows go direct whatever the proxy settings: a name, the IPv4-mapped form classified
  // as IPv4, ::1 and any 127/8 address. Port 1 has no listener, so those calls fail without the
  // proxy seeing them. HTTPS goes through CONNECT host:port; plain HTTP sends the absolute URL to
  // the proxy. In the non-matching NO_PROXY row, "xample.test" lacks the dot boundary and
  // ".example.testing" is a different domain. The /24 block matches on the first three bytes,
  // 192.0.2.
  const Case cases[] = {
      {"loopback goes direct",
       {{"HTTPS_PROXY", p}, {"HTTP_PROXY", p}},
       server_.Url("/hello"),
       "",
       "tls"},
      {"localhost goes direct",
       {{"HTTPS_PROXY", p}, {"HTTP_PROXY", p}},
       "http://localhost:" + std::to_string(plain.port()) + "/hello",
       "",
       "plain"},
      {"IPv4-mapped loopback goes direct",
       {{"HTTP_PROXY", p}},
       "http://[::ffff:127.0.0.1]:" + std::to_string(plain.port()) + "/hello",
       "",
       "plain"},
      // Nothing listens there: the call fails, but not at the proxy.
      {"IPv6 loopback goes direct", {{"HTTP_PROXY", p}}, "http://[::1]:1/?secret=SEKRIT", "", ""},
      {"all of 127/8 goes direct",
       {{"HTTP_PROXY", p}},
       "http://127.0.0.2:1/?secret=SEKRIT",
       "",
       ""},
      {"another host reaches HTTPS_PROXY",
       {{"HTTPS_PROXY", p}},
       "https://example.test/path?secret=SEKRIT",
       "CONNECT example.test:443 HTTP/1.1",
       ""},
      {"lower-case https_proxy, another port",
       {{"https_proxy", p}},
       "https://example.test:8443/?secret=SEKRIT",
       "CONNECT example.test:8443 HTTP/1.1",
       ""},
      {"plain http reaches HTTP_PROXY",
       {{"HTTP_PROXY", p}, {"HTTPS_PROXY", "http://127.0.0.1:1"}},
       "http://example.test/x?secret=SEKRIT",
       "GET http://example.test/x?secret=SEKRIT HTTP/1.1",
       ""},
      {"NO_PROXY entries that do not match",
       {{"HTTPS_PROXY", p}, {"NO_PROXY", "other.test, xample.test,.example.testing,10.0.0.0/8"}},
       "https://example.test/?secret=SEKRIT",
       "CONNECT example.test:443 HTTP/1.1",
       ""},
      {"HTTP_PROXY is not used for https",
       {{"HTTP_PROXY", p}},
       "https://192.0.2.1/?secret=SEKRIT",
       "",
       ""},
      {"NO_PROXY block",
       {{"HTTPS_PROXY", p}, {"NO_PROXY", "192.0.2.0/24"}},
       "https://192.0.2.1/?secret=SEKRIT",
       "",
       ""},
      {"no_proxy star",
       {{"HTTPS_PROXY", p}, {"no_proxy", "*"}},
       "https://192.0.2.1/?secret=SEKRIT",
       "",
       ""},
  };
  // The proxy's record is cumulative across rows, so the expected lines accumulate too.
  std::vector<std::string> want_lines;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options opts = Opts();
    // Allowing http keeps the plain rows from being refused as kBadRequest.
    opts.schemes = {"https", "http"};
    // Bounds the direct attempts at the documentation address.
    opts.timeout = 2s;
    opts.proxy_env = c.env;
    Client client(opts);
    auto res = client.Do(Context(), Request{.url = c.url});
    if (!c.want_body.empty()) {
      ASSERT_TRUE(res.has_value()) << res.error().message();
      EXPECT_EQ(res->body, c.want_body);
    } else {
      ASSERT_FALSE(res.has_value());
      for (const Error* e = &res.error(); e != nullptr; e = e->cause()) {
        EXPECT_EQ(e->message().find(kSecret), std::string::npos);
      }
    }
    if (!c.want_line.empty()) want_lines.push_back(c.want_line);
    EXPECT_EQ(proxy.lines(), want_lines);
  }
}

TEST(ClientProxyEnvTest, EnvironmentIsReadOnlyWithoutSettingsAndNeverByLibcurl) {
  FakeProxy proxy;
  // The proxy's thread never reads the environment, so setting it now is safe.
  const char* kVars[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy",
                         "NO_PROXY",    "no_proxy",    "ALL_PROXY",  "all_proxy"};
  // Clears every variable first, so leftovers from the process cannot change which proxy is
  // picked.
  for (const char* v : kVars) ASSERT_EQ(unsetenv(v), 0);
  ASSERT_EQ(setenv("HTTPS_PROXY", proxy.Url().c_str(), 1), 0);
  // ALL_PROXY is never read by the client, and passing an empty CURLOPT_PROXY keeps libcurl from
  // reading it.
  ASSERT_EQ(setenv("ALL_PROXY", proxy.Url().c_str(), 1), 0);
  Options from_env;
  from_env.timeout = 500ms;
  // No proxy_env, so HTTPS_PROXY is read from the environment here.
  Client env_client(from_env);
  Options given = from_env;
  given.proxy_env.emplace();
  Client given_client(given);

  auto via_env = env_client.Do(Context(), Request{.url = "https://example.test/?secret=SEKRIT"});
  ASSERT_FALSE(via_env.has_value());
  ExpectFailure(via_env.error(), kTransport);
  // The proxy saw a CONNECT, and the call is still expected to fail with a transport error.
  EXPECT_EQ(proxy.lines(), std::vector<std::string>{"CONNECT example.test:443 HTTP/1.1"});

  // With settings of its own the client goes direct, though the variables
  // are still set for libcurl to find.
  auto direct = given_client.Do(Context(), Request{.url = "https://192.0.2.1/?secret=SEKRIT"});
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(proxy.lines().size(), 1u);
  for (const char* v : kVars) ASSERT_EQ(unsetenv(v), 0);
}

TEST_F(ClientTest, RefusesRequestsItCannotBuild) {
  FakeServer plain;
  struct Case {
    std::string name;
    Request req;
  };
  const std::string port = std::to_string(plain.port());
  // Rows fail at different checks: allowed schemes (only https by default), URL parsing, the NUL
  // search made before parsing, the token rule for the method and header names, and IsFieldValue
  // for values. The last row shows that the first bad header refuses the call even after good
  // ones.
  const Case cases[] = {
      {"scheme not allowed", Request{.url = "http://127.0.0.1:" + port + "/?secret=SEKRIT"}},
      {"unknown scheme", Request{.url = "ftp://127.0.0.1:" + port + "/?secret=SEKRIT"}},
      {"no scheme", Request{.url = "127.0.0.1:" + port + "/?secret=SEKRIT"}},
      {"empty", Request{.url = ""}},
      {"no host", Request{.url = "https://?secret=SEKRIT"}},
      {"space in the URL", Request{.url = server_.Url("/a b?secret=SEKRIT")}},
      {"NUL in the URL",
       Request{.url = server_.Url("/a") + std::string(1, '\0') + "?secret=SEKRIT"}},
      {"bad method", Request{.method = "GE T", .url = server_.Url("/?secret=SEKRIT")}},
      {"header name with a colon",
       Request{.url = server_.Url("/?secret=SEKRIT"), .headers = {{"X-A:", "b"}}}},
      {"header value with CRLF",
       Request{.url = server_.Url("/?secret=SEKRIT"), .headers = {{"X-A", "b\r\nX-Evil: 1"}}}},
      {"header value with a lone LF",
       Request{.url = server_.Url("/?secret=SEKRIT"), .headers = {{"X-A", "b\nX-Evil: 1"}}}},
      {"header value with a tab",
       Request{.url = server_.Url("/?secret=SEKRIT"), .headers = {{"X-A", "b\tc"}}}},
      {"header value with NUL", Request{.url = server_.Url("/?secret=SEKRIT"),
                                        .headers = {{"X-A", std::string("b\0c", 3)}}}},
      {"header value with 0x1f",
       Request{.url = server_.Url("/?secret=SEKRIT"), .headers = {{"X-A", "b\x1f"}}}},
      {"header value with DEL",
       Request{.url = server_.Url("/?secret=SEKRIT"), .headers = {{"X-A", "\x7f"}}}},
      {"a bad value after good ones",
       Request{.url = server_.Url("/?secret=SEKRIT"),
               .headers = {{"X-A", "fine"}, {"X-B", "also fine"}, {"X-C", "\x01"}}}},
  };
  Client client(Opts());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = client.Do(Context(), c.req);
    ASSERT_FALSE(res.has_value());
    ExpectFailure(res.error(), kBadRequest);
  }
  // Refusal happens before any connection, so neither server records a request.
  EXPECT_EQ(plain.requests().size(), 0u);
  EXPECT_EQ(server_.requests().size(), 0u);
}

TEST_F(ClientTest, BodyCutShortIsAFailure) {
  FakeServer plain;
  // Both servers get the same cut answer, so the plain and TLS paths are each checked for a body
  // ending early.
  const FakeAnswer dropped{.status = 200, .body = std::string(1000, 'd'), .drop_mid_body = true};
  plain.Route("/drop", dropped);
  server_.Route("/drop", dropped);
  struct Case {
    std::string name;
    std::string url;
  };
  const Case cases[] = {
      {"plain", plain.Url("/drop?secret=SEKRIT")},
      {"tls", server_.Url("/drop?secret=SEKRIT")},
  };
  Options opts = Opts();
  opts.schemes = {"https", "http"};
  Client client(opts);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = client.DoDetailed(Context(), Request{.url = c.url});
    ASSERT_FALSE(res.has_value());
    ExpectFailure(res.error().error, kTransport);
    // The header ended before the body broke, so the 200 is kept next to the transport error.
    EXPECT_EQ(res.error().status, 200);
  }
}

// libcurl itself takes a close before the header's blank line for an answer
// with the status read and no body; that must not pass for a real one.
TEST_F(ClientTest, HeaderCutShortIsNoAnswer) {
  FakeServer plain;
  struct Case {
    std::string name;
    FakeAnswer answer;
  };
  // In every row the header's blank line never arrives, so header_done stays false. Even a result
  // of CURLE_OK is then turned into kTransport with status 0. The last row sends no status line at
  // all.
  const Case cases[] = {
      {"200 closed mid header", FakeAnswer{.status = 200, .close_mid_header = true}},
      {"200 announcing a body, closed mid header",
       FakeAnswer{.status = 200,
                  .headers = {{"Content-Type", "application/json"}},
                  .body = "{}",
                  .close_mid_header = true}},
      {"503 closed mid header", FakeAnswer{.status = 503, .close_mid_header = true}},
      {"closed before answering", FakeAnswer{.close_before_answer = true}},
  };
  Options opts = Opts();
  opts.schemes = {"https", "http"};
  Client client(opts);
  for (const Case& c : cases) {
    // Each row runs on both servers; the /cut route is set again before each call.
    for (FakeServer* server : {&plain, &server_}) {
      SCOPED_TRACE(c.name + (server == &plain ? ", plain" : ", tls"));
      server->Route("/cut", c.answer);
      auto res = client.DoDetailed(Context(), Request{.url = server->Url("/cut?secret=SEKRIT")});
      ASSERT_FALSE(res.has_value()) << res->status;
      ExpectFailure(res.error().error, kTransport);
      EXPECT_EQ(res.error().status, 0);
    }
  }
}

// Calls in turn reuse one connection, but never one that a call left in the
// middle of an answer: the late answer would be read as the next call's.
TEST_F(ClientTest, CallsInTurnShareAConnectionUntilOneEndsEarly) {
  server_.Route("/busy", FakeAnswer{.status = 503});
  server_.Route("/ok", FakeAnswer{.body = "ok"});
  server_.Route("/late", FakeAnswer{.body = "late", .delay = 2s});
  server_.Route("/cut", FakeAnswer{.body = "0123456789", .drop_mid_body = true});
  Client client(Opts());
  struct Step {
    std::string name;
    std::string path;
    std::function<Context()> ctx;
    int want_status;  // 0: the call fails
    bool same_connection;  // as the step before
  };
  // Completed calls hand their transfer back to the pool, so the next call reuses its connection,
  // 503 answers included. The deadline-cut call still rides the pooled connection, but the next
  // call is expected on a new one; so is the call after the cut body.
  const Step steps[] = {
      {"first call", "/busy", [] { return Context(); }, 503, false},
      {"an error answer keeps the connection", "/ok", [] { return Context(); }, 200, true},
      {"again", "/busy", [] { return Context(); }, 503, true},
      {"a call cut by its deadline", "/late", [] { return Context().WithTimeout(200ms); }, 0,
       true},
      {"after the time-out", "/ok", [] { return Context(); }, 200, false},
      {"a body cut short", "/cut", [] { return Context(); }, 0, true},
      {"after the cut", "/ok", [] { return Context(); }, 200, false},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& st = steps[i];
    SCOPED_TRACE(st.name);
    // Every step posts "{}", so reuse is checked for requests that carry a body.
    Request req{.method = "POST", .url = server_.Url(st.path), .body = std::string("{}")};
    auto res = client.Do(st.ctx(), req);
    if (st.want_status == 0) {
      EXPECT_FALSE(res.has_value());
    } else {
      ASSERT_TRUE(res.has_value()) << res.error().message();
      EXPECT_EQ(res->status, st.want_status);
      if (st.want_status == 200) {
        EXPECT_EQ(res->body, "ok");
      }
    }
    ASSERT_TRUE(server_.WaitForRequests(i + 1, 5s));
    if (i == 0) continue;
    const auto got = server_.requests();
    // The server sees the client's source port; the same port means the same TCP connection.
    EXPECT_EQ(got[i].peer_port == got[i - 1].peer_port, st.same_connection);
  }
}

TEST_F(ClientTest, ConcurrentCallsKeepTheirOwnAnswers) {
  // The server echoes each request's target, so an answer read on the wrong transfer would show
  // another thread's target.
  server_.Handle([](const testutil::RecordedRequest& r) { return FakeAnswer{.body = r.target}; });
  Client client(Opts());
  // As many threads as the client keeps idle transfers.
  constexpr int kThreads = 8;
  constexpr int kCalls = 5;
  std::vector<std::vector<std::string>> got(kThreads);
  {
    // The threads live in this block, which closes before got is checked.
    std::vector<thread::Thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kCalls; ++i) {
          std::string target = "/t" + std::to_string(t) + "?i=" + std::to_string(i);
          auto res = client.Do(Context(), Request{.url = server_.Url(target)});
          got[t].push_back(res ? res->body : "error");
        }
      });
    }
  }
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kCalls; ++i) {
      EXPECT_EQ(got[t][i], "/t" + std::to_string(t) + "?i=" + std::to_string(i));
    }
  }
}

}  // namespace
}  // namespace tavrin::httpclient
