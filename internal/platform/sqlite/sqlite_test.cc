#include "internal/platform/sqlite/sqlite.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "internal/platform/thread/thread.h"

namespace tavrin::sqlite {
namespace {

using ::testing::HasSubstr;

// An infinite recursive query: only an interruption ends it.
constexpr char kEndless[] =
    "WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM r) SELECT count(*) FROM r";

// Each test's database files live in their own mkdtemp directory, so tests that reuse a file name
// never see each other's data.
class SQLiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "sqlite_test.XXXXXX").string();
    // mkdtemp rewrites the trailing XXXXXX in place, so it needs the writable buffer of tmpl. It
    // returns null on failure, and the ASSERT then stops the test before dir_ is set.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload reports a failed removal through ec instead of throwing from
    // TearDown.
    std::filesystem::remove_all(dir_, ec);
  }

  std::string Path(std::string_view name) const { return (dir_ / name).string(); }

  // A one-connection handle on `name`, with the store's pragmas (a busy
  // time-out of 0 lets lock conflicts show at once).
  std::shared_ptr<sql::DB> OpenDB(std::string_view name, int busy_timeout_ms = 0) {
    return sql::DB::Open(NewConnector(FileURI(Path(name), {}),
                                      {"PRAGMA busy_timeout=" + std::to_string(busy_timeout_ms),
                                       "PRAGMA foreign_keys=ON", "PRAGMA journal_mode=WAL",
                                       "PRAGMA synchronous=FULL"}),
                         {.max_open = 1, .max_idle = 1});
  }

  std::filesystem::path dir_;
  // A default Context that no test cancels. Deadlines and cancellations are derived from it with
  // WithTimeout and WithCancel.
  Context ctx_;
};

// Works on a handle or a transaction alike. It returns -1 when there is no row or the first column
// does not scan as an integer; EXPECT records that failure without aborting, so the caller's
// comparison fails as well.
int64_t Count(sql::Executor& db, std::string_view query) {
  auto row = db.QueryRow(Context(), query);
  EXPECT_TRUE(row.has_value() && row->has_value());
  int64_t n = -1;
  if (row && *row) {
    EXPECT_TRUE((*row)->Scan(&n).has_value());
  }
  return n;
}

TEST_F(SQLiteTest, BoundValuesRoundTrip) {
  auto db = OpenDB("bind.db");
  ASSERT_TRUE(db->Exec(ctx_, "CREATE TABLE t(id INTEGER PRIMARY KEY, v)").has_value());
  struct Case {
    const char* name;
    sql::Value in;
    const char* type;
    sql::Value out;
  };
  // The explicit length keeps both NUL bytes. Bind passes the size to sqlite3_bind_text64, so they
  // reach the column as data.
  const std::string with_nul("a\0b\0", 4);
  const Case cases[] = {
      {"text with NUL bytes", sql::Value(with_nul), "text", sql::Value(with_nul)},
      {"empty text", sql::Value(""), "text", sql::Value("")},
      {"non-ASCII text", sql::Value("\xC3\xA9\xE2\x82\xAC"), "text",
       sql::Value("\xC3\xA9\xE2\x82\xAC")},
      {"int64 max", sql::Value(std::numeric_limits<int64_t>::max()), "integer",
       sql::Value(std::numeric_limits<int64_t>::max())},
      {"int64 min", sql::Value(std::numeric_limits<int64_t>::min()), "integer",
       sql::Value(std::numeric_limits<int64_t>::min())},
      {"double", sql::Value(0.1), "real", sql::Value(0.1)},
      {"negative double", sql::Value(-1e300), "real", sql::Value(-1e300)},
      {"true", sql::Value(true), "integer", sql::Value(1)},
      {"false", sql::Value(false), "integer", sql::Value(0)},
      {"NULL", sql::Value(), "null", sql::Value()},
      {"absent optional", sql::Value(std::optional<int64_t>()), "null", sql::Value()},
  };
  int64_t id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The id is incremented before each insert, so case k of the table gets id k. "true" is the
    // eighth case and so has id 8.
    ++id;
    auto n = db->Exec(ctx_, "INSERT INTO t(id,v) VALUES(?,?)", {sql::Value(id), c.in});
    ASSERT_TRUE(n.has_value()) << n.error().message();
    EXPECT_EQ(*n, 1);
    auto row = db->QueryRow(ctx_, "SELECT typeof(v), v FROM t WHERE id=?", {sql::Value(id)});
    ASSERT_TRUE(row.has_value() && row->has_value());
    EXPECT_EQ((**row)[0].variant(), sql::Value(c.type).variant());
    // Booleans are bound as the integers 1 and 0, and Current only hands back integer, real, text,
    // blob or null values, so c.out for true and false is an integer.
    EXPECT_EQ((**row)[1].variant(), c.out.variant());
  }
  // Booleans read back as booleans.
  auto row = db->QueryRow(ctx_, "SELECT v FROM t WHERE id=8");  // "true"
  ASSERT_TRUE(row.has_value() && row->has_value());
  bool b = false;
  ASSERT_TRUE((*row)->Scan(&b).has_value());
  EXPECT_TRUE(b);
}

// Bind compares sqlite3_bind_parameter_count with the number of arguments before any step, so a
// statement with a wrong count never runs.
TEST_F(SQLiteTest, WrongArgumentCountRunsNothing) {
  auto db = OpenDB("args.db");
  ASSERT_TRUE(db->Exec(ctx_, "CREATE TABLE t(a, b)").has_value());
  struct Case {
    const char* name;
    const char* query;
    std::vector<sql::Value> args;
  };
  const Case cases[] = {
      {"too few", "INSERT INTO t VALUES(?,?)", {sql::Value(1)}},
      {"too many", "INSERT INTO t VALUES(?,?)", {sql::Value(1), sql::Value(2), sql::Value(3)}},
      {"none for a placeholder", "INSERT INTO t VALUES(1,?)", {}},
      {"none in a script", "INSERT INTO t VALUES(1,2); INSERT INTO t VALUES(?,2)", {}},
      {"arguments to a script",
       "INSERT INTO t VALUES(?,2); INSERT INTO t VALUES(3,4)",
       {sql::Value(5)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same case is tried through Exec, Query and QueryRow. Query refuses the scripts because
    // it takes one statement, whatever their arguments.
    EXPECT_FALSE(db->Exec(ctx_, c.query, c.args).has_value());
    EXPECT_FALSE(db->Query(ctx_, c.query, c.args).has_value());
    EXPECT_FALSE(db->QueryRow(ctx_, c.query, c.args).has_value());
  }
  // "none in a script" runs its first statement before it finds the second one's placeholder.
  EXPECT_EQ(Count(*db, "SELECT count(*) FROM t WHERE a!=1"), 0);
}

TEST_F(SQLiteTest, ScriptsRunEveryStatementAndCountTheLast) {
  auto db = OpenDB("script.db");
  auto n =
      db->Exec(ctx_,
               "CREATE TABLE a(x INTEGER PRIMARY KEY);\n"
               "-- rows\n"
               "INSERT INTO a VALUES(1);\n"
               "PRAGMA user_version=7; /* a statement that answers a row: */ PRAGMA user_version;\n"
               "INSERT INTO a VALUES(2),(3);\n"
               "  /* trailing comment */ ;\n");
  ASSERT_TRUE(n.has_value()) << n.error().message();
  // Exec returns the change count of the last statement it stepped. The trailing comment and ";"
  // hold no statement, so the two-row INSERT is last and gives 2.
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(Count(*db, "SELECT count(*) FROM a"), 3);
  EXPECT_EQ(Count(*db, "PRAGMA user_version"), 7);

  struct Case {
    const char* name;
    const char* query;
    int64_t changes;
  };
  // After the first part the table holds 1, 2 and 3. The update turns them into 1, 12 and 13, so
  // nothing exceeds 100, the upsert on key 1 changes nothing, and the delete removes 3 rows.
  const Case cases[] = {
      {"update of two rows", "UPDATE a SET x=x+10 WHERE x>1", 2},
      {"update of none", "UPDATE a SET x=0 WHERE x>100", 0},
      {"upsert doing nothing", "INSERT INTO a VALUES(1) ON CONFLICT DO NOTHING", 0},
      {"delete of all", "DELETE FROM a", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = db->Exec(ctx_, c.query);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, c.changes);
  }

  // A failing statement stops the script there.
  auto bad = db->Exec(ctx_,
                      "INSERT INTO a VALUES(9); INSERT INTO missing VALUES(1); "
                      "INSERT INTO a VALUES(10)");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Is(kSQLiteError));
  EXPECT_THAT(bad.error().message(), HasSubstr("no such table: missing"));
  // No transaction is open, so INSERT 9 committed on its own before the missing table failed.
  // INSERT 10 never ran, which leaves exactly 1 row.
  EXPECT_EQ(Count(*db, "SELECT count(*) FROM a"), 1);
}

// SQLiteFailure masks the extended result code with 0xff. Unique, primary key, check and foreign
// key failures all reduce to SQLITE_CONSTRAINT and gain kConstraint, while syntax and
// missing-table errors keep only kSQLiteError.
TEST_F(SQLiteTest, ErrorKindsTellConstraintsApart) {
  auto db = OpenDB("errors.db");
  ASSERT_TRUE(db->Exec(ctx_,
                       "CREATE TABLE p(id INTEGER PRIMARY KEY, name TEXT UNIQUE, n INTEGER "
                       "CHECK(n>=0));"
                       "CREATE TABLE c(pid INTEGER REFERENCES p(id));"
                       "INSERT INTO p VALUES(1,'a',0);")
                  .has_value());
  struct Case {
    const char* name;
    const char* query;
    bool constraint;
    const char* message;
  };
  const Case cases[] = {
      {"unique", "INSERT INTO p VALUES(2,'a',0)", true, "UNIQUE constraint failed: p.name"},
      {"primary key", "INSERT INTO p VALUES(1,'b',0)", true, "UNIQUE constraint failed: p.id"},
      {"check", "INSERT INTO p VALUES(3,'c',-1)", true, "CHECK constraint failed"},
      {"foreign key", "INSERT INTO c VALUES(99)", true, "FOREIGN KEY constraint failed"},
      {"syntax", "INSERT INTOO p", false, "syntax error"},
      {"no table", "SELECT * FROM nowhere", false, "no such table: nowhere"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = db->Exec(ctx_, c.query);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(kSQLiteError));
    EXPECT_EQ(r.error().Is(kConstraint), c.constraint);
    EXPECT_THAT(r.error().message(), HasSubstr(c.message));
  }
}

TEST_F(SQLiteTest, ForeignKeysHoldInsideTheFirstTransaction) {
  // The pragma is a no-op inside a transaction: it must have run at connect.
  auto db = OpenDB("fk.db");
  auto tx = db->Begin(ctx_);
  ASSERT_TRUE(tx.has_value());
  ASSERT_TRUE((*tx)
                  ->Exec(ctx_,
                         "CREATE TABLE p(id INTEGER PRIMARY KEY);"
                         "CREATE TABLE c(pid INTEGER REFERENCES p(id))")
                  .has_value());
  auto r = (*tx)->Exec(ctx_, "INSERT INTO c VALUES(1)");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(kConstraint));
  // The WAL journal mode from the init statements is also in force inside this transaction.
  auto mode = (*tx)->QueryRow(ctx_, "PRAGMA journal_mode");
  ASSERT_TRUE(mode.has_value() && mode->has_value());
  EXPECT_EQ((**mode)[0].variant(), sql::Value("wal").variant());
}

TEST_F(SQLiteTest, QueryRowFinishesAReturningUpsert) {
  auto first = OpenDB("upsert.db");
  // A second handle gives a separate connection. With a busy time-out of 0, it fails at once if
  // first still holds the write lock.
  auto second = OpenDB("upsert.db");
  ASSERT_TRUE(
      first->Exec(ctx_, "CREATE TABLE c(k TEXT PRIMARY KEY, n INTEGER NOT NULL)").has_value());
  const char* upsert =
      "INSERT INTO c(k,n) VALUES(?,1),(?,1) ON CONFLICT(k) DO UPDATE SET n=n+1 RETURNING n";

  // Two returned rows: the statement is not done after the first.
  for (int64_t want : {1, 2}) {
    // Both VALUES rows return a row through RETURNING. QueryRow reads only the first, so the
    // statement must still be reset for its write to end.
    auto row = first->QueryRow(ctx_, upsert, {sql::Value("a"), sql::Value("b")});
    ASSERT_TRUE(row.has_value() && row->has_value()) << (row ? "" : row.error().message());
    int64_t n = 0;
    ASSERT_TRUE((*row)->Scan(&n).has_value());
    EXPECT_EQ(n, want);
    // The write is over: another connection can write at once.
    auto other = second->Exec(ctx_, "INSERT INTO c(k,n) VALUES(?,0)",
                              {sql::Value("other" + std::to_string(want))});
    ASSERT_TRUE(other.has_value()) << other.error().message();
  }

  // Inside a transaction an unfinished statement would make COMMIT fail.
  auto tx = first->Begin(ctx_);
  ASSERT_TRUE(tx.has_value());
  auto row = (*tx)->QueryRow(ctx_, upsert, {sql::Value("a"), sql::Value("c")});
  ASSERT_TRUE(row.has_value() && row->has_value());
  auto st = (*tx)->Commit();
  ASSERT_TRUE(st.has_value()) << st.error().message();
  // After the loop a and b are each 2, and the two "other" rows hold 0. The transaction raises a
  // to 3 and inserts c with 1, so the sum is 3+2+1.
  EXPECT_EQ(Count(*second, "SELECT sum(n) FROM c"), 3 + 2 + 1);
}

TEST_F(SQLiteTest, QueryIteratesAndAnEmptyResultIsNoRow) {
  auto db = OpenDB("query.db");
  ASSERT_TRUE(db->Exec(ctx_, "CREATE TABLE t(x); INSERT INTO t VALUES(1),(2),(3)").has_value());
  auto rows = db->Query(ctx_, "SELECT x FROM t WHERE x>=? ORDER BY x", {sql::Value(2)});
  ASSERT_TRUE(rows.has_value());
  std::vector<int64_t> got;
  for (;;) {
    auto next = rows->Next();
    ASSERT_TRUE(next.has_value());
    if (!*next) break;
    int64_t x = 0;
    ASSERT_TRUE(rows->row().Scan(&x).has_value());
    got.push_back(x);
  }
  EXPECT_EQ(got, (std::vector<int64_t>{2, 3}));

  auto none = db->QueryRow(ctx_, "SELECT x FROM t WHERE x>?", {sql::Value(3)});
  ASSERT_TRUE(none.has_value());
  // No error and an empty optional: an empty result is not a failure.
  EXPECT_FALSE(none->has_value());
}

TEST_F(SQLiteTest, ColumnNamesAreKnownBeforeTheFirstRowAndForAnEmptyResult) {
  auto db = OpenDB("columns.db");
  ASSERT_TRUE(db->Exec(ctx_, "CREATE TABLE t(b, a, \"we ird\")").has_value());
  auto rows = db->Query(ctx_, "SELECT * FROM t");
  ASSERT_TRUE(rows.has_value());
  // The names come from sqlite3_column_count on the prepared statement, before any step. The
  // quoted identifier keeps its space.
  EXPECT_THAT(rows->Columns(), ::testing::ElementsAre("b", "a", "we ird"));
  auto next = rows->Next();
  ASSERT_TRUE(next.has_value());
  EXPECT_FALSE(*next);
  EXPECT_TRUE(rows->Columns().empty());  // closed at the end
}

// A UTF-16 file keeps its text as UTF-16; reads must still hand back UTF-8,
// and a BLOB its bytes unchanged.
TEST_F(SQLiteTest, TextReadsAsUTF8InAUTF16File) {
  // The encoding is fixed before the first page is written.
  auto db = sql::DB::Open(
      NewConnector(FileURI(Path("utf16.db"), {}), {"PRAGMA encoding='UTF-16le'"}), {.max_open = 1});
  // This statement writes the first page, so the encoding set by the init statement is the one the
  // file keeps.
  ASSERT_TRUE(db->Exec(ctx_, "CREATE TABLE t(s TEXT, b BLOB)").has_value());
  const std::string text = "a\xC3\xA9\xF0\x9F\x98\x80";
  const std::string blob("\x00\xFF\x01", 3);
  // The hex literal spells the same three bytes as blob. The text is bound as UTF-8 and SQLite
  // stores it in the file's UTF-16 encoding.
  ASSERT_TRUE(db->Exec(ctx_, "INSERT INTO t VALUES(?,X'00FF01')", {sql::Value(text)}).has_value());
  auto encoding = db->QueryRow(ctx_, "PRAGMA encoding");
  ASSERT_TRUE(encoding.has_value() && encoding->has_value());
  std::string enc;
  ASSERT_TRUE((*encoding)->Scan(&enc).has_value());
  // The file must really be UTF-16 for the following read to test conversion at all.
  ASSERT_EQ(enc, "UTF-16le");

  auto row = db->QueryRow(ctx_, "SELECT s, b FROM t");
  ASSERT_TRUE(row.has_value() && row->has_value());
  std::string s, b;
  ASSERT_TRUE((*row)->Scan(&s, &b).has_value());
  EXPECT_EQ(s, text);
  EXPECT_EQ(b, blob);
}

TEST_F(SQLiteTest, BatchInsertsEveryRowAndStopsAtTheFirstFailure) {
  auto db = OpenDB("batch.db");
  ASSERT_TRUE(db->Exec(ctx_, "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)").has_value());
  const sql::Value good[] = {1, "a", 2, sql::Value(), 3, ""};
  auto changed = db->ExecBatch(ctx_, "INSERT INTO t VALUES(?,?)", 2, good);
  ASSERT_TRUE(changed.has_value()) << changed.error().message();
  // A width of 2 splits the six values into three rows at offsets 0, 2 and 4. The changes of the
  // three steps add up to 3.
  EXPECT_EQ(*changed, 3);
  EXPECT_EQ(Count(*db, "SELECT count(*) FROM t WHERE v IS NULL"), 1);
  EXPECT_EQ(Count(*db, "SELECT count(*) FROM t WHERE v=''"), 1);

  // Row 2 repeats a key: rows after it never run, and a rolled-back
  // transaction keeps none of the batch.
  const sql::Value bad[] = {4, "d", 1, "dup", 5, "e"};
  {
    auto tx = db->Begin(ctx_);
    ASSERT_TRUE(tx.has_value());
    // The pair (4,"d") inserts, and (1,"dup") fails on the existing key. ExecBatch returns at that
    // failure, so (5,"e") is never bound.
    auto r = (*tx)->ExecBatch(ctx_, "INSERT INTO t VALUES(?,?)", 2, bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(kConstraint));
    EXPECT_EQ(Count(**tx, "SELECT count(*) FROM t WHERE id=5"), 0);
  }
  // The transaction goes out of scope without a commit. Only the three rows of the first batch
  // remain.
  EXPECT_EQ(Count(*db, "SELECT count(*) FROM t"), 3);

  // HasStatement finds the SELECT after the first statement's tail, so the batch is refused before
  // any row runs.
  EXPECT_FALSE(db->ExecBatch(ctx_, "INSERT INTO t VALUES(?,?); SELECT 1", 2, good).has_value());
  // There is one placeholder but a width of 2, so Bind refuses the very first row.
  EXPECT_FALSE(db->ExecBatch(ctx_, "INSERT INTO t VALUES(?)", 2, good).has_value());
}

TEST_F(SQLiteTest, EndedContextInterruptsARunningStatement) {
  auto db = OpenDB("interrupt.db");

  // The progress handler checks the active context every 1000 virtual-machine steps and interrupts
  // the endless query once the deadline passes. StepFailure then wraps the context's own error,
  // which gives the deadline kind.
  auto deadline = ctx_.WithTimeout(std::chrono::milliseconds(50));
  auto r = db->Exec(deadline, kEndless);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(kDeadlineExceeded)) << r.error().message();

  auto deadline2 = ctx_.WithTimeout(std::chrono::milliseconds(50));
  // QueryRow steps through SQLiteRows::Next, which installs the same active context as Exec does.
  auto row = db->QueryRow(deadline2, kEndless);
  ASSERT_FALSE(row.has_value());
  EXPECT_TRUE(row.error().Is(kDeadlineExceeded)) << row.error().message();

  auto [cancel_ctx, cancel] = ctx_.WithCancel();
  Result<int64_t> cancelled = 0;
  thread::Thread runner([&, c = cancel_ctx] { cancelled = db->Exec(c, kEndless); });
  // cancel() may run before the thread reaches Exec. Then ctx.Err() fails before any step, and the
  // result still has the cancelled kind.
  cancel();
  runner.join();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(cancelled.error().Is(kCanceled)) << cancelled.error().message();

  // The connection works on afterwards.
  EXPECT_EQ(Count(*db, "SELECT 41+1"), 42);
}

TEST_F(SQLiteTest, RollbackAfterAnInterruptedWrite) {
  auto db = OpenDB("rollback.db");
  ASSERT_TRUE(db->Exec(ctx_, "CREATE TABLE t(x)").has_value());
  {
    auto tx = db->Begin(ctx_);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE((*tx)->Exec(ctx_, "INSERT INTO t VALUES(-1)").has_value());
    // An interrupted write inside a transaction makes SQLite roll it back itself.
    auto deadline = ctx_.WithTimeout(std::chrono::milliseconds(50));
    // This INSERT runs without end until the deadline interrupts it, which also discards the -1
    // row written earlier in the transaction.
    auto r = (*tx)->Exec(deadline,
                         "INSERT INTO t WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i+1 "
                         "FROM r) SELECT i FROM r");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(kDeadlineExceeded));
    // Rollback sees autocommit already back on and returns success without sending ROLLBACK.
    auto st = (*tx)->Rollback();
    EXPECT_TRUE(st.has_value()) << st.error().message();
  }
  // The one connection is outside any transaction again.
  auto tx = db->Begin(ctx_);
  // Begin can only succeed on the single connection if no transaction is left open on it.
  ASSERT_TRUE(tx.has_value()) << tx.error().message();
  ASSERT_TRUE((*tx)->Exec(ctx_, "INSERT INTO t VALUES(1)").has_value());
  ASSERT_TRUE((*tx)->Commit().has_value());
  // The count is 1 rather than 2 because the -1 row went with the interrupted transaction.
  EXPECT_EQ(Count(*db, "SELECT count(*) FROM t"), 1);
}

TEST_F(SQLiteTest, ImmediateBeginTakesTheWriteLockAtOnce) {
  auto db = OpenDB("lock.db");
  auto other = OpenDB("lock.db");
  ASSERT_TRUE(db->Exec(ctx_, "CREATE TABLE t(x)").has_value());
  struct Case {
    const char* name;
    sql::TxOptions opts;
    bool other_can_write;
  };
  // A deferred BEGIN, and a read-only one which is also a plain BEGIN, takes no lock until its
  // first statement. BEGIN IMMEDIATE takes the write lock at once, so the other connection's
  // insert fails as busy.
  const Case cases[] = {
      {"deferred", {}, true},
      {"read-only", {.read_only = true}, true},
      {"immediate", {.immediate = true}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto tx = db->Begin(ctx_, c.opts);
    ASSERT_TRUE(tx.has_value());
    auto r = other->Exec(ctx_, "INSERT INTO t VALUES(1)");
    EXPECT_EQ(r.has_value(), c.other_can_write);
    if (!r) {
      EXPECT_TRUE(r.error().Is(kSQLiteError));
    }
    ASSERT_TRUE((*tx)->Commit().has_value());
  }
}

TEST_F(SQLiteTest, ConnectFailures) {
  struct Case {
    const char* name;
    std::string uri;
    std::vector<std::string> init;
  };
  const Case cases[] = {
      {"missing directory", FileURI(Path("no/such/dir/x.db"), {}), {}},
      {"relative path as authority", FileURI("relative/x.db", {}), {}},
      {"failing init statement",
       FileURI(Path("init.db"), {}),
       {"PRAGMA busy_timeout=1", "NOT SQL"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = sql::DB::Open(NewConnector(c.uri, c.init), {.max_open = 1});
    auto st = db->Ping(ctx_);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().Is(kSQLiteError)) << st.error().message();
    // No connection survives a failed connect.
    EXPECT_EQ(db->stats().open, 0);
  }
}

TEST(FileURITest, EscapesPathAndQuery) {
  struct Case {
    const char* name;
    std::string path;
    std::vector<std::pair<std::string, std::string>> query;
    const char* want;
  };
  const Case cases[] = {
      {"plain", "/var/lib/game/a-b_c.d~e.db", {}, "file:///var/lib/game/a-b_c.d~e.db"},
      {"space", "/data/my game.db", {}, "file:///data/my%20game.db"},
      {"hash question percent", "/d/#1?x%41.db", {}, "file:///d/%231%3Fx%2541.db"},
      {"non-ASCII", "/d/\xC3\xA9t\xC3\xA9.db", {}, "file:///d/%C3%A9t%C3%A9.db"},
      {"path sub-delims stay", "/d/a+b=c&d;e,f@g:h!$'()*", {}, "file:///d/a+b=c&d;e,f@g:h!$'()*"},
      {"other unsafe bytes",
       "/d/\"<>\\^`{|}[]\t",
       {},
       "file:///d/%22%3C%3E%5C%5E%60%7B%7C%7D%5B%5D%09"},
      {"pragmas",
       "/d/x.db",
       {{"_pragma", "busy_timeout(5000)"},
        {"_pragma", "foreign_keys(1)"},
        {"_pragma", "journal_mode(WAL)"},
        {"_pragma", "synchronous(FULL)"}},
       "file:///d/x.db?_pragma=busy_timeout%285000%29&_pragma=foreign_keys%281%29&_pragma="
       "journal_mode%28WAL%29&_pragma=synchronous%28FULL%29"},
      {"query delimiters", "/x", {{"a b", "c&d=e+f/"}}, "file:///x?a%20b=c%26d%3De%2Bf%2F"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FileURI(c.path, c.query), c.want);
  }
}

TEST_F(SQLiteTest, FileURIOpensAPathWithAwkwardCharacters) {
  // The name holds every character that would cut or change an unescaped file URI: a space, "#",
  // "?" and "%41".
  const std::string name = "we ird#1?x%41\xC3\xA9";
  ASSERT_TRUE(std::filesystem::create_directory(dir_ / name));
  const std::string path = Path(name + "/db file.db");
  auto db = sql::DB::Open(
      NewConnector(FileURI(path, {{"_pragma", "foreign_keys(1)"}}), {"PRAGMA foreign_keys=ON"}),
      {.max_open = 1});
  ASSERT_TRUE(db->Exec(ctx_, "CREATE TABLE t(x)").has_value());
  EXPECT_TRUE(std::filesystem::exists(path));
  // dir_ must hold only the awkward directory. A stray file there would mean the URI opened a
  // cut-down or decoded path instead.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_),
                          std::filesystem::directory_iterator()),
            1);
}

// Cached statements are reused by exact text; each use starts from clean
// bindings, a second cursor of the same text gets its own statement, a schema
// change is picked up, and a finished statement holds no read transaction.
TEST_F(SQLiteTest, CachedStatementsBehaveLikeFreshOnes) {
  auto db = OpenDB("cache.db");
  ASSERT_TRUE(db->Exec(ctx_, "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)"));
  constexpr char kInsert[] = "INSERT INTO t(id,v) VALUES(?,?)";
  ASSERT_TRUE(db->Exec(ctx_, kInsert, {1, "one"}));
  // A failed run (a duplicate key) leaves the cached statement usable.
  EXPECT_FALSE(db->Exec(ctx_, kInsert, {1, "again"}));
  ASSERT_TRUE(db->Exec(ctx_, kInsert, {2, sql::Value()}));
  EXPECT_EQ(Count(*db, "SELECT count(*) FROM t WHERE v IS NULL"), 1);

  auto tx = db->Begin(ctx_);
  ASSERT_TRUE(tx);
  constexpr char kSelect[] = "SELECT id FROM t WHERE id>=? ORDER BY id";
  auto outer = (*tx)->Query(ctx_, kSelect, {1});
  ASSERT_TRUE(outer);
  ASSERT_TRUE(outer->Next().value_or(false));
  // outer has taken the cached statement for kSelect out of the cache. inner therefore prepares
  // its own, and the two cursors advance independently.
  auto inner = (*tx)->Query(ctx_, kSelect, {2});
  ASSERT_TRUE(inner);
  ASSERT_TRUE(inner->Next().value_or(false));
  int64_t a = 0, b = 0;
  ASSERT_TRUE(outer->row().Scan(&a));
  ASSERT_TRUE(inner->row().Scan(&b));
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2);
  ASSERT_TRUE(outer->Next().value_or(false));
  ASSERT_TRUE(outer->row().Scan(&a));
  EXPECT_EQ(a, 2);
  ASSERT_TRUE(outer->Close());
  ASSERT_TRUE(inner->Close());
  ASSERT_TRUE((*tx)->Commit());

  EXPECT_EQ(db->QueryRow(ctx_, "SELECT * FROM t WHERE id=1").value()->size(), 2u);
  ASSERT_TRUE(db->Exec(ctx_, "ALTER TABLE t ADD COLUMN w INTEGER"));
  // The cached SELECT * was prepared with two columns. SQLite recompiles statements made with
  // sqlite3_prepare_v3 after a schema change, so the third column appears.
  EXPECT_EQ(db->QueryRow(ctx_, "SELECT * FROM t WHERE id=1").value()->size(), 3u);

  // With a reader that has run a statement, a full checkpoint still completes.
  auto reader = sql::DB::Open(NewReadConnector(FileURI(Path("cache.db"), {}), {}),
                              {.max_open = 1, .max_idle = 1});
  EXPECT_EQ(Count(*reader, "SELECT count(*) FROM t"), 2);
  auto rows = reader->Query(ctx_, "SELECT id FROM t");
  ASSERT_TRUE(rows);
  // Stepping to the end closes the cursor, which resets its statement. The reader then holds no
  // read snapshot that would block the checkpoint.
  while (rows->Next().value_or(false)) {
  }
  auto ckpt = db->QueryRow(ctx_, "PRAGMA wal_checkpoint(TRUNCATE)");
  ASSERT_TRUE(ckpt && *ckpt);
  int64_t busy = -1, log = -1, done = -1;
  // The checkpoint returns a busy flag, the WAL frame count and the count of frames checkpointed.
  // With busy at 0, TRUNCATE empties the WAL file.
  ASSERT_TRUE((*ckpt)->Scan(&busy, &log, &done));
  EXPECT_EQ(busy, 0);
  EXPECT_EQ(std::filesystem::file_size(Path("cache.db-wal")), 0u);
}

TEST_F(SQLiteTest, ReadersRefuseWritesAndTheHandleSendsThemToTheWriter) {
  auto writer = OpenDB("readers.db");
  ASSERT_TRUE(writer->Exec(ctx_, "CREATE TABLE t(id INTEGER PRIMARY KEY)"));
  // Each call builds a new reader handle, so every use below opens connections of its own.
  auto reader = [&] {
    return sql::DB::Open(NewReadConnector(FileURI(Path("readers.db"), {}), {}),
                         {.max_open = 2, .max_idle = 2});
  };
  constexpr char kWrite[] = "INSERT INTO t(id) VALUES(?) RETURNING id";
  // sqlite3_stmt_readonly reports the RETURNING insert as a write, so CheckWrites refuses it
  // before any step, with sql::kNotReadOnly.
  auto refused = reader()->QueryRow(ctx_, kWrite, {1});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(sql::kNotReadOnly));
  EXPECT_FALSE(reader()->Exec(ctx_, "DELETE FROM t"));
  EXPECT_EQ(Count(*writer, "SELECT count(*) FROM t"), 0);

  auto db = sql::DB::Open(NewConnector(FileURI(Path("readers.db"), {}), {}),
                          {.max_open = 1, .max_idle = 1}, reader());
  auto row = db->QueryRow(ctx_, kWrite, {7});
  ASSERT_TRUE(row && *row) << (row ? "no row" : row.error().message());
  // A read right after the write sees it.
  EXPECT_EQ(Count(*db, "SELECT count(*) FROM t WHERE id=7"), 1);
  EXPECT_TRUE(db->Ping(ctx_));
  db->Close();
  EXPECT_FALSE(db->QueryRow(ctx_, "SELECT 1"));

  // Ping covers the readers: one that cannot open fails it.
  auto blind = sql::DB::Open(NewConnector(FileURI(Path("readers.db"), {}), {}),
                             {.max_open = 1, .max_idle = 1},
                             sql::DB::Open(NewReadConnector(FileURI(Path("absent.db"), {}), {})));
  EXPECT_FALSE(blind->Ping(ctx_));
}

}  // namespace
}  // namespace tavrin::sqlite
