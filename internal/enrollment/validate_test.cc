/*
 * Pins the enrollment section's rules. A table runs Validate over edge cases of category shape,
 * URL scheme, host, userinfo, query, fragment and profile, and demands either success or one exact
 * error text. Two further tests fix which fields WriteConfig leaves out and which keys ReadConfig
 * accepts when unknown fields are refused.
 */
#include <gtest/gtest.h>

#include <string>

#include "internal/enrollment/worker.h"

namespace tavrin::enrollment {
namespace {

// Config is aggregate-initialised in the order category, URL, profile path, state path.
struct Case {
  const char* name;
  Config config;
  const char* want;  // empty: no error
};

TEST(EnrollmentValidateTest, Table) {
  // The category pattern allows one letter plus up to 63 more, so these 64 characters pass and 65
  // fail.
  const std::string c64 = "a" + std::string(63, 'b');
  const std::string c65 = "a" + std::string(64, 'b');
  // Validate checks the category before the URL, so a bad category fails even with enrollment off.
  // Hosts compare case-sensitively, so "LOCALHOST" over http is refused while an upper-case
  // "HTTPS" scheme passes. Trailing slashes pass because Validate does not strip them.
  const Case cases[] = {
      {"off", {}, ""},
      {"profile only", {"", "", "profile.json", ""}, "App enrollment URL required"},
      {"upper-case category without url", {"Games", "", "", ""}, "invalid enrollment category"},
      {"https without category",
       {"", "https://r.example", "p.json", ""},
       "application category required"},
      {"category of 64", {c64, "https://r.example", "p.json", ""}, ""},
      {"category of 65", {c65, "https://r.example", "p.json", ""}, "invalid enrollment category"},
      {"category starting with digit",
       {"1game", "https://r.example", "p.json", ""},
       "invalid enrollment category"},
      {"category starting with underscore",
       {"_g", "https://r.example", "p.json", ""},
       "invalid enrollment category"},
      {"category starting with dash",
       {"-g", "https://r.example", "p.json", ""},
       "invalid enrollment category"},
      {"http loopback", {"game", "http://127.0.0.1", "p.json", ""}, ""},
      {"http loopback with port and path",
       {"game", "http://127.0.0.1:9000/reg/", "p.json", ""},
       ""},
      {"http localhost", {"game", "http://localhost:8080", "p.json", ""}, ""},
      {"http localhost in capitals",
       {"game", "http://LOCALHOST:8080", "p.json", ""},
       "App enrollment requires HTTPS"},
      {"http ipv6 loopback", {"game", "http://[::1]:8080", "p.json", ""}, ""},
      {"http private", {"game", "http://10.0.0.5", "p.json", ""}, "App enrollment requires HTTPS"},
      {"ftp", {"game", "ftp://r.example", "p.json", ""}, "App enrollment requires HTTPS"},
      {"https in capitals", {"game", "HTTPS://r.example", "p.json", ""}, ""},
      {"userinfo", {"game", "https://u@r.example", "p.json", ""}, "invalid App enrollment URL"},
      {"empty userinfo",
       {"game", "https://@r.example", "p.json", ""},
       "invalid App enrollment URL"},
      {"query", {"game", "https://r.example/?a=1", "p.json", ""}, "invalid App enrollment URL"},
      {"fragment", {"game", "https://r.example/#f", "p.json", ""}, "invalid App enrollment URL"},
      // A lone "?" or "#" would make every appended path wrong.
      {"bare question mark",
       {"game", "https://r.example/?", "p.json", ""},
       "invalid App enrollment URL"},
      {"bare hash", {"game", "https://r.example/#", "p.json", ""}, "invalid App enrollment URL"},
      {"no host", {"game", "https:///x", "p.json", ""}, "invalid App enrollment URL"},
      {"not a url", {"game", "r.example", "p.json", ""}, "invalid App enrollment URL"},
      {"no profile", {"game", "https://r.example", "", ""}, "App backend profile source required"},
      {"trailing slashes", {"game", "https://r.example/reg//", "p.json", ""}, ""},
  };
  for (const auto& c : cases) {
    auto st = Validate(c.config);
    if (std::string(c.want).empty()) {
      // gtest evaluates the streamed message only when the check fails, so error() is read only
      // when Validate really returned an error.
      EXPECT_TRUE(st.has_value()) << c.name << ": " << st.error().message();
    } else {
      // ASSERT ends the test at the first case that wrongly passes, since error() must not be read
      // from a success.
      ASSERT_FALSE(st.has_value()) << c.name;
      EXPECT_EQ(st.error().message(), c.want) << c.name;
    }
  }
}

TEST(EnrollmentConfigTest, WrittenFormLeavesOutEmptyCategoryAndStatePath) {
  json::Writer w;
  // The state path is never written and an empty category is dropped, while url and profilePath
  // appear even when empty.
  WriteConfig(w, {"", "", "", "/secret/state.json"});
  EXPECT_EQ(std::move(w).Finish().value(), R"({"url":"","profilePath":""})");
  json::Writer w2;
  WriteConfig(w2, {"game", "https://r.example", "/p.json", "/s"});
  EXPECT_EQ(std::move(w2).Finish().value(),
            R"({"category":"game","url":"https://r.example","profilePath":"/p.json"})");
}

TEST(EnrollmentConfigTest, ReadRefusesUndeclaredKeysAndIgnoresStatePath) {
  Config c;
  // The upper-case key must be accepted even with unknown fields refused, so the decoder's key
  // matching has to ignore case.
  auto v = json::Parse(R"({"CATEGORY":"game","url":"https://r.example"})").value();
  ASSERT_TRUE(ReadConfig(v, &c, {.disallow_unknown_fields = true}).has_value());
  EXPECT_EQ(c.Category, "game");
  // statePath is not among ReadConfig's declared fields, so with unknown fields refused this
  // decode must fail.
  auto bad = json::Parse(R"({"statePath":"/x"})").value();
  EXPECT_FALSE(ReadConfig(bad, &c, {.disallow_unknown_fields = true}).has_value());
}

}  // namespace
}  // namespace tavrin::enrollment
