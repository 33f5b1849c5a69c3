/*
 * Checks the request-signing helpers against a fixed clock at kNow. Signature is compared with
 * known HMAC-SHA256 hex digests, Signed with the exact header list it leaves, and Verify with a
 * table of accepted and rejected header sets covering timestamp form and window, identity, type,
 * signature encoding and body, plus repeated headers.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/platform/http/request.h"
#include "internal/platform/httpclient/client.h"
#include "internal/platform/time/time.h"
#include "internal/transport/transport.h"

namespace tavrin::transport {
namespace {

constexpr int64_t kNow = 1700000000;
constexpr std::string_view kSecret = "kat-secret-1";
constexpr std::string_view kCommand = R"({"action":"register_cdkey","cdkey":"ABC"})";

// Computed outside this code: printf '%s' "<identity><timestamp><body>" |
// openssl dgst -sha256 -hmac "<secret>".
TEST(SignatureTest, KnownAnswers) {
  struct Case {
    std::string_view secret, identity, timestamp, body, want;
  };
  // The signature covers the timestamp's text, so "+1700000000", "01700000000" and "1700000000"
  // each give a different digest.
  const Case cases[] = {
      {kSecret, "machine-7", "1700000000", "",
       "08f6ddd6e451179fa883606143c15be2a707756daeb1b453738274abc589fa93"},
      {kSecret, "machine-7", "1700000000", kCommand,
       "f3ecda13f9d9f071dcac918d6f6c154515910daa330846a9a1b833e362287be6"},
      {"kat secret 2 ", "m-2", "+001700000000", "{}",
       "cae7f602815b351b34df21b5f62401d655d73fafc9256901ef1adc678cd6f340"},
      {kSecret, "machine-7", "+1700000000", "",
       "66023cc52cdf5a5525254ff434ef3503a447fb81602786d8e0c58e994641377c"},
      {kSecret, "machine-7", "01700000000", "",
       "daaf107c25974888f42a7b4097698962b6b1756795d91b2fad782595f1e57dcc"},
  };
  for (const Case& c : cases) {
    // The timestamp is printed on failure because it is what most cases vary.
    EXPECT_EQ(Signature(c.secret, c.identity, c.timestamp, c.body), c.want) << c.timestamp;
  }
}

TEST(SignedTest, ReplacesTheSixHeadersInOrderAndKeepsTheRest) {
  const FakeClock clock = FakeClock::AtUnixSeconds(kNow);
  httpclient::Request req;
  req.url = "https://platform.example/api";
  req.body = std::string(kCommand);
  // content-type in lower case and X-GAME-ID with another value are set names in other letter
  // cases; Accept is a header Signed does not set.
  req.headers = {{"content-type", "text/plain"}, {"Accept", "*/*"}, {"X-GAME-ID", "old"}};
  Signed(req, kSecret, "machine-7", "self_game", "ev-1", kCommand, clock);

  // Accept keeps its place; the old Content-Type and X-Game-Id are dropped, and all six set
  // headers follow in fixed order. The signature equals the second known answer, since the inputs
  // are the same.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"Accept", "*/*"},
      {"Content-Type", "application/json"},
      {"X-Game-Id", "machine-7"},
      {"X-Game-Type", "self_game"},
      {"X-Game-Timestamp", "1700000000"},
      {"X-Event-Id", "ev-1"},
      {"X-Game-Signature", "f3ecda13f9d9f071dcac918d6f6c154515910daa330846a9a1b833e362287be6"},
  };
  EXPECT_EQ(req.headers, want);
  // Body and URL are left as given: Signed signs its body argument and does not read req.body.
  EXPECT_EQ(req.body, std::string(kCommand));
  EXPECT_EQ(req.url, "https://platform.example/api");
}

TEST(VerifyTest, Table) {
  const FakeClock clock = FakeClock::AtUnixSeconds(kNow);
  const std::string good = "f3ecda13f9d9f071dcac918d6f6c154515910daa330846a9a1b833e362287be6";
  auto at = [](int64_t t) { return std::to_string(t); };
  auto sign = [](std::string_view ts) { return Signature(kSecret, "machine-7", ts, kCommand); };
  // Upper-casing the whole digest must still verify.
  std::string upper = good;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  struct Case {
    const char* name;
    std::vector<http::Headers::Field> headers;
    std::string_view body = kCommand;
    bool want;
  };
  // Puts the headers in an order other than Signed's, since Verify looks them up by name.
  auto with = [&](std::string ts, std::string sig, std::string id = "machine-7",
                  std::string type = "self_game") {
    return std::vector<http::Headers::Field>{{"X-Game-Timestamp", std::move(ts)},
                                             {"X-Game-Id", std::move(id)},
                                             {"X-Game-Type", std::move(type)},
                                             {"X-Game-Signature", std::move(sig)}};
  };
  // From the table: the window is inclusive, so 300 s either way passes and 301 fails. A plus sign
  // or leading zero passes only when signed as sent. Timestamps that are empty, fractional,
  // spaced, beyond int64 or made of signs alone fail. Identity and type must match exactly, letter
  // case included, and the signature must decode to exactly 32 bytes.
  const Case cases[] = {
      {"valid", with("1700000000", good), kCommand, true},
      {"upper-case hex", with("1700000000", upper), kCommand, true},
      {"300 s behind", with(at(kNow - 300), sign(at(kNow - 300))), kCommand, true},
      {"300 s ahead", with(at(kNow + 300), sign(at(kNow + 300))), kCommand, true},
      {"301 s behind", with(at(kNow - 301), sign(at(kNow - 301))), kCommand, false},
      {"301 s ahead", with(at(kNow + 301), sign(at(kNow + 301))), kCommand, false},
      {"plus sign signed as sent", with("+1700000000", sign("+1700000000")), kCommand, true},
      {"plus sign signed plain", with("+1700000000", good), kCommand, false},
      {"leading zero signed as sent", with("01700000000", sign("01700000000")), kCommand, true},
      {"plus minus", with("+-1700000000", sign("+-1700000000")), kCommand, false},
      {"lone plus", with("+", sign("+")), kCommand, false},
      {"empty timestamp", with("", sign("")), kCommand, false},
      {"fraction", with("1700000000.0", sign("1700000000.0")), kCommand, false},
      {"space", with(" 1700000000", sign(" 1700000000")), kCommand, false},
      {"beyond int64", with("99999999999999999999", sign("99999999999999999999")), kCommand, false},
      {"identity case", with("1700000000", good, "Machine-7"), kCommand, false},
      {"type case", with("1700000000", good, "machine-7", "Self_game"), kCommand, false},
      {"type absent", with("1700000000", good, "machine-7", ""), kCommand, false},
      {"62 hex", with("1700000000", good.substr(0, 62)), kCommand, false},
      {"66 hex", with("1700000000", good + "00"), kCommand, false},
      {"not hex", with("1700000000", "g" + good.substr(1)), kCommand, false},
      {"body byte changed", with("1700000000", good),
       R"({"action":"register_cdkey","cdkey":"ABD"})", false},
      {"no headers", {}, kCommand, false},
  };
  for (const Case& c : cases) {
    http::Headers headers;
    for (const auto& [k, v] : c.headers) headers.Add(k, v);
    // Every case carries an event id; its value does not enter Verify's decision.
    headers.Add("X-Event-Id", "anything");
    EXPECT_EQ(Verify(headers, kSecret, "machine-7", "self_game", c.body, clock), c.want) << c.name;
  }
}

TEST(VerifyTest, OnlyTheFirstOfRepeatedHeadersCounts) {
  const FakeClock clock = FakeClock::AtUnixSeconds(kNow);
  const std::string good = "f3ecda13f9d9f071dcac918d6f6c154515910daa330846a9a1b833e362287be6";
  http::Headers first_good;
  first_good.Add("X-Game-Timestamp", "1700000000");
  // The cases expect only the first value of each repeated header to count, so the later "1" and
  // "00" are ignored.
  first_good.Add("X-Game-Timestamp", "1");
  first_good.Add("X-Game-Id", "machine-7");
  first_good.Add("X-Game-Type", "self_game");
  first_good.Add("X-Game-Signature", good);
  first_good.Add("X-Game-Signature", "00");
  EXPECT_TRUE(Verify(first_good, kSecret, "machine-7", "self_game", kCommand, clock));

  http::Headers first_bad;
  // A wrong first identity fails although the correct one follows.
  first_bad.Add("X-Game-Id", "other");
  first_bad.Add("X-Game-Id", "machine-7");
  first_bad.Add("X-Game-Timestamp", "1700000000");
  first_bad.Add("X-Game-Type", "self_game");
  first_bad.Add("X-Game-Signature", good);
  EXPECT_FALSE(Verify(first_bad, kSecret, "machine-7", "self_game", kCommand, clock));
}

}  // namespace
}  // namespace tavrin::transport
