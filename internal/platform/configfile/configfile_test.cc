/*
 * Tests the configuration helpers. The capped read runs against real files in a fresh temporary
 * directory; the JSON scan, host:port split and path joining run through tables of inputs and
 * expected outputs.
 */
#include "internal/platform/configfile/configfile.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace tavrin::configfile {
namespace {

namespace fs = std::filesystem;

class ReadCappedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "configfile_test.XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, so tmpl then names the created directory; a failure
    // stops the test before dir_ is used.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Write(const std::string& content) {
    // Every call writes the same file name, so a second Write replaces the first content.
    const std::string p = (fs::path(dir_) / "f.json").string();
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

  std::string dir_;
};

TEST_F(ReadCappedTest, ReadsOneByteBeyondTheCapAndNoMore) {
  const std::string path = Write(std::string(100, 'x'));
  // A file exactly at the cap comes back whole at 100 bytes, while a cap of 10 returns 11, the one
  // extra byte that marks the file as too big.
  auto at_cap = ReadCapped(path, 100);
  ASSERT_TRUE(at_cap.has_value());
  EXPECT_EQ(at_cap->size(), 100u);
  auto over = ReadCapped(path, 10);
  ASSERT_TRUE(over.has_value());
  EXPECT_EQ(over->size(), 11u);
}

TEST_F(ReadCappedTest, RefusesANulInThePathAndReportsTheSystemError) {
  const std::string path = Write("{}");
  auto nul = ReadCapped(path + std::string("\0x", 2), 100);
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().message(), "path holds a NUL byte");

  const std::string missing = (fs::path(dir_) / "missing.json").string();
  auto gone = ReadCapped(missing, 100);
  ASSERT_FALSE(gone.has_value());
  // The message is the path followed by the system text for a missing file.
  EXPECT_EQ(gone.error().message(), missing + ": No such file or directory");
}

TEST(FirstValueEndTest, EndsWhereTheFirstValueCloses) {
  struct Case {
    std::string_view text;
    size_t end;
  };
  // Each end is one past the first value. In the first case the "}" inside the string is skipped,
  // so the object closes at 9. "x" starts no value and ends at 1. In the last case the escaped
  // backslash lets the following quote close the string, giving 10.
  const Case cases[] = {
      {R"({"a":"}"} {})", 9},
      {R"( [1,[2]] x)", 8},
      {R"("a\"b" 1)", 6},
      {"true false", 4},
      {"-1.5e3,", 6},
      {R"({"a":{)", 6},
      {"", 0},
      {"   ", 3},
      {"x", 1},
      {R"({"k":"\\"}  )", 10},
  };
  for (const Case& c : cases) EXPECT_EQ(FirstValueEnd(c.text), c.end) << c.text;
}

TEST(SplitHostPortTest, SplitsAndJudgesThePort) {
  struct Case {
    std::string_view in;
    bool split;
    std::string_view host;
    std::string_view port;
    bool valid_port;
  };
  // ":80" splits with an empty host and a valid port, while "h:0" splits but fails ValidPort.
  const Case cases[] = {
      {"127.0.0.1:8088", true, "127.0.0.1", "8088", true},
      {"[::1]:1", true, "::1", "1", true},
      {"[fd00::1]:65535", true, "fd00::1", "65535", true},
      {":80", true, "", "80", true},
      {"h:0", true, "h", "0", false},
      {"h:65536", true, "h", "65536", false},
      {"h:+80", true, "h", "+80", false},
      {"h:", true, "h", "", false},
      {"127.0.0.1", false, "", "", false},
      {"::1:80", false, "", "", false},
      {"[::1]80", false, "", "", false},
      {"[::1]:[80]", false, "", "", false},
      {"a]:80", false, "", "", false},
  };
  for (const Case& c : cases) {
    std::string_view host;
    std::string_view port;
    ASSERT_EQ(SplitHostPort(c.in, &host, &port), c.split) << c.in;
    if (!c.split) continue;
    EXPECT_EQ(host, c.host) << c.in;
    EXPECT_EQ(port, c.port) << c.in;
    EXPECT_EQ(ValidPort(port), c.valid_port) << c.in;
  }
}

TEST(PathTest, JoinsAndCleansLexically) {
  struct Case {
    std::string_view dir;
    std::string_view name;
    std::string_view joined;
  };
  // "/" joined with "../../x" gives "/x" because ".." at the root is dropped, while ".." with
  // "../x" keeps both and gives "../../x".
  const Case cases[] = {
      {"conf", "game.json", "conf/game.json"},
      {"/etc/tavrin/", "../games//a.json", "/etc/games/a.json"},
      {"/", "../../x", "/x"},
      {"..", "../x", "../../x"},
      {"./a/./b", "", "a/b"},
      {"", "a/../..", ".."},
      {"a", "..", "."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JoinPath(c.dir, c.name), c.joined) << c.dir << " + " << c.name;
  }
  EXPECT_EQ(DirPath("central.json"), ".");
  EXPECT_EQ(DirPath("conf/central.json"), "conf");
  EXPECT_EQ(DirPath("/central.json"), "/");
  EXPECT_EQ(AbsolutePath("/a/./b/.."), "/a");
}

}  // namespace
}  // namespace tavrin::configfile
