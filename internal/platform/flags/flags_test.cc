/*
 * Tests FlagSet against a fixture with a text flag holding a default, a boolean, and a text flag
 * that refuses empty values. Table-driven cases check the accepted syntaxes and final target
 * values, every boolean spelling, and for each failure or help request the outcome, exit code,
 * first output line and trailing usage text.
 */
#include "internal/platform/flags/flags.h"

#include <gtest/gtest.h>

#include <vector>

namespace tavrin::flags {
namespace {

// The game service's command line serves as the fixture.
struct Parsed {
  // A non-empty starting value lets the quoted default in kUsage and the "nothing" case show that
  // an unset flag leaves its target alone.
  std::string config = "config.local.json";
  bool version = false;
  std::string backup;
  ParseResult result;
};

// Builds a fresh FlagSet per call, so each case starts from the fixture defaults; the targets live
// in the returned Parsed, and the FlagSet only writes to them while Parse runs.
Parsed ParseGame(std::vector<std::string_view> args) {
  Parsed p;
  FlagSet fs("tavrin-game-service");
  fs.String("config", &p.config, "configuration file");
  fs.Bool("version", &p.version, "print build version");
  fs.String("backup", &p.backup,
            "write a consistent database snapshot to a new absolute path, then exit",
            Empty::kRefused);
  p.result = fs.Parse(args);
  return p;
}

// Flags appear sorted by name, booleans without the " string" suffix, and text defaults quoted, so
// an empty default shows as a pair of quotes.
constexpr const char* kUsage =
    "Usage of tavrin-game-service:\n"
    "  -backup string\n"
    "    \twrite a consistent database snapshot to a new absolute path, then exit (default "
    "\"\")\n"
    "  -config string\n"
    "    \tconfiguration file (default \"config.local.json\")\n"
    "  -version\n"
    "    \tprint build version (default false)\n";

TEST(FlagsTest, UsageListsEveryFlagInNameOrderWithDefaults) {
  // A lone -h is not declared here, so it yields the help outcome, exit code 0 and the bare usage
  // as output.
  Parsed p = ParseGame({"-h"});
  EXPECT_EQ(p.result.outcome, Outcome::kHelp);
  EXPECT_EQ(p.result.ExitCode(), 0);
  EXPECT_EQ(p.result.output, kUsage);
}

struct ParseCase {
  const char* name;
  std::vector<std::string_view> args;
  std::string config;
  bool version;
  std::string backup;
};

TEST(FlagsTest, AcceptedForms) {
  // Each row gives the arguments and the expected final values of config, version and backup;
  // every row must parse with empty output.
  const ParseCase cases[] = {
      {"nothing", {}, "config.local.json", false, ""},
      {"one dash with separate value", {"-config", "a.json"}, "a.json", false, ""},
      {"two dashes with equals", {"--config=b.json"}, "b.json", false, ""},
      {"value may start with a dash", {"-config", "-x"}, "-x", false, ""},
      {"empty value after equals", {"-config="}, "", false, ""},
      {"value holding equals", {"-config=a=b"}, "a=b", false, ""},
      {"last occurrence wins", {"-config", "a", "--config=b"}, "b", false, ""},
      {"bare boolean", {"-version"}, "config.local.json", true, ""},
      {"boolean with value", {"--version=TRUE"}, "config.local.json", true, ""},
      {"boolean false", {"-version=f", "-backup", "/x"}, "config.local.json", false, "/x"},
      {"double dash at the end", {"-config", "a", "--"}, "a", false, ""},
  };
  for (const auto& c : cases) {
    Parsed p = ParseGame(c.args);
    EXPECT_EQ(p.result.outcome, Outcome::kParsed) << c.name << ": " << p.result.output;
    EXPECT_EQ(p.result.output, "") << c.name;
    EXPECT_EQ(p.config, c.config) << c.name;
    EXPECT_EQ(p.version, c.version) << c.name;
    EXPECT_EQ(p.backup, c.backup) << c.name;
  }
}

TEST(FlagsTest, EveryBooleanSpelling) {
  for (std::string_view v : {"1", "t", "T", "true", "True", "TRUE"}) {
    // The true spellings start from false, and the false ones follow a bare -version that first
    // sets the flag, so each direction proves the value was actually written.
    Parsed p = ParseGame({std::string("-version=").append(v)});
    EXPECT_TRUE(p.version) << v;
  }
  for (std::string_view v : {"0", "f", "F", "false", "False", "FALSE"}) {
    std::string arg = std::string("-version=").append(v);
    Parsed p = ParseGame({"-version", arg});
    EXPECT_EQ(p.result.outcome, Outcome::kParsed) << v;
    EXPECT_FALSE(p.version) << v;
  }
}

struct FailCase {
  const char* name;
  std::vector<std::string_view> args;
  Outcome outcome;
  std::string first_line;
};

TEST(FlagsTest, FailuresAndHelp) {
  // Order within an argument list decides the outcome, because Parse stops at the first argument
  // it cannot accept or at help: {"-h","-nope"} is help but {"-nope","-h"} is a bad flag.
  const FailCase cases[] = {
      {"undefined", {"-nope"}, Outcome::kBadFlag, "flag provided but not defined: -nope"},
      {"undefined with two dashes",
       {"--nope=1"},
       Outcome::kBadFlag,
       "flag provided but not defined: -nope"},
      {"bad boolean",
       {"-version=yes"},
       Outcome::kBadFlag,
       "invalid value \"yes\" for flag -version"},
      {"bad boolean is quoted",
       {"-version=a\"b"},
       Outcome::kBadFlag,
       "invalid value \"a\\\"b\" for flag -version"},
      {"missing argument", {"-config"}, Outcome::kBadFlag, "flag needs an argument: -config"},
      {"bad flag wins over version",
       {"-version", "-nope"},
       Outcome::kBadFlag,
       "flag provided but not defined: -nope"},
      {"bad syntax", {"---config"}, Outcome::kBadFlag, "bad flag syntax: ---config"},
      {"help", {"-help"}, Outcome::kHelp, "Usage of tavrin-game-service:"},
      {"help with two dashes", {"--help"}, Outcome::kHelp, "Usage of tavrin-game-service:"},
      {"help stops before a later bad flag",
       {"-h", "-nope"},
       Outcome::kHelp,
       "Usage of tavrin-game-service:"},
      {"earlier bad flag beats help",
       {"-nope", "-h"},
       Outcome::kBadFlag,
       "flag provided but not defined: -nope"},
      {"stray word before the flags",
       {"stray", "-config", "a"},
       Outcome::kBadFlag,
       "unexpected argument \"stray\""},
      {"stray word after the flags",
       {"-backup", "/b", "rest"},
       Outcome::kBadFlag,
       "unexpected argument \"rest\""},
      {"boolean takes no separate value",
       {"-version", "true", "-config", "a"},
       Outcome::kBadFlag,
       "unexpected argument \"true\""},
      {"refused empty value after equals",
       {"-backup="},
       Outcome::kBadFlag,
       "invalid value \"\" for flag -backup: must not be empty"},
      {"refused empty separate value",
       {"--backup", "", "-config", "a"},
       Outcome::kBadFlag,
       "invalid value \"\" for flag -backup: must not be empty"},
      {"refused empty value after a set one",
       {"-backup", "/b", "-backup="},
       Outcome::kBadFlag,
       "invalid value \"\" for flag -backup: must not be empty"},
      {"single dash", {"-"}, Outcome::kBadFlag, "unexpected argument \"-\""},
      {"empty argument", {"-config", "a", ""}, Outcome::kBadFlag, "unexpected argument \"\""},
      {"word after double dash",
       {"--", "-config"},
       Outcome::kBadFlag,
       "unexpected argument \"-config\""},
      {"stray word beats a later help",
       {"x", "-h"},
       Outcome::kBadFlag,
       "unexpected argument \"x\""},
      {"help stops before a stray word",
       {"-h", "x"},
       Outcome::kHelp,
       "Usage of tavrin-game-service:"},
  };
  for (const auto& c : cases) {
    Parsed p = ParseGame(c.args);
    EXPECT_EQ(p.result.outcome, c.outcome) << c.name;
    EXPECT_EQ(p.result.ExitCode(), c.outcome == Outcome::kHelp ? 0 : 2) << c.name;
    std::string_view out = p.result.output;
    // The first line is the message, or the usage header for help; for a bad flag everything after
    // the first newline must be exactly the usage text, which pins down Fail's format.
    EXPECT_EQ(out.substr(0, out.find('\n')), c.first_line) << c.name;
    if (c.outcome == Outcome::kBadFlag) {
      EXPECT_EQ(out.substr(out.find('\n') + 1), kUsage) << c.name;
    } else {
      EXPECT_EQ(out, kUsage) << c.name;
    }
  }
}

// Declaring help turns off the built-in help handling: -help sets the boolean and parsing
// succeeds.
TEST(FlagsTest, ADeclaredHelpFlagIsAnOrdinaryFlag) {
  bool help = false;
  FlagSet fs("p");
  fs.Bool("help", &help, "h");
  std::vector<std::string_view> args = {"-help"};
  EXPECT_EQ(fs.Parse(args).outcome, Outcome::kParsed);
  EXPECT_TRUE(help);
}

}  // namespace
}  // namespace tavrin::flags
