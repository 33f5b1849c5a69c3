#include "internal/storage/transfer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "internal/platform/testing/status_assertions.h"
#include "internal/storage/sqlite_store.h"

namespace tavrin::storage {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;

constexpr char kEmptySha[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Digests computed outside the project (Python's hashlib over the texts).
TEST(DigestTest, RowAndTableDigestsMatchIndependentVectors) {
  const sql::Value mixed[] = {sql::Value("\xC3\xA9<&>"),
                              sql::Value(std::numeric_limits<int64_t>::min()),
                              sql::Value(std::numeric_limits<int64_t>::max()),
                              sql::Value(0.1),
                              sql::Value(1e21),
                              sql::Value(),
                              sql::Value(true)};
  const sql::Value named[] = {sql::Value("gift_codes"), sql::Value(5)};
  ASSERT_OK_AND_ASSIGN(std::string a, rowDigest(mixed));
  ASSERT_OK_AND_ASSIGN(std::string b, rowDigest(named));
  EXPECT_EQ(a, "66251f06b18b0775fd42080c1d3365087c9942611892e50353d5e4a45c83dbe6");
  EXPECT_EQ(b, "b8b26b54a8a6d95a7d52fd697435b46a4d085f958d0cc199c4d3bf93c7ab8fb1");

  struct Case {
    const char* name;
    std::vector<std::string> digests;
    int64_t rows;
    const char* sha;
  };
  const Case cases[] = {
      {"empty table", {}, 0, kEmptySha},
      {"one row: no line feed",
       {b},
       1,
       "62815bb9d33357d5aed20dba7f0d210ca58650754ce468516146867e839b56f8"},
      {"two rows", {a, b}, 2, "7b9aba772ea81f74a4cf0442428b478c9659230afded53e7ca4b69c709a321ca"},
      {"read in the other order",
       {b, a},
       2,
       "7b9aba772ea81f74a4cf0442428b478c9659230afded53e7ca4b69c709a321ca"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TableSnapshot snap = summarize(c.digests);
    EXPECT_EQ(snap.Rows, c.rows);
    EXPECT_EQ(snap.SHA256, c.sha);
  }
}

TEST(DigestTest, NonFiniteRealCannotBeDigested) {
  for (double d :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    const sql::Value row[] = {sql::Value(d)};
    EXPECT_KIND(rowDigest(row), json::kWriteError);
  }
}

TEST(ReportTest, WritesTablesInByteOrderWithRowsThenDigest) {
  const TransferReport report = {{"players", {.Rows = 2, .SHA256 = "ab"}},
                                 {"archives", {.Rows = 0, .SHA256 = "cd"}}};
  json::Writer w;
  WriteJSON(w, report);
  ASSERT_OK_AND_ASSIGN(std::string text, std::move(w).Finish());
  EXPECT_EQ(text, R"({"archives":{"rows":0,"sha256":"cd"},"players":{"rows":2,"sha256":"ab"}})");
}

// ---- On real SQLite files ----

class SQLiteTransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "transfer_test.XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    for (auto& db : open_) db->Close();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string Path(std::string_view name) const { return (dir_ / name).string(); }

  std::shared_ptr<sql::DB> Store(std::string_view name, std::string_view game = "g") {
    auto db = Open(ctx_, Path(name), game);
    EXPECT_TRUE(db.has_value()) << db.error().message();
    if (!db) return nullptr;
    open_.push_back(*db);
    return *db;
  }

  static void MustExec(sql::Executor& db, std::string_view query, sql::Args args = {}) {
    auto r = db.Exec(Context(), query, args);
    ASSERT_TRUE(r.has_value()) << query << ": " << r.error().message();
  }

  static int64_t Count(sql::DB& db, std::string_view table) {
    auto row = db.QueryRow(Context(), "SELECT COUNT(*) FROM " + std::string(table));
    int64_t n = -1;
    if (row && *row) (void)(*row)->Scan(&n);
    return n;
  }

  // Every table of the destination still empty.
  static void ExpectEmpty(sql::DB& db) {
    for (const GameTable& t : GameTables()) EXPECT_EQ(Count(db, t.name), 0) << t.name;
  }

  fs::path dir_;
  Context ctx_;
  std::vector<std::shared_ptr<sql::DB>> open_;
};

TEST_F(SQLiteTransferTest, ColumnListEqualsAFreshStore) {
  auto db = Store("fresh.db");
  ASSERT_NE(db, nullptr);
  std::set<std::string> listed;
  for (const GameTable& t : GameTables()) {
    SCOPED_TRACE(t.name);
    listed.insert(std::string(t.name));
    std::vector<std::string> columns;
    ASSERT_OK_AND_ASSIGN(sql::Rows rows,
                         db->Query(ctx_, "SELECT name FROM pragma_table_info(?) ORDER BY cid",
                                   {sql::Value(t.name)}));
    for (;;) {
      ASSERT_OK_AND_ASSIGN(bool more, rows.Next());
      if (!more) break;
      std::string name;
      ASSERT_OK(rows.row().Scan(&name));
      columns.push_back(name);
    }
    EXPECT_THAT(columns, ElementsAreArray(t.columns.begin(), t.columns.end()));
    EXPECT_EQ(t.generated_id, t.name == "stamina_logs" || t.name == "code_commands");

    // Every reference points to a table earlier in the list.
    ASSERT_OK_AND_ASSIGN(
        sql::Rows refs,
        db->Query(ctx_, "SELECT \"table\" FROM pragma_foreign_key_list(?)", {sql::Value(t.name)}));
    for (;;) {
      ASSERT_OK_AND_ASSIGN(bool more, refs.Next());
      if (!more) break;
      std::string target;
      ASSERT_OK(refs.row().Scan(&target));
      EXPECT_TRUE(listed.count(target) == 1 && target != t.name) << "refers to " << target;
    }
  }

  std::set<std::string> tables;
  ASSERT_OK_AND_ASSIGN(sql::Rows rows,
                       db->Query(ctx_,
                                 "SELECT name FROM sqlite_master WHERE type='table' AND "
                                 "name NOT LIKE 'sqlite%' AND name!='instance_binding'"));
  for (;;) {
    ASSERT_OK_AND_ASSIGN(bool more, rows.Next());
    if (!more) break;
    std::string name;
    ASSERT_OK(rows.row().Scan(&name));
    tables.insert(name);
  }
  EXPECT_EQ(listed, tables);
  EXPECT_EQ(listed.size(), 21u);
}

TEST_F(SQLiteTransferTest, InspectOfAnEmptyStoreAndOfASmallFixture) {
  auto db = Store("inspect.db");
  ASSERT_NE(db, nullptr);
  ASSERT_OK_AND_ASSIGN(TransferReport empty, Inspect(ctx_, *db));
  ASSERT_EQ(empty.size(), 21u);
  for (const auto& [table, snap] : empty) {
    EXPECT_EQ(snap, (TableSnapshot{0, kEmptySha})) << table;
  }

  // `enabled` is kept as 1/0 here and digested as a boolean.
  MustExec(*db, "INSERT INTO gift_codes(code,enabled,registered_at) VALUES('G2',0,6),('G1',1,5)");
  ASSERT_OK_AND_ASSIGN(TransferReport report, Inspect(ctx_, *db));
  EXPECT_EQ(report.at("gift_codes"),
            (TableSnapshot{2, "298598c0343852263c3de09ea86f51d1632386875460c1e899f60fba52c4558c"}));
  EXPECT_EQ(report.at("players"), (TableSnapshot{0, kEmptySha}));
}

TEST_F(SQLiteTransferTest, SameRowsInAnotherPhysicalOrderGiveTheSameReport) {
  auto a = Store("a.db");
  auto b = Store("b.db");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  MustExec(*a, "INSERT INTO sync_cursors(name,value) VALUES('x',1),('y',2),('z',3)");
  MustExec(*b, "INSERT INTO sync_cursors(name,value) VALUES('z',3),('x',1),('y',2)");
  ASSERT_OK_AND_ASSIGN(TransferReport ra, Inspect(ctx_, *a));
  ASSERT_OK_AND_ASSIGN(TransferReport rb, Inspect(ctx_, *b));
  EXPECT_EQ(ra, rb);
  MustExec(*b, "UPDATE sync_cursors SET value=4 WHERE name='z'");
  ASSERT_OK_AND_ASSIGN(TransferReport changed, Inspect(ctx_, *b));
  EXPECT_NE(ra.at("sync_cursors"), changed.at("sync_cursors"));
}

// The refusals that come before any row is written need no PostgreSQL: a
// SQLite destination stands in.
TEST_F(SQLiteTransferTest, BindingRefusals) {
  auto source = Store("source.db");
  auto other = Store("other.db", "other");
  auto unbound = Store("unbound.db");
  auto destination = Store("destination.db");
  ASSERT_TRUE(source && other && unbound && destination);
  MustExec(*source, "INSERT INTO sync_cursors(name,value) VALUES('x',1)");
  MustExec(*unbound, "DELETE FROM instance_binding");

  struct Case {
    const char* name;
    sql::DB* source;
    sql::DB* destination;
    const char* message;
  };
  const Case cases[] = {
      {"source of another game", other.get(), destination.get(), "game binding mismatch"},
      {"destination of another game", source.get(), other.get(), "game binding mismatch"},
      {"source without a binding row", unbound.get(), destination.get(),
       "game binding row missing"},
      {"destination without a binding row", source.get(), unbound.get(),
       "game binding row missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Transfer(ctx_, *c.source, *c.destination, "g", true);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
  }
  ExpectEmpty(*destination);
}

TEST_F(SQLiteTransferTest, NonEmptyDestinationTableIsNamedAndNothingIsKept) {
  auto source = Store("source.db");
  auto destination = Store("destination.db");
  ASSERT_TRUE(source && destination);
  MustExec(*source,
           "INSERT INTO authentication_bindings(login_method,app_id) VALUES('wechat','w')");
  MustExec(*destination,
           "INSERT INTO players(player_id,game_id,created_at,platform) VALUES('p','g',1,'app')");
  auto r = Transfer(ctx_, *source, *destination, "g", true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "destination table players must be empty");
  EXPECT_EQ(Count(*destination, "authentication_bindings"), 0);
  EXPECT_EQ(Count(*destination, "players"), 1);
}

// A version-3 file whose `players` table was made by hand: its own column
// names must never reach the destination's statements.
TEST_F(SQLiteTransferTest, CraftedSourceColumnsAreRefused) {
  struct Case {
    const char* name;
    const char* players;
  };
  const Case cases[] = {
      {"a column named with SQL",
       "CREATE TABLE players(player_id TEXT PRIMARY KEY,game_id TEXT,created_at INTEGER,"
       "\"platform) SELECT 1;--\" TEXT)"},
      {"two columns swapped",
       "CREATE TABLE players(player_id TEXT PRIMARY KEY,created_at INTEGER,game_id TEXT,"
       "platform TEXT)"},
      {"one column extra",
       "CREATE TABLE players(player_id TEXT PRIMARY KEY,game_id TEXT,created_at INTEGER,"
       "platform TEXT,extra TEXT)"},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Path("crafted" + std::to_string(i++) + ".db");
    {
      sqlite3* raw = nullptr;
      ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
      std::string script(SchemaScript(1));
      const size_t at = script.find("CREATE TABLE players(");
      script.replace(at, script.find(";\n", at) - at, c.players);
      script += SchemaScript(2);
      script += SchemaScript(3);
      script += "INSERT INTO instance_binding(id,game_id) VALUES(1,'g');PRAGMA user_version=3;";
      char* err = nullptr;
      const int rc = sqlite3_exec(raw, script.c_str(), nullptr, nullptr, &err);
      EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "");
      sqlite3_free(err);
      sqlite3_close(raw);
    }
    ASSERT_OK_AND_ASSIGN(auto source, Open(ctx_, path, "g"));
    open_.push_back(source);
    auto destination = Store("dest" + std::to_string(i) + ".db");
    ASSERT_NE(destination, nullptr);
    MustExec(*source,
             "INSERT INTO authentication_bindings(login_method,app_id) VALUES('wechat','w')");

    auto r = Transfer(ctx_, *source, *destination, "g", true);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "transfer players: unexpected columns");
    ExpectEmpty(*destination);
  }
}

TEST_F(SQLiteTransferTest, FileVersionReadsWithoutWriting) {
  const std::string zero = Path("zero.db");
  { std::ofstream touch(zero); }
  ASSERT_OK_AND_ASSIGN(int64_t v0, SQLiteFileVersion(ctx_, zero));
  EXPECT_EQ(v0, 0);
  EXPECT_EQ(fs::file_size(zero), 0u);
  EXPECT_FALSE(fs::exists(zero + "-wal"));
  EXPECT_FALSE(fs::exists(zero + "-shm"));

  auto store = Store("store.db");
  ASSERT_NE(store, nullptr);
  ASSERT_OK_AND_ASSIGN(int64_t v3, SQLiteFileVersion(ctx_, Path("store.db")));
  EXPECT_EQ(v3, 3);

  EXPECT_FALSE(SQLiteFileVersion(ctx_, Path("missing.db")).has_value());
  EXPECT_FALSE(fs::exists(Path("missing.db")));
}

}  // namespace
}  // namespace tavrin::storage
