/*
 * Tests the transfer functions: row and table digests against fixed vectors, the JSON report,
 * Inspect, the refusals Transfer makes before it commits, SQLiteFileVersion, and whole copies
 * between SQLite files and PostgreSQL schemas. SQLiteTransferTest gives each test a private
 * temporary directory and a list of open handles, which TearDown closes before it removes the
 * directory. PostgresTransferTest adds a fresh PostgreSQL database per test. A copy is checked
 * three ways: Transfer's report against Inspect of the destination (Copy), that report against
 * Inspect of the source, and the raw typed values read through the SQLite library (Dump), so a
 * change of stored type that the normalised digest would hide still fails.
 */
#include "internal/storage/transfer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "internal/platform/crypto/crypto.h"
#include "internal/platform/testing/postgres_db.h"
#include "internal/platform/testing/status_assertions.h"
#include "internal/storage/postgres.h"
#include "internal/storage/sqlite_store.h"

namespace tavrin::storage {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The table digest expected for a table of no rows, where Summarize feeds nothing to its stream;
// Inspect of a freshly migrated store gives this for every table.
constexpr char kEmptySha[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Digests computed outside the project (Python's hashlib over the texts).
TEST(DigestTest, RowAndTableDigestsMatchIndependentVectors) {
  // One value of each variant alternative: non-ASCII and markup text, both int64 extremes, a real
  // with no exact binary form, a real large enough that it is written with an exponent, NULL and a
  // boolean. The expected digest therefore pins the JSON writer's rendering of each kind.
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
  // The two rows given in either order yield one table digest, because Summarize sorts the raw
  // digests before hashing. The one-row case shows that no line feed follows the last digest.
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
    // summarize decodes each hex digest back to bytes and sorts them; every case here holds valid
    // 64-digit digests, so no digest is replaced by zero bytes.
    TableSnapshot snap = summarize(c.digests);
    EXPECT_EQ(snap.Rows, c.rows);
    EXPECT_EQ(snap.SHA256, c.sha);
  }
}

// The JSON writer refuses NaN and infinity, so rowDigest fails with kWriteError instead of hashing
// some text for them. Inside Transfer the same failure comes back wrapped as "transfer <table>: ".
TEST(DigestTest, NonFiniteRealCannotBeDigested) {
  for (double d :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    const sql::Value row[] = {sql::Value(d)};
    EXPECT_KIND(rowDigest(row), json::kWriteError);
  }
}

TEST(ReportTest, WritesTablesInByteOrderWithRowsThenDigest) {
  // players is inserted first, but std::map keeps its keys in byte order and WriteJSON walks the
  // map, so archives is written first.
  const TransferReport report = {{"players", {.Rows = 2, .SHA256 = "ab"}},
                                 {"archives", {.Rows = 0, .SHA256 = "cd"}}};
  json::Writer w;
  WriteJSON(w, report);
  ASSERT_OK_AND_ASSIGN(std::string text, std::move(w).Finish());
  EXPECT_EQ(text, R"({"archives":{"rows":0,"sha256":"cd"},"players":{"rows":2,"sha256":"ab"}})");
}

// The texts of a query's one column, in order; a failure fails the test.
std::vector<std::string> Texts(sql::DB& db, std::string_view query, sql::Args args = {}) {
  // Failures use EXPECT rather than ASSERT because the helper returns a value; the caller gets
  // whatever texts were read before the failure.
  std::vector<std::string> out;
  auto rows = db.Query(Context(), query, args);
  EXPECT_TRUE(rows.has_value()) << query << ": " << rows.error().message();
  if (!rows) return out;
  for (;;) {
    auto more = rows->Next();
    EXPECT_TRUE(more.has_value()) << more.error().message();
    // Stops on a failed Next as well as at the end, so a cursor error cannot loop forever.
    if (!more || !*more) break;
    std::string text;
    EXPECT_TRUE(rows->row().Scan(&text).has_value());
    out.push_back(text);
  }
  return out;
}

// ---- On real SQLite files ----

class SQLiteTransferTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the trailing XXXXXX in place and creates the directory, so each test gets a
  // directory of its own. On a null return the test stops before it uses dir_.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "transfer_test.XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // Every handle from Store, and each one a test pushes onto open_, is closed before remove_all
    // runs. The error_code overload keeps a failed removal from throwing out of TearDown.
    for (auto& db : open_) db->Close();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string Path(std::string_view name) const { return (dir_ / name).string(); }

  // Opens the migrated store file `name` in the test directory, bound to `game` ("g" unless
  // given), and registers it for TearDown. On failure it records the failure and returns null,
  // which callers check with ASSERT.
  std::shared_ptr<sql::DB> Store(std::string_view name, std::string_view game = "g") {
    auto db = Open(ctx_, Path(name), game);
    EXPECT_TRUE(db.has_value()) << db.error().message();
    if (!db) return nullptr;
    open_.push_back(*db);
    return *db;
  }

  static void MustExec(sql::Executor& db, std::string_view query,
                       std::initializer_list<sql::Value> args = {}) {
    // An ASSERT inside a void helper returns only from the helper: the failure is recorded, but
    // the test body goes on.
    auto r = db.Exec(Context(), query, args);
    ASSERT_TRUE(r.has_value()) << query << ": " << r.error().message();
  }

  static int64_t Count(sql::DB& db, std::string_view table) {
    auto row = db.QueryRow(Context(), "SELECT COUNT(*) FROM " + std::string(table));
    // -1 stays when the query fails or returns no row; no real count equals it, so an expectation
    // of 0 or 1 then fails.
    int64_t n = -1;
    if (row && *row) (void)(*row)->Scan(&n);
    return n;
  }

  // Every table of the destination still empty; one statement, as each
  // statement outside a transaction costs a new PostgreSQL connection.
  static void ExpectEmpty(sql::DB& db) {
    // The sum starts at 0 so that each table can append "+(...)": for tables a and b the text is
    // "SELECT 0+(SELECT COUNT(*) FROM a)+(SELECT COUNT(*) FROM b)".
    std::string sum = "SELECT 0";
    for (const GameTable& t : GameTables()) {
      sum += "+(SELECT COUNT(*) FROM " + std::string(t.name) + ")";
    }
    auto row = db.QueryRow(Context(), sum);
    ASSERT_TRUE(row.has_value() && row->has_value());
    int64_t n = -1;
    ASSERT_TRUE((*row)->Scan(&n).has_value());
    EXPECT_EQ(n, 0) << "rows left in the destination";
  }

  fs::path dir_;
  Context ctx_;
  std::vector<std::shared_ptr<sql::DB>> open_;
};

// Checks GameTables against a fresh SQLite store: each table's columns in declaration order, which
// tables have generated ids, that each foreign key points to a table earlier in the list (copying
// in list order then never inserts a row before the row it refers to), and that the list holds
// every table except the binding and the two count tables, which Transfer rebuilds rather than
// copies.
TEST_F(SQLiteTransferTest, ColumnListEqualsAFreshStore) {
  auto db = Store("fresh.db");
  ASSERT_NE(db, nullptr);
  std::set<std::string> listed;
  for (const GameTable& t : GameTables()) {
    SCOPED_TRACE(t.name);
    listed.insert(std::string(t.name));
    const sql::Value name[] = {sql::Value(t.name)};
    EXPECT_THAT(Texts(*db, "SELECT name FROM pragma_table_info(?) ORDER BY cid", name),
                ElementsAreArray(t.columns.begin(), t.columns.end()));
    EXPECT_EQ(t.generated_id, t.name == "stamina_logs" || t.name == "code_commands");
    // Every reference points to a table earlier in the list.
    for (const std::string& target :
         Texts(*db, "SELECT \"table\" FROM pragma_foreign_key_list(?)", name)) {
      // `listed` holds the tables up to and including this one, so the second test rules out a
      // table that refers only to itself.
      EXPECT_TRUE(listed.count(target) == 1 && target != t.name) << "refers to " << target;
    }
  }
  const std::vector<std::string> names =
      Texts(*db,
            "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite%' AND "
            "name NOT IN ('instance_binding','event_counts','leaderboard_counts')");
  const std::set<std::string> tables(names.begin(), names.end());
  EXPECT_EQ(listed, tables);
  EXPECT_EQ(listed.size(), 21u);
}

TEST_F(SQLiteTransferTest, InspectOfAnEmptyStoreAndOfASmallFixture) {
  auto db = Store("inspect.db");
  ASSERT_NE(db, nullptr);
  ASSERT_OK_AND_ASSIGN(TransferReport empty, Inspect(ctx_, *db));
  // Inspect reports every listed table, even empty ones: 21 entries, each with no rows and the
  // empty digest.
  ASSERT_EQ(empty.size(), 21u);
  for (const auto& [table, snap] : empty) {
    EXPECT_EQ(snap, (TableSnapshot{0, kEmptySha})) << table;
  }

  // `enabled` is kept as 1/0 here and digested as a boolean.
  MustExec(*db, "INSERT INTO gift_codes(code,enabled,registered_at) VALUES('G2',0,6),('G1',1,5)");
  ASSERT_OK_AND_ASSIGN(TransferReport report, Inspect(ctx_, *db));
  // G2 was inserted before G1; the expected digest is independent of that, since Summarize sorts
  // the row digests.
  EXPECT_EQ(report.at("gift_codes"),
            (TableSnapshot{2, "298598c0343852263c3de09ea86f51d1632386875460c1e899f60fba52c4558c"}));
  EXPECT_EQ(report.at("players"), (TableSnapshot{0, kEmptySha}));
}

// Inspect reads rows in whatever order each file returns them. Sorting the row digests makes the
// two files agree, and the UPDATE shows that one changed value does change the table digest.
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
  // Every case fails in CheckBinding, which runs before either transaction begins, so the
  // destination is never written. The whole message is compared because CheckBinding's errors are
  // not wrapped with a table name.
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
  // One check after all four attempts covers all of them, since the same destination file served
  // every case that did not bind it otherwise.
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
  // authentication_bindings is copied before players inside the uncommitted destination
  // transaction; the count of 0 below shows that earlier copy was not kept once the players check
  // failed.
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
  // The counter gives each case its own crafted and destination files, so no case sees an earlier
  // case's file.
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Path("crafted" + std::to_string(i++) + ".db");
    {
      sqlite3* raw = nullptr;
      ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
      std::string script(SchemaScript(1));
      // The version-1 script's players statement is replaced up to its terminating ";\n"; the
      // later scripts, the binding row and user_version 3 are then added by hand, so the file
      // looks like a version-3 store when Open reads it.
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
    // A row in authentication_bindings, copied before players, means something has been written in
    // the destination transaction when the refusal comes; ExpectEmpty then shows it was not kept.
    MustExec(*source,
             "INSERT INTO authentication_bindings(login_method,app_id) VALUES('wechat','w')");

    auto r = Transfer(ctx_, *source, *destination, "g", true);
    ASSERT_FALSE(r.has_value());
    // SourceTable reads the source's column names and SameColumns compares them, by name and
    // position, with the schema's list before any players row is read. A swap, an extra column and
    // a hostile name all fail the same way, and InsertStatement never sees the source's names.
    EXPECT_EQ(r.error().message(), "transfer players: unexpected columns");
    ExpectEmpty(*destination);
  }
}

TEST_F(SQLiteTransferTest, FileVersionReadsWithoutWriting) {
  // An empty file is a SQLite database of user_version 0. The read-only connection must leave it
  // at zero bytes and create no -wal or -shm file beside it.
  const std::string zero = Path("zero.db");
  { std::ofstream touch(zero); }
  ASSERT_OK_AND_ASSIGN(int64_t v0, SQLiteFileVersion(ctx_, zero));
  EXPECT_EQ(v0, 0);
  EXPECT_EQ(fs::file_size(zero), 0u);
  EXPECT_FALSE(fs::exists(zero + "-wal"));
  EXPECT_FALSE(fs::exists(zero + "-shm"));

  auto store = Store("store.db");
  ASSERT_NE(store, nullptr);
  ASSERT_OK_AND_ASSIGN(int64_t current, SQLiteFileVersion(ctx_, Path("store.db")));
  // Store opens through the migrating Open, so the file reads back at the current schema version,
  // 4.
  EXPECT_EQ(current, 4);

  // A missing path is an error, and mode=ro does not create the file.
  EXPECT_FALSE(SQLiteFileVersion(ctx_, Path("missing.db")).has_value());
  EXPECT_FALSE(fs::exists(Path("missing.db")));
}

// ---- Between SQLite files and PostgreSQL schemas ----

// One value as stored, exactly: type and bytes ("i:", "r:" with the bits of
// the double, "t:" text bytes in hex, "b:" BLOB bytes in hex, "n").
std::string Typed(sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER:
      return "i:" + std::to_string(sqlite3_column_int64(stmt, i));
    case SQLITE_FLOAT: {
      // The double's bit pattern is compared, not its decimal text, so -0.0 and 0.0, or two reals
      // that print alike, stay distinct.
      const double d = sqlite3_column_double(stmt, i);
      uint64_t bits;
      std::memcpy(&bits, &d, sizeof bits);
      return "r:" + std::to_string(bits);
    }
    case SQLITE_TEXT: {
      // Text is read through sqlite3_column_blob, which gives its bytes without conversion. A null
      // pointer for a zero-length value becomes "", so the hex is empty.
      const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, i));
      return "t:" + crypto::HexEncode(std::string_view(p ? p : "", sqlite3_column_bytes(stmt, i)));
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, i));
      return "b:" + crypto::HexEncode(std::string_view(p ? p : "", sqlite3_column_bytes(stmt, i)));
    }
    default:
      return "n";
  }
}

// Every row of every copied table of the file, sorted, each value typed.
std::map<std::string, std::vector<std::string>> Dump(const std::string& path) {
  // Each table's rows are sorted, so physical order never makes two dumps differ. The file is
  // opened read-only, and a table that fails to prepare leaves its entry empty and records the
  // failure.
  std::map<std::string, std::vector<std::string>> out;
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  for (const GameTable& t : GameTables()) {
    std::vector<std::string>& rows = out[std::string(t.name)];
    sqlite3_stmt* stmt = nullptr;
    const std::string q = "SELECT * FROM " + std::string(t.name);
    EXPECT_EQ(sqlite3_prepare_v2(db, q.c_str(), -1, &stmt, nullptr), SQLITE_OK) << q;
    while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) row += Typed(stmt, i) + " ";
      rows.push_back(row);
    }
    sqlite3_finalize(stmt);
    std::sort(rows.begin(), rows.end());
  }
  sqlite3_close(db);
  return out;
}

// Rows in most tables, on SQLite, with the values each side keeps its own way.
constexpr char kFixture[] =
    "INSERT INTO authentication_bindings VALUES('wechat','wx1234567890');"
    "INSERT INTO players VALUES('bb1','g',1000,'app'),('bb2','g',1001,'wechat');"
    "INSERT INTO login_identities VALUES('g','app','password','local-password','s1','bb1',1000);"
    "INSERT INTO password_accounts VALUES('bb1','g','app','alice','$argon2id$v=19$x');"
    "INSERT INTO auth_buckets VALUES('login:alice',60000,3);"
    "INSERT INTO sessions VALUES('h1','bb1','g','password',9000,NULL,1000),"
    "('h2','bb2','g','wechat',9000,5000,1001);"
    "INSERT INTO gift_codes VALUES('G1',1,5),('G2',0,6);"
    "INSERT INTO gift_claims VALUES('c1','bb1','G1','k1','reserved',100,NULL),"
    "('c2','bb2','G1','k2','confirmed',100,200);"
    "INSERT INTO archives VALUES('bb1','slot','1','{\"a\":[1,2]}');"
    "INSERT INTO events(game_id,event_id,payload,digest,created_at) "
    "VALUES('g','e1','{\"x\":1}','d1',100);"
    "INSERT INTO sync_cursors VALUES('gift_codes',7);"
    "INSERT INTO code_commands VALUES(3,'g','G1',1,'dg');"
    "INSERT INTO common_rules VALUES('stamina','fp');"
    "INSERT INTO stamina VALUES('bb1',5,100);"
    "INSERT INTO stamina_logs VALUES(1,'bb1','o1',5,5,'initial',100),(4,'bb1','o2',-1,4,'use',101);"
    "INSERT INTO common_operations VALUES('stamina','o1','d','{}');"
    "INSERT INTO stamina_purchases VALUES('p1','bb1','refill',20,'gems',10,'reserved','',100);"
    "INSERT INTO ad_contexts VALUES('a1','bb1','pl','item',1,'stamina','stamina',5,'created',1000,"
    "'',100);"
    "INSERT INTO ad_transactions VALUES('t1','a1','d',100);"
    "INSERT INTO splash_events VALUES('s1','bb1','launch','shown',100);"
    "INSERT INTO leaderboard_scores VALUES('best','bb1',12.5,1,100),('best','bb2',-3,2,100);";

class PostgresTransferTest : public SQLiteTransferTest {
 protected:
  // Keeps the fresh database in db_ for the whole test and its URL for Pg. The handles in open_
  // are closed in TearDown, which runs before db_ is destroyed.
  void SetUp() override {
    SQLiteTransferTest::SetUp();
    TAVRIN_FRESH_POSTGRES_DATABASE(fresh);
    db_ = std::move(fresh);
    url_ = db_->url();
  }

  std::shared_ptr<sql::DB> Pg(std::string_view game) {
    // Opens the game's schema at the test database's URL through OpenPostgres and registers the
    // handle in open_ for closing.
    auto db = OpenPostgres(ctx_, url_, game);
    EXPECT_TRUE(db.has_value()) << db.error().message();
    if (!db) return nullptr;
    open_.push_back(*db);
    return *db;
  }

  // A SQLite file for `game` holding what `sql` inserts (run by the library
  // alone, so that the file holds exactly what the script says).
  std::string SourceFile(std::string_view name, std::string_view game, const std::string& sql) {
    const std::string path = Path(name);
    // Opening and closing once first creates the migrated file bound to `game`; the raw connection
    // then runs the script on it with no other handle open.
    auto db = Open(ctx_, path, game);
    EXPECT_TRUE(db.has_value());
    if (db) (*db)->Close();
    sqlite3* raw = nullptr;
    EXPECT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK)
        << sql << ": " << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(raw);
    return path;
  }

  // Copies and checks the report against the destination's own reading.
  Result<TransferReport> Copy(sql::DB& from, sql::DB& to, std::string_view game, bool to_pg) {
    // The report Transfer returns is compared with Inspect of the destination after the commit. A
    // difference means what was digested during the copy is not what the destination now holds.
    TAVRIN_ASSIGN_OR_RETURN(TransferReport copied, Transfer(ctx_, from, to, game, to_pg));
    TAVRIN_ASSIGN_OR_RETURN(TransferReport read_back, Inspect(ctx_, to));
    EXPECT_EQ(copied, read_back) << "destination reads back otherwise";
    return copied;
  }

  std::unique_ptr<testutil::TestDatabase> db_;
  std::string url_;
};

TEST_F(PostgresTransferTest, ColumnListEqualsAFreshSchema) {
  auto pg = Pg("cols");
  ASSERT_NE(pg, nullptr);
  for (const GameTable& t : GameTables()) {
    SCOPED_TRACE(t.name);
    const std::string schema = SchemaName("cols");
    const sql::Value args[] = {sql::Value(schema), sql::Value(t.name)};
    const std::vector<std::string> columns =
        Texts(*pg,
              "SELECT column_name FROM information_schema.columns WHERE table_schema=? AND "
              "table_name=? ORDER BY ordinal_position",
              args);
    EXPECT_THAT(columns, ElementsAreArray(t.columns.begin(), t.columns.end()));
  }
}

// Copies SQLite to PostgreSQL and back to a second SQLite file. Both reports must equal the first
// file's own Inspect, each destination must rebuild the kept counts from the rows it received, and
// the last file's raw typed dump must equal the first's.
TEST_F(PostgresTransferTest, RoundTripKeepsEveryRowExactly) {
  const std::string first = SourceFile("first.db", "round", kFixture);
  ASSERT_OK_AND_ASSIGN(auto a, Open(ctx_, first, "round"));
  open_.push_back(a);
  auto pg = Pg("round");
  auto b = Store("second.db", "round");
  ASSERT_TRUE(pg && b);

  ASSERT_OK_AND_ASSIGN(TransferReport there, Copy(*a, *pg, "round", true));
  ASSERT_OK_AND_ASSIGN(TransferReport back, Copy(*pg, *b, "round", false));
  ASSERT_OK_AND_ASSIGN(TransferReport original, Inspect(ctx_, *a));
  EXPECT_EQ(there, original);
  EXPECT_EQ(back, original);
  // Two rows each in kFixture, showing that multi-row tables are copied whole and not only their
  // first row.
  EXPECT_EQ(there.at("gift_codes").Rows, 2);
  EXPECT_EQ(there.at("sessions").Rows, 2);
  // The fixture wrote its event and scores by hand, past the counts: each
  // destination counts what it received.
  for (sql::DB* to : {pg.get(), b.get()}) {
    EXPECT_THAT(Texts(*to, "SELECT game_id||':'||state||':'||n FROM event_counts", {}),
                ElementsAre("g:pending:1"));
    // Keys of -3 and 12.5: 0x3FF7FFFFFFFFFFFF and 0xC029000000000000.
    EXPECT_THAT(Texts(*to,
                      "SELECT field||':'||level||':'||bucket||':'||n FROM leaderboard_counts "
                      "ORDER BY level,bucket",
                      {}),
                ElementsAre("best:32:1073217535:1", "best:32:3223912448:1", "best:40:4192255:1",
                            "best:40:12593408:1", "best:48:16375:1", "best:48:49193:1",
                            "best:56:63:1", "best:56:192:1"));
  }
  // Both files are closed before Dump opens them directly through the library.
  b->Close();
  a->Close();
  EXPECT_EQ(Dump(Path("second.db")), Dump(first));
}

// The players row that sessions and leaderboard_scores rows refer to; Score prepends it to its
// insert.
const std::string kPlayer = "INSERT INTO players VALUES('bb1','g',1,'app');";
std::string RuleText(const std::string& value) {
  return "INSERT INTO common_rules VALUES('r'," + value + ");";
}
std::string Score(const std::string& value) {
  return kPlayer + "INSERT INTO leaderboard_scores VALUES('best','bb1'," + value + ",1,1);";
}

struct ValueCase {
  std::string name;
  std::string table;
  std::string sql;   // fills the source file
  std::string want;  // the row in the final file when it differs from the source's
};

// Each case stores one value at an edge of what both databases keep: int64 extremes, reals from
// the smallest subnormal up to the largest double, four-byte UTF-8, a line separator, markup and
// control characters, empty text, NULLs, and 1 and 0 in enabled. An empty `want` demands the exact
// source row at the end. The BLOB case expects the row as text with the same bytes.
const ValueCase kValueCases[] = {
    {"SmallestInt64", "sync_cursors", "INSERT INTO sync_cursors VALUES('c',-9223372036854775808);",
     ""},
    {"LargestInt64", "sync_cursors", "INSERT INTO sync_cursors VALUES('c',9223372036854775807);",
     ""},
    {"Real0_1", "leaderboard_scores", Score("0.1"), ""},
    {"SmallestSubnormal", "leaderboard_scores", Score("4.9406564584124654e-324"), ""},
    {"LargestDouble", "leaderboard_scores", Score("1.7976931348623157e308"), ""},
    {"Real12_5", "leaderboard_scores", Score("12.5"), ""},
    {"NonASCIIFourByteToo", "common_rules", RuleText("'\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80'"), ""},
    {"LineSeparator", "common_rules",
     RuleText("'a\xE2\x80\xA8"
              "b'"),
     ""},
    {"MarkupCharacters", "common_rules", RuleText("'<>&'"), ""},
    {"ControlCharacters", "common_rules",
     RuleText("char(1)||char(9)||char(10)||char(13)||char(31)||char(127)"), ""},
    {"EmptyText", "common_rules", RuleText("''"), ""},
    {"NullRevokedAt", "sessions",
     kPlayer + "INSERT INTO sessions VALUES('h','bb1','g','password',9,NULL,1);", ""},
    {"NullConfirmedAt", "gift_claims",
     kPlayer + "INSERT INTO gift_codes VALUES('G',1,1);INSERT INTO gift_claims "
               "VALUES('c','bb1','G','k','reserved',1,NULL);",
     ""},
    {"Enabled1And0", "gift_codes", "INSERT INTO gift_codes VALUES('G1',1,1),('G0',0,1);", ""},
    // 72 is "r": the rule's name.
    {"BlobInATextColumnArrivesAsText", "common_rules", RuleText("X'C3A9'"), "t:72 t:c3a9 "},
};

// Makes gtest print a failing parameter by its name instead of its raw bytes.
void PrintTo(const ValueCase& c, std::ostream* os) { *os << c.name; }

class ValueTest : public PostgresTransferTest, public ::testing::WithParamInterface<ValueCase> {};

TEST_P(ValueTest, ArrivesExactlyBothWays) {
  const ValueCase& c = GetParam();
  // The game name differs per case, so each case binds its own files and its own PostgreSQL
  // schema.
  const std::string game = "values-" + c.name;
  const std::string from = SourceFile("a.db", game, c.sql);
  ASSERT_OK_AND_ASSIGN(auto a, Open(ctx_, from, game));
  open_.push_back(a);
  auto pg = Pg(game);
  auto b = Store("b.db", game);
  ASSERT_TRUE(pg && b);
  ASSERT_OK_AND_ASSIGN(TransferReport there, Copy(*a, *pg, game, true));
  ASSERT_OK_AND_ASSIGN(TransferReport back, Copy(*pg, *b, game, false));
  // The report going up and the report coming back must be equal; with Copy's checks, both
  // destinations agree with what the transfer digested.
  EXPECT_EQ(there, back);
  EXPECT_GE(there.at(c.table).Rows, 1);
  a->Close();
  b->Close();
  // Only the case's own table is compared; the other tables are empty in both files.
  const auto want = Dump(from).at(c.table);
  const auto got = Dump(Path("b.db")).at(c.table);
  if (c.want.empty()) {
    EXPECT_EQ(got, want);
  } else {
    EXPECT_THAT(got, ElementsAre(c.want));
  }
}

// Test names are the case names, so each must be a valid gtest name of letters, digits and
// underscores, as in Real0_1.
INSTANTIATE_TEST_SUITE_P(Cases, ValueTest, ::testing::ValuesIn(kValueCases),
                         [](const auto& info) { return info.param.name; });

// PostgreSQL keeps -0 where SQLite keeps 0: the two must still verify.
TEST_F(PostgresTransferTest, NegativeZeroVerifiesBothWays) {
  auto pg = Pg("negzero");
  ASSERT_NE(pg, nullptr);
  MustExec(*pg, "INSERT INTO players VALUES('bb1','g',1,'app')");
  MustExec(*pg, "INSERT INTO leaderboard_scores VALUES('best','bb1',?,1,1)", {sql::Value(-0.0)});
  auto file = Store("negzero.db", "negzero");
  ASSERT_NE(file, nullptr);
  ASSERT_OK_AND_ASSIGN(TransferReport down, Copy(*pg, *file, "negzero", false));

  auto other = Pg("negzero2");
  auto source = Store("negzero2.db", "negzero2");
  ASSERT_TRUE(other && source);
  MustExec(*source, "INSERT INTO players VALUES('bb1','g',1,'app')");
  MustExec(*source, "INSERT INTO leaderboard_scores VALUES('best','bb1',?,1,1)",
           {sql::Value(-0.0)});
  ASSERT_OK_AND_ASSIGN(TransferReport up, Copy(*source, *other, "negzero2", true));
  EXPECT_EQ(up.at("leaderboard_scores"), down.at("leaderboard_scores"));
}

// Each source holds a value SQLite stores but PostgreSQL will not take. The copy fails either at
// the batch insert or when the row is digested, and both paths wrap the cause with "transfer
// <table>: ". Only that prefix is checked, since the rest is the database's or the JSON writer's
// own text. ExpectEmpty shows that nothing was committed.
TEST_F(PostgresTransferTest, ValuesPostgresCannotHoldAreRefusedAndNothingIsKept) {
  const std::string player = "INSERT INTO players VALUES('bb1','g',1,'app');";
  struct Case {
    std::string name;
    std::string sql;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"text holding NUL", player + "INSERT INTO common_rules VALUES('r','a'||char(0)||'b');",
       "transfer common_rules: "},
      {"invalid UTF-8", player + "INSERT INTO common_rules VALUES('r',CAST(X'61FF' AS TEXT));",
       "transfer common_rules: "},
      {"infinite real", player + "INSERT INTO leaderboard_scores VALUES('best','bb1',9e999,1,1);",
       "transfer leaderboard_scores: "},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string game = "refused" + std::to_string(i++);
    // A new game per case gives each case its own file and a fresh schema, so no case is refused
    // because an earlier one left rows.
    ASSERT_OK_AND_ASSIGN(auto a, Open(ctx_, SourceFile(game + ".db", game, c.sql), game));
    open_.push_back(a);
    auto pg = Pg(game);
    ASSERT_NE(pg, nullptr);
    auto r = Transfer(ctx_, *a, *pg, game, true);
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().message(), ::testing::StartsWith(c.prefix));
    ExpectEmpty(*pg);
  }

  // Towards SQLite, an infinite real stops the copy before the commit too.
  auto pg = Pg("refused-inf");
  auto file = Store("refused-inf.db", "refused-inf");
  ASSERT_TRUE(pg && file);
  MustExec(*pg, "INSERT INTO players VALUES('bb1','g',1,'app')");
  // 'Infinity' is PostgreSQL's literal for the infinite real; it fails when the row is digested,
  // before anything reaches the SQLite commit.
  MustExec(*pg, "INSERT INTO leaderboard_scores VALUES('best','bb1','Infinity',1,1)");
  auto r = Transfer(ctx_, *pg, *file, "refused-inf", false);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), ::testing::StartsWith("transfer leaderboard_scores: "));
  ExpectEmpty(*file);
}

// After a copy towards PostgreSQL, CopyTable calls setval on each generated-id table with
// GREATEST(COALESCE(MAX(id),0),1) and COUNT(*)>0. For ids 1, 2 and 7 that is setval(7, true), so
// the next insert gets 8. For empty tables it is setval(1, false), so the next insert gets 1
// instead of 2.
TEST_F(PostgresTransferTest, SequencesContinueAfterTheLargestCopiedId) {
  struct Case {
    std::string name;
    std::string rows;
    int64_t next;
  };
  const Case cases[] = {
      {"ids 1, 2 and 7",
       "INSERT INTO stamina_logs VALUES(1,'bb1','o1',1,1,'r',1),(2,'bb1','o2',1,2,'r',1),"
       "(7,'bb1','o7',1,3,'r',1);"
       "INSERT INTO code_commands VALUES(1,'g','A',1,'d1'),(2,'g','B',0,'d2'),(7,'g','C',1,'d7');",
       8},
      {"empty tables", "", 1},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string game = "seq" + std::to_string(i++);
    ASSERT_OK_AND_ASSIGN(auto a,
                         Open(ctx_, SourceFile(game + ".db", game, kPlayer + c.rows), game));
    open_.push_back(a);
    auto pg = Pg(game);
    ASSERT_NE(pg, nullptr);
    ASSERT_OK(Copy(*a, *pg, game, true));
    // The inserts give no id, so the id RETURNING answers is the sequence's next value.
    for (const char* insert :
         {"INSERT INTO stamina_logs(player_id,operation_id,delta,balance,reason,created_at) "
          "VALUES('bb1','next',1,1,'r',1) RETURNING id",
          "INSERT INTO code_commands(game_id,code,enabled,digest) VALUES('g','N',true,'dn') "
          "RETURNING id"}) {
      SCOPED_TRACE(insert);
      ASSERT_OK_AND_ASSIGN(std::optional<sql::Row> row, pg->QueryRow(ctx_, insert));
      ASSERT_TRUE(row.has_value());
      int64_t id = 0;
      ASSERT_OK(row->Scan(&id));
      EXPECT_EQ(id, c.next);
    }
  }
}

// Three refusals on one PostgreSQL destination, each clearing the previous cause: a non-empty
// players table, then a binding for another game, then no binding row at all. The last check shows
// that, with players and the binding deleted, none of the three attempts left a row behind.
TEST_F(PostgresTransferTest, RefusalsLeaveThePostgresDestinationEmpty) {
  auto source = Store("refusals.db", "refusals");
  ASSERT_NE(source, nullptr);
  MustExec(*source, "INSERT INTO authentication_bindings VALUES('wechat','w')");
  MustExec(*source, "INSERT INTO players VALUES('bb1','g',1,'app')");

  // A players row in the destination: named, and the table before it not kept.
  auto full = Pg("refusals");
  ASSERT_NE(full, nullptr);
  MustExec(*full, "INSERT INTO players VALUES('x','g',1,'app')");
  auto r = Transfer(ctx_, *source, *full, "refusals", true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "destination table players must be empty");
  // authentication_bindings comes before players in the copy order, so its row had been inserted
  // in the destination transaction; a count of 0 shows it was rolled back with the refusal.
  EXPECT_EQ(Count(*full, "authentication_bindings"), 0);
  MustExec(*full, "DELETE FROM players");

  MustExec(*full, "UPDATE instance_binding SET game_id='someone-else'");
  r = Transfer(ctx_, *source, *full, "refusals", true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "game binding mismatch");

  MustExec(*full, "DELETE FROM instance_binding");
  r = Transfer(ctx_, *source, *full, "refusals", true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "game binding row missing");
  ExpectEmpty(*full);
}

}  // namespace
}  // namespace tavrin::storage
