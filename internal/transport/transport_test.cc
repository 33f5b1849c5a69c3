/*
 * Checks SafeURL against a table of base URLs, and checks how the shared client handles redirects.
 * The table runs each URL with its allow flag and compares the verdict. The redirect test points
 * one fake-server path at a second path under each redirect status. It then confirms that the
 * client returns that status and Location as the answer, and that the second path is never
 * requested.
 */
#include "internal/transport/transport.h"

#include <gtest/gtest.h>

#include "internal/platform/context/context.h"
#include "internal/platform/testing/fake_server.h"

namespace tavrin::transport {
namespace {

// One row of the SafeURL table: the URL text, the allow_private_http flag it is checked with, and
// the expected verdict.
struct SafeCase {
  const char* url;
  bool allow;
  bool want;
};

TEST(SafeURLTest, Table) {
  const SafeCase cases[] = {
      {"https://relay.example.com", false, true},
      {"https://relay.example.com/base/", true, true},
      {"HTTPS://relay.example.com:8443/x", false, true},
      {"http://127.0.0.1:8080", true, true},
      {"http://127.9.9.9", true, true},
      {"http://[::1]:9000/r", true, true},
      {"http://10.1.2.3", true, true},
      {"http://172.31.255.255", true, true},
      {"http://172.16.0.1", true, true},
      {"http://192.168.0.10", true, true},
      {"http://[fd00::1]", true, true},
      {"http://[fc00::1]", true, true},
      {"http://[::ffff:10.0.0.1]", true, true},
      {"http://[::ffff:8.8.8.8]", true, false},
      {"http://172.32.0.1", true, false},
      {"http://172.15.255.255", true, false},
      {"http://100.64.0.1", true, false},
      {"http://169.254.1.1", true, false},
      {"http://0.0.0.0", true, false},
      {"http://[fe80::1]", true, false},
      {"http://8.8.8.8", true, false},
      {"http://127.0.0.1", false, false},
      {"http://localhost:8080", true, false},
      {"http://relay.internal", true, false},
      {"https://user@relay.example.com", false, false},
      {"https://@relay.example.com", false, false},
      {"https://relay.example.com/?a=1", false, false},
      {"https://relay.example.com/#frag", false, false},
      // Callers append paths to the text, so even an empty query or fragment fails.
      {"https://relay.example.com/?", false, false},
      {"https://relay.example.com/#", false, false},
      {"https:///path", false, false},
      {"https://:8443/x", false, false},
      {"ftp://relay.example.com", true, false},
      {"relay.example.com", true, false},
      {"", true, false},
      {"http://[fe80::1%25eth0]", true, false},
  };
  for (const auto& c : cases) {
    // The URL and flag are streamed into the failure message, so a failing row names itself.
    EXPECT_EQ(SafeURL(c.url, c.allow), c.want) << c.url << " allow=" << c.allow;
  }
}

// Callers judge a redirect's status themselves, so the client must hand it
// back as the answer and never go where it points.
TEST(ClientTest, HandsARedirectBackWithoutFollowingIt) {
  testutil::FakeServer server;
  server.Route("/moved", {.status = 200, .body = "followed"});
  // Each status re-routes /start while /moved stays fixed, so any follow by the client would show
  // up as a hit on /moved.
  for (int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    server.Route("/start", {.status = status,
                            .headers = {{"Location", server.Url("/moved")}},
                            .body = "see elsewhere"});
    // Comparing the request count before and after shows the client sent exactly one request per
    // status, with no retry or follow.
    const size_t before = server.requests().size();
    httpclient::Request req;
    req.method = "POST";
    req.url = server.Url("/start");
    req.body = "{}";
    auto resp = Client()->Do(Context(), req);
    ASSERT_TRUE(resp.has_value()) << resp.error().message();
    EXPECT_EQ(resp->status, status);
    EXPECT_EQ(resp->Header("Location"), server.Url("/moved"));
    EXPECT_EQ(server.requests().size(), before + 1);
  }
  // Checked once after the loop: none of the five statuses led the client to /moved.
  EXPECT_EQ(server.Hits("/moved"), 0u);
}

}  // namespace
}  // namespace tavrin::transport
