/*
 * Tests the fake platform over real HTTPS through httpclient. A known-answer test compares
 * PlatformSignature with HMACs computed elsewhere. The fixture starts a FakePlatform with two
 * games under "/base", writes its CA into a fresh temporary directory and builds a client that
 * trusts it. One test sends reports edited after signing and checks the fault each one records.
 * The other scripts answers per event id and checks the replies, the report counts, the unfollowed
 * redirect and the 404.
 */
#include "tests/fakes/fake_platform.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/platform/httpclient/client.h"

namespace tavrin::fakes {
namespace {

using namespace std::chrono_literals;

// Computed outside this code, e.g.
//   printf '%s' 'machine-71700000000' | openssl dgst -sha256 -hmac 'kat-secret-1'
TEST(PlatformSignatureTest, KnownAnswers) {
  struct Case {
    std::string name, secret, identity, timestamp, body, want;
  };
  // The "+" and zero-padded timestamps are signed as given; PlatformSignature does no validation
  // of its own.
  const Case cases[] = {
      {"empty body", "kat-secret-1", "machine-7", "1700000000", "",
       "08f6ddd6e451179fa883606143c15be2a707756daeb1b453738274abc589fa93"},
      {"another secret", "kat-secret-2", "machine-7", "1700000000", "",
       "99190ddec0053288f90b8ec517844795520eceddcf8f2edcaf021450c280fc0c"},
      {"plus sign, a body and a secret with spaces", "kat secret with spaces", "machine-7",
       "+1700000000", R"({"a":1})",
       "7f532b170d24c29a887530f5efc6c01150a0d1e9552d3302e1ce9fa3b5c1ea23"},
      {"zero-padded timestamp and a report body", "kat-secret-1", "machine-7", "0001700000000",
       R"({"fieldLabels":{},"players":[{"cdkey":"GOLD","playerId":"p1"}]})",
       "1f6237f8bf8ddc3de57455b908581e209e6b3cdf4db99a044a61147368e715da"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PlatformSignature(c.secret, c.identity, c.timestamp, c.body), c.want);
  }
}

class FakePlatformTest : public ::testing::Test {
 protected:
  FakePlatformTest() {
    // mkdtemp replaces the trailing XXXXXX inside tmpl's buffer, and that path becomes dir_.
    std::string tmpl = (std::filesystem::temp_directory_path() / "fake_platform.XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    // This runs in the constructor body, after platform_ has been built as a member.
    platform_.WriteCaFile(dir_ / "ca.pem");
    httpclient::Options opts;
    opts.ca_file = (dir_ / "ca.pem").string();
    opts.proxy_env.emplace();
    client_ = std::make_unique<httpclient::Client>(opts);
  }
  ~FakePlatformTest() override {
    // Held answers are released before the members are torn down.
    platform_.Release();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // A report as a relay would sign it, then changed by `edit`.
  httpclient::Request Report(
      std::string event_id, std::string body,
      const std::function<void(httpclient::Request&)>& edit = [](httpclient::Request&) {}) {
    httpclient::Request req{.method = "POST", .url = platform_.Url() + "/api/bounty/game/report"};
    req.headers = FakePlatform::CommandHeaders(kGame, body);
    // Appended after signing; the event id is not part of the signed message.
    req.headers.emplace_back("X-Event-Id", std::move(event_id));
    req.body = std::move(body);
    // Edits come after signing, so a changed body no longer matches the signature, while header
    // edits can be re-signed by the case itself.
    edit(req);
    return req;
  }

  // Matches names exactly and replaces every match; a header that is absent is not added.
  static void Set(httpclient::Request& req, std::string_view name, std::string value) {
    for (auto& [n, v] : req.headers) {
      if (n == name) v = value;
    }
  }

  const PlatformGame kGame{"machine-7", "self_game", "platform secret 1"};
  std::filesystem::path dir_;
  // The second game supplies a different secret for the wrong-secret case.
  FakePlatform platform_{{kGame, {"machine-8", "self_app", "platform secret 2"}}, "/base"};
  std::unique_ptr<httpclient::Client> client_;
};

TEST_F(FakePlatformTest, ChecksEachReportsSignatureHeaders) {
  const std::string body = R"({"fieldLabels":{},"players":[{"cdkey":"C","playerId":"p"}]})";
  // Captured once and shared by the cases: 400 s earlier falls outside the 300 s window.
  const std::string now = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count());
  struct Case {
    std::string name;
    std::function<void(httpclient::Request&)> edit;
    std::string fault;
  };
  const std::vector<Case> cases = {
      {"as signed", [](httpclient::Request&) {}, ""},
      {"body changed after signing", [](httpclient::Request& r) { r.body->back() = ' '; },
       "bad signature"},
      {"signed with another game's secret",
       [&](httpclient::Request& r) {
         // Signs machine-7's message with machine-8's secret and sends the same timestamp, so only
         // the key differs.
         Set(r, "X-Game-Signature",
             PlatformSignature("platform secret 2", "machine-7", now, *r.body));
         Set(r, "X-Game-Timestamp", now);
       },
       "bad signature"},
      {"type in capitals", [](httpclient::Request& r) { Set(r, "X-Game-Type", "SELF_GAME"); },
       "unknown game"},
      {"plus sign", [](httpclient::Request& r) { Set(r, "X-Game-Timestamp", "+1"); },
       "timestamp not plain decimal"},
      {"400 s old",
       [&](httpclient::Request& r) {
         Set(r, "X-Game-Timestamp", std::to_string(std::stoll(now) - 400));
       },
       "timestamp out of range"},
      {"authorization sent",
       [](httpclient::Request& r) { r.headers.emplace_back("Authorization", "Bearer x"); },
       "authorization sent"},
      {"no content type", [](httpclient::Request& r) { r.headers.erase(r.headers.begin()); },
       "content type"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // A distinct id per case lets ReportsFor return just this case's report.
    const std::string id = "ev-" + std::to_string(i);
    auto res = client_->Do(Context(), Report(id, body, cases[i].edit));
    ASSERT_TRUE(res.has_value()) << res.error().message();
    // Every case gets the default receipt, because a fault is only recorded and never changes the
    // answer.
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, FakePlatform::ValidReceiptBody());
    std::vector<PlatformReport> got = platform_.ReportsFor(id);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].fault, cases[i].fault);
  }
}

TEST_F(FakePlatformTest, AnswersByEventIdAndNeverFollowsItself) {
  platform_.ScriptEvent("busy", FakePlatform::Status(503));
  platform_.ScriptEvent("moved", platform_.Redirect());
  // 70000 bytes is expected to exceed the client's size limit, giving kTooLarge.
  platform_.ScriptEvent("big", FakePlatform::Oversized(500, 70000));
  platform_.ScriptEvent("gone", FakePlatform::CloseWithoutAnswer());
  auto busy = client_->Do(Context(), Report("busy", "{}"));
  ASSERT_TRUE(busy.has_value());
  EXPECT_EQ(busy->status, 503);
  auto moved = client_->Do(Context(), Report("moved", "{}"));
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->status, 302);
  EXPECT_TRUE(moved->Header("Location").ends_with(platform_.WatchedPath()));
  auto big = client_->DoDetailed(Context(), Report("big", "{}"));
  ASSERT_FALSE(big.has_value());
  EXPECT_TRUE(big.error().error.Is(httpclient::kTooLarge));
  auto gone = client_->DoDetailed(Context(), Report("gone", "{}"));
  ASSERT_FALSE(gone.has_value());
  // Status 0 because the server closed without sending an answer.
  EXPECT_EQ(gone.error().status, 0);
  // All four reports are recorded, even the two whose answers failed at the client.
  EXPECT_EQ(platform_.reports().size(), 4u);
  EXPECT_EQ(platform_.WatchedHits(), 0u);
  // A path outside the report path gets 404 and adds no report, so the count stays 4.
  auto elsewhere = client_->Do(Context(), httpclient::Request{.url = platform_.Url() + "/other"});
  ASSERT_TRUE(elsewhere.has_value());
  EXPECT_EQ(elsewhere->status, 404);
  EXPECT_EQ(platform_.reports().size(), 4u);
}

}  // namespace
}  // namespace tavrin::fakes
