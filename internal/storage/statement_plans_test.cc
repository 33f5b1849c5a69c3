// The plan of every statement the services send, on a migrated store with
// the pinned statistics: none may read the whole of a table that grows with
// players or events, or sort one, unless it is named below with its reason.
// The statements are gathered from the services' sources rather than listed
// here, so a new one is checked from the day it is written; a statement put
// together at run time, which no source text shows whole, fails the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/storage/sqlite_store.h"
#include "internal/storage/test_support.h"

namespace tavrin::storage {
namespace {

namespace fs = std::filesystem;

// Sources whose statements are not the services' own, and why.
const std::map<std::string, std::string, std::less<>> kOtherSources = {
    {"internal/central/service.cc", "the registry's control schema, not a game store"},
    {"internal/storage/postgres.cc", "PostgreSQL's catalogue and the game lock"},
    {"internal/storage/transfer.cc",
     "the transfer tool: copies and digests whole tables, built per table, while the game is "
     "stopped"},
};

// Tables that hold a row per configured name, whatever the game's size.
const std::set<std::string, std::less<>> kSmallTables = {
    "authentication_bindings",  // one per code-login method
    "sync_cursors",             // one per cursor name
    "common_rules",             // one per rule
};

// Statements that read or sort a growing table on purpose.
const std::map<std::string, std::string, std::less<>> kIntended = {
    {"UPDATE stamina SET recovered_at=MAX(recovered_at,?)",
     "the stamina reconciliation after a rules change visits every row once"},
    {"UPDATE events SET state=state WHERE game_id=? AND 0",
     "takes the write lock only: the false condition ends it before any row is read"},
    {"INSERT INTO event_counts(game_id,state,n) SELECT game_id,state,COUNT(*) FROM events",
     "the migration to version 4 counts a version 3 store's events once"},
    {"SELECT field,value,player_id FROM leaderboard_scores ORDER BY field,value,player_id",
     "the rebuild of the score counts reads every board once, from its first entry"},
};

struct Statement {
  std::string text;
  std::string where;  // file:line
};

struct Literal {
  std::string text;
  int line = 0;
  bool joined = false;  // '+' before or after: run-time text goes with it
};

// Adjacent C++ string literals of `src`, each run joined into one text.
// Knows comments, character literals and raw strings; escapes beyond the
// common ones are kept as written, which no statement uses.
std::vector<Literal> StringLiterals(std::string_view src) {
  std::vector<Literal> out;
  size_t i = 0;
  int line = 1;
  char last = 0;  // the last significant character before a literal run
  auto skip_space = [&](size_t j) {
    for (;;) {
      if (j < src.size() && std::isspace(static_cast<unsigned char>(src[j]))) {
        if (src[j] == '\n') ++line;
        ++j;
      } else if (src.substr(j, 2) == "//") {
        while (j < src.size() && src[j] != '\n') ++j;
      } else if (src.substr(j, 2) == "/*") {
        size_t end = src.find("*/", j + 2);
        end = end == std::string_view::npos ? src.size() : end + 2;
        line += static_cast<int>(std::count(src.begin() + j, src.begin() + end, '\n'));
        j = end;
      } else {
        return j;
      }
    }
  };
  // Reads one literal at `j` (a quote, or R and a quote) into `text`.
  auto read_literal = [&](size_t j, std::string& text) {
    if (src[j] == 'R') {
      const size_t open = src.find('(', j + 2);
      const std::string close = ")" + std::string(src.substr(j + 2, open - j - 2)) + "\"";
      const size_t end = src.find(close, open + 1);
      text.append(src.substr(open + 1, end - open - 1));
      line += static_cast<int>(std::count(src.begin() + j, src.begin() + end, '\n'));
      return end + close.size();
    }
    for (++j; j < src.size() && src[j] != '"'; ++j) {
      if (src[j] != '\\') {
        text.push_back(src[j]);
        continue;
      }
      const char e = src[++j];
      text.push_back(e == 'n' ? '\n' : e == 't' ? '\t' : e);
    }
    return j + 1;
  };
  auto literal_at = [&](size_t j) {
    return j < src.size() &&
           (src[j] == '"' || (src[j] == 'R' && j + 1 < src.size() && src[j + 1] == '"' &&
                              (j == 0 || !std::isalnum(static_cast<unsigned char>(src[j - 1])))));
  };
  while (i < src.size()) {
    const size_t j = skip_space(i);
    if (j >= src.size()) break;
    i = j;
    if (src[i] == '\'') {
      for (++i; i < src.size() && src[i] != '\''; ++i) {
        if (src[i] == '\\') ++i;
      }
      ++i;
      last = '\'';
      continue;
    }
    if (!literal_at(i)) {
      last = src[i++];
      continue;
    }
    Literal lit;
    lit.line = line;
    lit.joined = last == '+';
    while (literal_at(i)) i = skip_space(read_literal(i, lit.text));
    lit.joined = lit.joined || (i < src.size() && src[i] == '+');
    last = '"';
    out.push_back(std::move(lit));
  }
  return out;
}

bool IsStatement(std::string_view text) {
  for (std::string_view verb : {"SELECT ", "INSERT ", "UPDATE ", "DELETE ", "WITH "}) {
    if (text.starts_with(verb)) return true;
  }
  return false;
}

bool ServiceSource(const fs::path& relative) {
  const std::string name = relative.filename().string();
  const std::string text = relative.generic_string();
  if (text.starts_with("internal/platform/")) return false;
  if (name.ends_with("_test.cc") || name.find("test_support") != std::string::npos ||
      name.find("_fake") != std::string::npos) {
    return false;
  }
  return name.ends_with(".cc") || name.ends_with(".h");
}

// Every whole statement in the services' sources; `built` collects the
// places where a statement's text is joined with run-time text.
std::vector<Statement> GatherStatements(std::vector<std::string>* built) {
  const fs::path root = TAVRIN_SOURCE_DIR;
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(root / "internal")) {
    if (!entry.is_regular_file()) continue;
    const fs::path relative = fs::relative(entry.path(), root);
    if (ServiceSource(relative)) files.push_back(relative);
  }
  std::sort(files.begin(), files.end());
  std::vector<Statement> out;
  for (const fs::path& relative : files) {
    const std::string name = relative.generic_string();
    if (kOtherSources.contains(name)) continue;
    std::ifstream in(root / relative, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    for (Literal& lit : StringLiterals(content.str())) {
      if (!IsStatement(lit.text)) continue;
      const std::string where = name + ":" + std::to_string(lit.line);
      if (lit.joined) {
        built->push_back(where + ": " + lit.text);
        continue;
      }
      out.push_back({std::move(lit.text), where});
    }
  }
  return out;
}

// Name or alias -> table, for the tables a statement names.
std::map<std::string, std::string> TablesOf(std::string_view text) {
  std::vector<std::string> words;
  for (size_t i = 0; i < text.size();) {
    const auto word = [&](size_t j) {
      return j < text.size() &&
             (std::isalnum(static_cast<unsigned char>(text[j])) || text[j] == '_');
    };
    if (!word(i)) {
      // Anything else between two names ends a "table alias" pair.
      if (!std::isspace(static_cast<unsigned char>(text[i]))) words.emplace_back();
      ++i;
      continue;
    }
    size_t j = i;
    while (word(j)) ++j;
    words.emplace_back(text.substr(i, j - i));
    i = j;
  }
  const std::set<std::string_view> kAfterTable = {"WHERE", "ON",    "JOIN",  "LEFT",  "INNER",
                                                  "ORDER", "GROUP", "LIMIT", "SET",   "VALUES",
                                                  "USING", "WHEN",  "UNION", "CROSS", "DEFAULT"};
  std::map<std::string, std::string> out;
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    const std::string& w = words[i];
    if (w != "FROM" && w != "JOIN" && w != "UPDATE" && w != "INTO") continue;
    const std::string& table = words[i + 1];
    if (table.empty()) continue;
    out[table] = table;
    size_t a = i + 2;
    if (a < words.size() && words[a] == "AS") ++a;
    if (a < words.size() && !words[a].empty() && !kAfterTable.contains(words[a])) {
      out[words[a]] = table;
    }
  }
  return out;
}

// What is wrong with `plan` (EXPLAIN QUERY PLAN details, a line each) of
// `text`: one entry per full scan of a growing table and per sort.
std::vector<std::string> Faults(const std::string& text, const std::string& plan,
                                const std::set<std::string, std::less<>>& growing) {
  std::vector<std::string> out;
  const auto tables = TablesOf(text);
  std::istringstream lines(plan);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("USE TEMP B-TREE") != std::string::npos) out.push_back(line);
    if (!line.starts_with("SCAN ")) continue;
    std::string name = line.substr(5, line.find(' ', 5) - 5);
    auto it = tables.find(name);
    if (it != tables.end() && growing.contains(it->second)) out.push_back(line);
  }
  return out;
}

size_t Placeholders(std::string_view text) {
  size_t n = 0;
  bool quoted = false;
  for (char c : text) {
    if (c == '\'') quoted = !quoted;
    if (c == '?' && !quoted) ++n;
  }
  return n;
}

TEST(StatementPlansTest, NoStatementScansOrSortsAGrowingTable) {
  std::vector<std::string> built;
  const std::vector<Statement> statements = GatherStatements(&built);
  EXPECT_TRUE(built.empty()) << "statements joined with run-time text, whose plans no source "
                                "shows:\n"
                             << ::testing::PrintToString(built);
  // The scan reaches the services it means to check.
  std::set<std::string> files;
  for (const Statement& s : statements) files.insert(s.where.substr(0, s.where.find(':')));
  for (const char* f : {"internal/users/service.cc", "internal/events/events.cc",
                        "internal/common/leaderboard.cc", "internal/relay/deliver.cc"}) {
    EXPECT_TRUE(files.contains(f)) << f;
  }

  std::set<std::string, std::less<>> growing;
  for (const GameTable& t : GameTables()) {
    if (!kSmallTables.contains(t.name)) growing.emplace(t.name);
  }
  // Kept beside the game's data, not copied with it: a row per score bucket.
  growing.emplace("leaderboard_counts");

  const fs::path dir =
      fs::temp_directory_path() / ("statement-plans-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const Context ctx = Context::Background().WithTimeout(std::chrono::seconds(60));
  auto db = Open(ctx, (dir / "game.db").string(), "g", {.pin_event_plans = true});
  ASSERT_TRUE(db.has_value()) << db.error().message();
  auto tx = (*db)->Begin(ctx);
  ASSERT_TRUE(tx.has_value()) << tx.error().message();

  std::set<std::string> intended_seen;
  for (const Statement& s : statements) {
    SCOPED_TRACE(s.where + ": " + s.text);
    const std::vector<sql::Value> args(Placeholders(s.text));
    const std::string plan = testing::QueryPlan(ctx, **tx, s.text, args);
    if (plan.starts_with("error: ")) {
      ADD_FAILURE() << plan;
      continue;
    }
    const std::vector<std::string> faults = Faults(s.text, plan, growing);
    const auto intended = std::find_if(kIntended.begin(), kIntended.end(),
                                       [&](const auto& e) { return s.text.starts_with(e.first); });
    if (intended != kIntended.end()) {
      intended_seen.insert(intended->first);
      EXPECT_FALSE(faults.empty()) << "no longer needs its exemption (" << intended->second << ")";
      continue;
    }
    EXPECT_TRUE(faults.empty()) << ::testing::PrintToString(faults) << "\nplan:\n" << plan;
  }
  for (const auto& [text, reason] : kIntended) {
    EXPECT_TRUE(intended_seen.contains(text)) << "exempt but gone: " << text;
  }
  tx->reset();
  (*db)->Close();
  fs::remove_all(dir);
}

// The gatherer itself, on the shapes the sources use.
TEST(StatementPlansTest, LiteralsJoinAcrossLinesAndKnowWhatFollows) {
  const std::string src =
      "// \"SELECT 1 FROM in_a_comment\"\n"
      "constexpr auto kA =\n"
      "    \"SELECT a FROM t \"  // part one\n"
      "    \"WHERE b=\\\"?\\\"\";\n"
      "char q = '\"'; auto s = \"INSERT INTO t\" + name;\n"
      "auto r = R\"x(SELECT \"raw\")x\"; /* \"DELETE FROM gone\" */\n"
      "auto j = prefix + \"DELETE FROM u\";\n";
  const std::vector<Literal> got = StringLiterals(src);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].text, "SELECT a FROM t WHERE b=\"?\"");
  EXPECT_EQ(got[0].line, 3);
  EXPECT_FALSE(got[0].joined);
  EXPECT_EQ(got[1].text, "INSERT INTO t");
  EXPECT_TRUE(got[1].joined);
  EXPECT_EQ(got[2].text, "SELECT \"raw\"");
  EXPECT_EQ(got[2].line, 6);
  EXPECT_EQ(got[3].text, "DELETE FROM u");
  EXPECT_TRUE(got[3].joined);
}

// What counts as a fault: scans of growing tables, by name or alias, and
// every sort; not a constant row, a small table or a subquery's alias.
TEST(StatementPlansTest, FaultsAreScansOfGrowingTablesAndSorts) {
  const std::set<std::string, std::less<>> growing = {"sessions", "players"};
  struct Case {
    const char* name;
    const char* text;
    const char* plan;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"alias of a join",
       "SELECT 1 FROM sessions s JOIN players p ON p.player_id=s.player_id",
       "SCAN s\nSEARCH p USING INDEX x (player_id=?)\n",
       {"SCAN s"}},
      {"full index scan",
       "SELECT COUNT(*) FROM players",
       "SCAN players USING COVERING INDEX i\n",
       {"SCAN players USING COVERING INDEX i"}},
      {"small table and constant row",
       "SELECT (SELECT value FROM sync_cursors)",
       "SCAN CONSTANT ROW\nSCALAR SUBQUERY 1\nSCAN sync_cursors\n",
       {}},
      {"subquery alias",
       "SELECT COUNT(*) FROM (SELECT 1 FROM players WHERE a=?) better",
       "SEARCH players USING INDEX i (a=?)\nSCAN better\n",
       {}},
      {"sort after a seek",
       "DELETE FROM sessions WHERE expires_at<=? ORDER BY expires_at",
       "SEARCH sessions USING INDEX e (expires_at<?)\nUSE TEMP B-TREE FOR ORDER BY\n",
       {"USE TEMP B-TREE FOR ORDER BY"}},
      {"update with alias keyword",
       "UPDATE players SET a=? WHERE b=?",
       "SCAN players\n",
       {"SCAN players"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Faults(c.text, c.plan, growing), c.want);
  }
}

}  // namespace
}  // namespace tavrin::storage
