/*
 * Checks the log line format end to end: FormatValue's quoting case by case, each level and Print
 * in a fixed local zone, redaction through chained WithSecrets loggers and Redact, and FdSink
 * keeping concurrent lines whole.
 */
#include "internal/platform/log/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "internal/platform/thread/thread.h"

namespace tavrin::log {
namespace {

struct QuoteCase {
  const char* name;
  std::string in;
  std::string out;
};

// Each case isolates one quoting trigger; a backslash alone leaves a value bare, but once the
// value is quoted for another reason the backslash is escaped.
TEST(FormatValueTest, QuotesOnlyWhatNeedsIt) {
  const QuoteCase cases[] = {
      {"plain", "abc", "abc"},
      {"empty", "", R"("")"},
      {"space", "a b", R"("a b")"},
      {"quote", R"(a"b)", R"("a\"b")"},
      {"equals", "a=b", R"("a=b")"},
      {"backslash alone stays bare", R"(a\b)", R"(a\b)"},
      {"backslash inside quotes", R"(a\ b)", R"("a\\ b")"},
      {"newline", "a\nb", R"("a\nb")"},
      {"carriage return and tab", "\r\t", R"("\r\t")"},
      {"other control", std::string("a\x01", 2), R"("a\x01")"},
      {"nul", std::string("\0", 1), R"("\x00")"},
      {"delete", "a\x7f", R"("a\x7f")"},
      {"C1 control", "a\xc2\x85", R"("a\xc2\x85")"},
      {"valid UTF-8 stays bare", "h\xc3\xa9llo", "h\xc3\xa9llo"},
      {"valid UTF-8 kept inside quotes", "\xc3\xa9 x", "\"\xc3\xa9 x\""},
      {"invalid UTF-8", "a\xff", R"("a\xff")"},
      {"truncated sequence", "\xe4\xb8", R"("\xe4\xb8")"},
      {"error text", "open db: no such file", R"("open db: no such file")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatValue(c.in), c.out) << c.name;
  }
}

class LocalZone : public ::testing::Test {
 protected:
  // A POSIX zone string needs no zone database: local time is UTC+8.
  void SetUp() override {
    // The previous TZ is kept so TearDown can restore it, or unset it if there was none, leaving
    // later tests unaffected.
    if (const char* tz = getenv("TZ")) saved_ = tz, had_ = true;
    setenv("TZ", "CST-8", 1);
    // tzset makes the C library reread TZ; without it local time could still follow the old zone.
    tzset();
  }
  void TearDown() override {
    if (had_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string saved_;
  bool had_ = false;
};

TEST_F(LocalZone, LineLayoutInLocalTime) {
  // 2024-02-29T23:59:58Z is 2024-03-01 07:59:58 at UTC+8.
  FakeClock clock = FakeClock::AtUnixSeconds(1709251198);
  CaptureSink sink;
  Logger logger(sink, clock);
  logger.Info("game public service started",
              {{"listen", "127.0.0.1:8080"}, {"game", "g1"}, {"version", "0.7.6"}});
  logger.Warn("App enrollment synchronization failed", {{"error", "dial: refused"}});
  // An empty value is quoted so the key still shows a value; the int and bool become 3 and false
  // through Attr's own constructors.
  logger.Error("service stopped", {{"error", ""}, {"count", 3}, {"ok", false}});
  logger.Print("http: Accept error: too many open files; retrying in 5ms");

  std::vector<std::string> want = {
      "2024/03/01 07:59:58 INFO game public service started listen=127.0.0.1:8080 game=g1 "
      "version=0.7.6",
      R"(2024/03/01 07:59:58 WARN App enrollment synchronization failed error="dial: refused")",
      R"(2024/03/01 07:59:58 ERROR service stopped error="" count=3 ok=false)",
      "2024/03/01 07:59:58 http: Accept error: too many open files; retrying in 5ms",
  };
  EXPECT_EQ(sink.Lines(), want);
}

// Secrets go before quoting, so an escape can neither hide one nor be cut
// in half; a logger made from a filtering one keeps its secrets.
TEST(LoggerTest, SecretsNeverReachALine) {
  FakeClock clock = FakeClock::AtUnixSeconds(0);
  CaptureSink sink;
  const Logger base(sink, clock);
  // The empty secret must be ignored rather than match everywhere, and pa"ss holds a quote, which
  // only redaction before quoting can catch.
  const Logger outer = base.WithSecrets({"hunter2", "", "pa\"ss"});
  // hunter2hunter2x contains hunter2: trying the longest first turns it into one [redacted]
  // instead of [redacted][redacted]x.
  const Logger logger = outer.WithSecrets({"hunter2hunter2x", "tok"});
  logger.Warn("fail hunter2",
              {{"reason", "password=hunter2hunter2x user=\"pa\"ss\" tok tok"}, {"n", 2}});
  logger.Print("hunter2");
  // base was given no secrets, so its line keeps hunter2: WithSecrets leaves the logger it is
  // called on unchanged.
  base.Info("plain", {{"reason", "hunter2"}});

  const std::vector<std::string> lines = sink.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].substr(lines[0].find("WARN")),
            R"(WARN fail [redacted] reason="password=[redacted] user=\"[redacted]\" [redacted] )"
            R"([redacted]" n=2)");
  // The date and its space take 11 characters, so the next space follows the time at index 19 and
  // the text starts at 20.
  EXPECT_EQ(lines[1].substr(lines[1].find(' ', 11) + 1), "[redacted]");
  EXPECT_EQ(lines[2].substr(lines[2].find("INFO")), "INFO plain reason=hunter2");
}

TEST(RedactTest, ReplacesTheLongestSecretFirst) {
  EXPECT_EQ(Redact("pw=hunter2hunter2x and hunter2", {"hunter2", "", "hunter2hunter2x"}),
            "pw=[redacted] and [redacted]");
  EXPECT_EQ(Redact("nothing here", {}), "nothing here");
}

TEST(FdSinkTest, ConcurrentLinesNeverInterleave) {
  char path[] = "/tmp/tavrin_log_testXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  {
    FdSink sink(fd);
    Logger logger(sink);
    std::vector<thread::Thread> threads;
    // A 3000-byte value makes each line long, so lines written in pieces would likely interleave.
    const std::string payload(3000, 'x');
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 200; ++i) logger.Info("m", {{"t", t}, {"p", payload}});
      });
    }
    for (auto& th : threads) th.join();
  }
  // The sink and logger are gone before close, as FdSink does not own the descriptor.
  close(fd);
  std::ifstream in(path);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    // t is a single digit and the date always 19 characters, so every line has this length; a torn
    // or merged line changes it or its tail.
    ASSERT_EQ(line.size(), std::string("2024/01/01 00:00:00 INFO m t=0 p=").size() + 3000) << line;
    ASSERT_EQ(line.substr(line.size() - 3000), std::string(3000, 'x'));
  }
  EXPECT_EQ(count, 8 * 200);
  unlink(path);
}

}  // namespace
}  // namespace tavrin::log
