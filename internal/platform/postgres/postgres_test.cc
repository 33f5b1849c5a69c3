#include "internal/platform/postgres/postgres.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/sql/sql.h"
#include "internal/platform/testing/postgres_db.h"
#include "internal/platform/testing/status_assertions.h"
#include "internal/platform/thread/thread.h"

namespace tavrin::postgres {
namespace {

using namespace std::chrono_literals;

// Conn takes a span; tests write their arguments inline.
Result<int64_t> Exec(sql::Conn& conn, const Context& ctx, std::string_view query,
                     std::initializer_list<sql::Value> args = {}) {
  return conn.Exec(ctx, query, sql::Args(args.begin(), args.size()));
}

TEST(NewConnectorTest, UnparsableURLGivesTheRuleWithoutThePiecesOfTheURL) {
  struct Case {
    std::string url;
    std::string reason;
  };
  const Case cases[] = {
      {"postgresql://u:secret@h/db?search_path=x",
       "invalid URI query parameter: \"search_path\"; a server setting goes inside options, as "
       "options=-c%20search_path%3D..."},
      {"postgresql://u:secret@host:99999999999/db?secretparam=1",
       "invalid URI query parameter: (not shown)"},
      {"postgresql://u:sec%zzret@h/db", "invalid percent-encoded token: (not shown)"},
      {"postgresql://u:secret@[::1/db",
       "end of string reached when looking for matching \"]\" in IPv6 host address in URI: (not "
       "shown)"},
      {"host='unclosed", "unterminated quoted string in connection info string"},
      {"secrethost", "missing \"=\" after (not shown) in connection info string"},
  };
  for (const Case& c : cases) {
    auto connector = NewConnector(c.url, {});
    EXPECT_KIND(connector, kInvalidURL);
    if (!connector) {
      EXPECT_EQ(connector.error().message(), "postgres: invalid connection URL") << c.url;
      EXPECT_EQ(Undisclosed(connector.error()), c.reason) << c.url;
    }
  }
}

// A listener that completes TCP handshakes in the kernel but never answers.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(ConnectTest, BoundedByContextAndConnectTimeout) {
  SilentListener silent;
  std::string base = "postgresql://u:p@127.0.0.1:" + std::to_string(silent.port()) + "/db";
  struct Case {
    std::string name;
    std::string url;
    std::chrono::milliseconds ctx_timeout;
    bool context_error;
  };
  const Case cases[] = {
      {"context ends first", base, 300ms, true},
      {"connect_timeout raised to two seconds", base + "?connect_timeout=1", 20s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_OK_AND_ASSIGN(auto connector, NewConnector(c.url, {}));
    auto start = std::chrono::steady_clock::now();
    auto conn = connector->Connect(Context::Background().WithTimeout(c.ctx_timeout));
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error().Is(kDeadlineExceeded), c.context_error) << conn.error().message();
    if (c.context_error) {
      EXPECT_LT(took, 5s);
    } else {
      EXPECT_GE(took, 2s);
      EXPECT_LT(took, 10s);
    }
  }
}

TEST(ConnectTest, CancelledContextEndsConnect) {
  SilentListener silent;
  ASSERT_OK_AND_ASSIGN(
      auto connector,
      NewConnector("postgresql://u:p@127.0.0.1:" + std::to_string(silent.port()) + "/db", {}));
  auto [ctx, cancel] = Context::Background().WithCancel();
  thread::Thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto conn = connector->Connect(ctx);
  canceller.join();
  EXPECT_KIND(conn, kCanceled);
}

// One fresh database and a connection to it through the driver.
class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVRIN_FRESH_POSTGRES_DATABASE(fresh);
    db_ = std::move(fresh);
    ASSERT_OK_AND_ASSIGN(auto connector, NewConnector(db_->url(), {}));
    ASSERT_OK_AND_ASSIGN(conn_, connector->Connect(ctx_));
  }

  // A second, independent session, for watching the first.
  std::unique_ptr<sql::Conn> Observer() {
    auto connector = NewConnector(db_->url(), {});
    EXPECT_TRUE(connector.has_value());
    auto conn = (*connector)->Connect(ctx_);
    EXPECT_TRUE(conn.has_value()) << conn.error().message();
    return std::move(*conn);
  }

  Result<std::vector<sql::Value>> One(sql::Conn& conn, std::string_view query,
                                      std::initializer_list<sql::Value> args = {}) {
    TAVRIN_ASSIGN_OR_RETURN(auto rows,
                            conn.Query(ctx_, query, sql::Args(args.begin(), args.size())));
    TAVRIN_ASSIGN_OR_RETURN(bool any, rows->Next(ctx_));
    if (!any) return Fail(Error("no row"));
    std::vector<sql::Value> row = rows->Current();
    TAVRIN_TRY(rows->Close());
    return row;
  }

  // The names this session holds prepared for exactly `text`.
  std::vector<std::string> Prepared(sql::Conn& conn, std::string_view text) {
    std::vector<std::string> names;
    auto rows =
        conn.Query(ctx_, "SELECT name FROM pg_prepared_statements WHERE statement=$1 ORDER BY name",
                   std::vector<sql::Value>{sql::Value(text)});
    EXPECT_TRUE(rows.has_value()) << rows.error().message();
    if (!rows) return names;
    for (;;) {
      auto more = (*rows)->Next(ctx_);
      EXPECT_TRUE(more.has_value());
      if (!more || !*more) break;
      names.push_back(std::get<std::string>((*rows)->Current()[0].variant()));
    }
    return names;
  }

  Context ctx_ = Context::Background().WithTimeout(60s);
  std::unique_ptr<testutil::TestDatabase> db_;
  std::unique_ptr<sql::Conn> conn_;
};

TEST_F(DriverTest, ValuesRoundTripExactly) {
  ASSERT_OK(Exec(*conn_, ctx_,
                 "CREATE TABLE v(i BIGINT, i4 INTEGER, d DOUBLE PRECISION, b BOOLEAN, "
                 "t TEXT)"));
  struct Case {
    std::string name;
    sql::Value i, d, b, t;
  };
  const double kTiny = 5e-324;
  const Case cases[] = {
      {"int64 max", sql::Value(std::numeric_limits<int64_t>::max()), 0.1, true, "plain"},
      {"int64 min", sql::Value(std::numeric_limits<int64_t>::min()), 1e300, false, "日本語 ✓"},
      {"smallest subnormal", 0, kTiny, true, ""},
      {"negative zero and quotes", -1, -0.0, false, "it's \"q\" \\ $1 ?"},
      {"nulls", sql::Value(), sql::Value(), sql::Value(), sql::Value()},
  };
  for (size_t n = 0; n < std::size(cases); ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE(c.name);
    ASSERT_OK(Exec(*conn_, ctx_, "DELETE FROM v", {}));
    std::vector<sql::Value> args = {c.i, c.i.is_null() ? sql::Value() : sql::Value(7), c.d, c.b,
                                    c.t};
    ASSERT_OK_AND_ASSIGN(int64_t changed,
                         conn_->Exec(ctx_, "INSERT INTO v VALUES($1,$2,$3,$4,$5)", args));
    EXPECT_EQ(changed, 1);
    ASSERT_OK_AND_ASSIGN(auto row, One(*conn_, "SELECT i,i4,d,b,t FROM v"));
    ASSERT_EQ(row.size(), 5u);
    EXPECT_EQ(row[0].variant(), c.i.variant());
    EXPECT_EQ(row[3].variant(), c.b.variant());
    EXPECT_EQ(row[4].variant(), c.t.variant());
    if (c.d.is_null()) {
      EXPECT_TRUE(row[1].is_null());
      EXPECT_TRUE(row[2].is_null());
    } else {
      EXPECT_EQ(std::get<int64_t>(row[1].variant()), 7);
      double want = std::get<double>(c.d.variant());
      EXPECT_EQ(std::bit_cast<uint64_t>(std::get<double>(row[2].variant())),
                std::bit_cast<uint64_t>(want));
    }
  }
}

TEST_F(DriverTest, UnstorableTextFailsAndStoresNothing) {
  ASSERT_OK(Exec(*conn_, ctx_, "CREATE TABLE codes(code TEXT PRIMARY KEY)", {}));
  ASSERT_OK(Exec(*conn_, ctx_, "INSERT INTO codes VALUES('a')", {}));
  for (std::string bad : {std::string("a\0b", 3), std::string("\xff"), std::string("a\xc3")}) {
    auto ins = Exec(*conn_, ctx_, "INSERT INTO codes VALUES($1)", {sql::Value(bad)});
    ASSERT_FALSE(ins.has_value());
    EXPECT_TRUE(ins.error().Is(kPostgresError));
    EXPECT_NE(ins.error().message().find("22021"), std::string::npos) << ins.error().message();
    // A NUL must not cut the value short and match "a".
    auto del = Exec(*conn_, ctx_, "DELETE FROM codes WHERE code=$1", {sql::Value(bad)});
    EXPECT_FALSE(del.has_value());
  }
  ASSERT_OK_AND_ASSIGN(auto row, One(*conn_, "SELECT COUNT(*) FROM codes"));
  EXPECT_EQ(std::get<int64_t>(row[0].variant()), 1);
  // The connection is still usable.
  EXPECT_TRUE(conn_->IsValid());
}

TEST_F(DriverTest, RowsAffectedNoRowAndFailures) {
  ASSERT_OK(Exec(*conn_, ctx_, "CREATE TABLE t(k TEXT PRIMARY KEY, n BIGINT CHECK(n>=0))", {}));
  ASSERT_OK_AND_ASSIGN(int64_t ins,
                       Exec(*conn_, ctx_, "INSERT INTO t VALUES('a',1),('b',2),('c',3)", {}));
  EXPECT_EQ(ins, 3);
  ASSERT_OK_AND_ASSIGN(int64_t upd, Exec(*conn_, ctx_, "UPDATE t SET n=n+1 WHERE n>=$1", {2}));
  EXPECT_EQ(upd, 2);
  ASSERT_OK_AND_ASSIGN(int64_t none, Exec(*conn_, ctx_, "DELETE FROM t WHERE k='zz'", {}));
  EXPECT_EQ(none, 0);
  ASSERT_OK_AND_ASSIGN(auto rows, conn_->Query(ctx_, "SELECT k FROM t WHERE k='zz'", {}));
  ASSERT_OK_AND_ASSIGN(bool any, rows->Next(ctx_));
  EXPECT_FALSE(any);

  struct Case {
    std::string name, query, state;
    bool constraint;
  };
  const Case cases[] = {
      {"duplicate key", "INSERT INTO t VALUES('a',0)", "23505", true},
      {"check", "INSERT INTO t VALUES('x',-1)", "23514", true},
      {"syntax", "SELEC 1", "42601", false},
      {"unknown table", "SELECT * FROM nosuch", "42P01", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Exec(*conn_, ctx_, c.query, {});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(kPostgresError));
    EXPECT_EQ(r.error().Is(sql::kConstraint), c.constraint);
    EXPECT_FALSE(r.error().Is(sql::kBadConn));
    EXPECT_TRUE(r.error().message().starts_with("postgres: " + c.state + " "))
        << r.error().message();
    // The DETAIL names the row's values; it stays out of the error.
    EXPECT_EQ(r.error().message().find("(k)=(a)"), std::string::npos) << r.error().message();
  }
}

TEST_F(DriverTest, CommitAfterAFailedStatementFails) {
  ASSERT_OK(Exec(*conn_, ctx_, "CREATE TABLE t(k TEXT PRIMARY KEY)", {}));
  ASSERT_OK(conn_->Begin(ctx_, {}));
  ASSERT_OK(Exec(*conn_, ctx_, "INSERT INTO t VALUES('a')", {}));
  EXPECT_FALSE(Exec(*conn_, ctx_, "INSERT INTO t VALUES('a')", {}).has_value());
  auto refused = Exec(*conn_, ctx_, "INSERT INTO t VALUES('b')", {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("25P02"), std::string::npos);
  EXPECT_FALSE(conn_->Commit(ctx_).has_value());
  EXPECT_TRUE(conn_->IsValid());
  ASSERT_OK_AND_ASSIGN(auto row, One(*conn_, "SELECT COUNT(*) FROM t"));
  EXPECT_EQ(std::get<int64_t>(row[0].variant()), 0);
}

TEST_F(DriverTest, ReadOnlyTransactionRefusesWrites) {
  ASSERT_OK(Exec(*conn_, ctx_, "CREATE TABLE t(k TEXT)", {}));
  ASSERT_OK(conn_->Begin(ctx_, {.read_only = true}));
  auto r = Exec(*conn_, ctx_, "INSERT INTO t VALUES('a')", {});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("25006"), std::string::npos) << r.error().message();
  ASSERT_OK(conn_->Rollback());
  EXPECT_TRUE(conn_->IsValid());
}

TEST_F(DriverTest, RuntimeParametersWinOverTheURL) {
  ASSERT_OK(Exec(*conn_, ctx_, "CREATE SCHEMA mine", {}));
  std::string url = db_->url() + "?options=-c%20search_path%3Dpublic%20-c%20work_mem%3D5MB";
  ASSERT_OK_AND_ASSIGN(
      auto connector, NewConnector(url, {{"search_path", "mine"}, {"statement_timeout", "12000"}}));
  ASSERT_OK_AND_ASSIGN(auto conn, connector->Connect(ctx_));
  ASSERT_OK_AND_ASSIGN(auto row,
                       One(*conn,
                           "SELECT current_setting('search_path'), "
                           "current_setting('statement_timeout'), current_setting('work_mem'), "
                           "current_setting('client_encoding'), current_setting('lock_timeout')"));
  EXPECT_EQ(row[0].variant(), sql::Value("mine").variant());
  EXPECT_EQ(row[1].variant(), sql::Value("12s").variant());
  EXPECT_EQ(row[2].variant(), sql::Value("5MB").variant());
  EXPECT_EQ(row[3].variant(), sql::Value("UTF8").variant());
  EXPECT_EQ(row[4].variant(), sql::Value("0").variant());
}

TEST_F(DriverTest, NoNoticeOnStandardError) {
  ::testing::internal::CaptureStderr();
  ASSERT_OK(Exec(*conn_, ctx_, "CREATE TABLE IF NOT EXISTS t(k TEXT)", {}));
  ASSERT_OK(Exec(*conn_, ctx_, "CREATE TABLE IF NOT EXISTS t(k TEXT)", {}));
  ASSERT_OK(Exec(*conn_, ctx_, "CREATE SCHEMA IF NOT EXISTS public", {}));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(DriverTest, ColumnNamesBeforeTheFirstRowStreamedOrNot) {
  ASSERT_OK(Exec(*conn_, ctx_, "CREATE TABLE t(b TEXT, a BIGINT)", {}));
  for (bool in_tx : {false, true}) {
    SCOPED_TRACE(in_tx ? "inside a transaction" : "streamed");
    if (in_tx) ASSERT_OK(conn_->Begin(ctx_, {}));
    ASSERT_OK_AND_ASSIGN(auto rows, conn_->Query(ctx_, "SELECT * FROM t", {}));
    EXPECT_EQ(rows->Columns(), (std::vector<std::string>{"b", "a"}));
    ASSERT_OK_AND_ASSIGN(bool any, rows->Next(ctx_));
    EXPECT_FALSE(any);
    ASSERT_OK(rows->Close());
    if (in_tx) ASSERT_OK(conn_->Rollback());
    EXPECT_TRUE(conn_->IsValid());
  }
}

TEST_F(DriverTest, StreamedRowsArriveInOrderAndEarlyCloseKeepsTheConnection) {
  ASSERT_OK_AND_ASSIGN(auto rows,
                       conn_->Query(ctx_, "SELECT g, 'x' || g FROM generate_series(1,2500) g", {}));
  int64_t n = 0;
  for (;;) {
    ASSERT_OK_AND_ASSIGN(bool more, rows->Next(ctx_));
    if (!more) break;
    ++n;
    std::vector<sql::Value> row = rows->Current();
    ASSERT_EQ(std::get<int64_t>(row[0].variant()), n);
    ASSERT_EQ(std::get<std::string>(row[1].variant()), "x" + std::to_string(n));
  }
  EXPECT_EQ(n, 2500);
  ASSERT_OK(rows->Close());

  ASSERT_OK_AND_ASSIGN(auto early, conn_->Query(ctx_, "SELECT g FROM generate_series(1,50) g", {}));
  ASSERT_OK_AND_ASSIGN(bool first, early->Next(ctx_));
  EXPECT_TRUE(first);
  ASSERT_OK(early->Close());
  EXPECT_TRUE(conn_->IsValid());
  ASSERT_OK_AND_ASSIGN(auto row, One(*conn_, "SELECT 7"));
  EXPECT_EQ(std::get<int64_t>(row[0].variant()), 7);

  // A failure after some rows reaches the reader, and the connection stays usable.
  ASSERT_OK_AND_ASSIGN(auto failing,
                       conn_->Query(ctx_, "SELECT 1/(3-g) FROM generate_series(1,5) g", {}));
  auto result = [&]() -> Status {
    for (;;) {
      TAVRIN_ASSIGN_OR_RETURN(bool more, failing->Next(ctx_));
      if (!more) return OkStatus();
    }
  }();
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().message().find("22012"), std::string::npos) << result.error().message();
  (void)failing->Close();
  ASSERT_OK_AND_ASSIGN(auto again, One(*conn_, "SELECT 8"));
  EXPECT_EQ(std::get<int64_t>(again[0].variant()), 8);
}

TEST_F(DriverTest, RepeatableReadSeesOneSnapshot) {
  ASSERT_OK(Exec(*conn_, ctx_, "CREATE TABLE t(k BIGINT)", {}));
  ASSERT_OK(conn_->Begin(ctx_, {.read_only = true, .isolation = sql::Isolation::kRepeatableRead}));
  ASSERT_OK_AND_ASSIGN(auto level, One(*conn_,
                                       "SELECT current_setting('transaction_isolation'), "
                                       "current_setting('transaction_read_only')"));
  EXPECT_EQ(level[0].variant(), sql::Value("repeatable read").variant());
  EXPECT_EQ(level[1].variant(), sql::Value("on").variant());
  ASSERT_OK_AND_ASSIGN(auto before, One(*conn_, "SELECT COUNT(*) FROM t"));
  auto observer = Observer();
  ASSERT_OK(Exec(*observer, ctx_, "INSERT INTO t VALUES(1)", {}));
  ASSERT_OK_AND_ASSIGN(auto after, One(*conn_, "SELECT COUNT(*) FROM t"));
  EXPECT_EQ(after[0].variant(), before[0].variant());
  ASSERT_OK(conn_->Rollback());

  ASSERT_OK(conn_->Begin(ctx_, {}));
  ASSERT_OK_AND_ASSIGN(auto plain, One(*conn_, "SELECT current_setting('transaction_isolation')"));
  EXPECT_EQ(plain[0].variant(), sql::Value("read committed").variant());
  ASSERT_OK(conn_->Rollback());
}

TEST_F(DriverTest, BatchPipelinesRowsAndReportsTheFirstRealFailure) {
  ASSERT_OK(Exec(*conn_, ctx_, "CREATE TABLE t(k BIGINT PRIMARY KEY, v TEXT)", {}));
  std::vector<sql::Value> values;
  for (int64_t i = 1; i <= 3000; ++i) {
    values.emplace_back(i);
    values.emplace_back(i % 2 ? sql::Value("") : sql::Value());
  }
  ASSERT_OK_AND_ASSIGN(int64_t changed,
                       conn_->ExecBatch(ctx_, "INSERT INTO t VALUES($1,$2)", 2, values));
  EXPECT_EQ(changed, 3000);
  ASSERT_OK_AND_ASSIGN(auto counts,
                       One(*conn_, "SELECT COUNT(*), COUNT(*) FILTER (WHERE v='') FROM t"));
  EXPECT_EQ(std::get<int64_t>(counts[0].variant()), 3000);
  EXPECT_EQ(std::get<int64_t>(counts[1].variant()), 1500);

  // Row 2 repeats a key: its failure is the answer, not the aborted rows
  // after it; inside a transaction nothing of the batch stays.
  ASSERT_OK(conn_->Begin(ctx_, {}));
  const sql::Value dup[] = {5001, "a", 1, "dup", 5002, "b"};
  auto r = conn_->ExecBatch(ctx_, "INSERT INTO t VALUES($1,$2)", 2, dup);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(sql::kConstraint)) << r.error().message();
  EXPECT_NE(r.error().message().find("23505"), std::string::npos) << r.error().message();
  ASSERT_OK(conn_->Rollback());
  EXPECT_TRUE(conn_->IsValid());

  // A text the server cannot hold sends nothing.
  const sql::Value nul[] = {6001, "ok", 6002, sql::Value(std::string("a\0b", 3))};
  r = conn_->ExecBatch(ctx_, "INSERT INTO t VALUES($1,$2)", 2, nul);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("22021"), std::string::npos) << r.error().message();
  ASSERT_OK_AND_ASSIGN(auto total, One(*conn_, "SELECT COUNT(*) FROM t WHERE k>5000"));
  EXPECT_EQ(std::get<int64_t>(total[0].variant()), 0);
  EXPECT_TRUE(conn_->IsValid());
}

TEST_F(DriverTest, StatementsArePreparedOnceAndReusedByExactText) {
  ASSERT_OK(Exec(*conn_, ctx_, "CREATE TABLE t(k BIGINT PRIMARY KEY)"));
  const std::string insert = "INSERT INTO t VALUES($1)";
  for (int64_t k = 1; k <= 3; ++k) ASSERT_OK(Exec(*conn_, ctx_, insert, {k}));
  const std::string sum = "SELECT SUM(k)::bigint FROM t WHERE k>=$1";
  for (bool in_tx : {false, true}) {
    SCOPED_TRACE(in_tx ? "read whole in a transaction" : "streamed");
    if (in_tx) ASSERT_OK(conn_->Begin(ctx_, {}));
    ASSERT_OK_AND_ASSIGN(auto row, One(*conn_, sum, {2}));
    EXPECT_EQ(std::get<int64_t>(row[0].variant()), 5);
    if (in_tx) ASSERT_OK(conn_->Commit(ctx_));
  }
  const sql::Value more[] = {4, 5};
  ASSERT_OK(conn_->ExecBatch(ctx_, insert, 1, more));
  for (const std::string& text : {insert, sum}) {
    std::vector<std::string> names = Prepared(*conn_, text);
    ASSERT_EQ(names.size(), 1u) << text;
    EXPECT_TRUE(names[0].starts_with("s")) << names[0];
  }
  // Another spelling is another statement.
  ASSERT_OK(One(*conn_, "SELECT SUM(k)::bigint FROM t WHERE k >= $1", {2}));
  EXPECT_EQ(Prepared(*conn_, "SELECT SUM(k)::bigint FROM t WHERE k >= $1").size(), 1u);

  // Without the cache nothing is left prepared.
  ASSERT_OK_AND_ASSIGN(auto plain_connector,
                       NewConnector(db_->url(), {}, {.cache_statements = false}));
  ASSERT_OK_AND_ASSIGN(auto plain, plain_connector->Connect(ctx_));
  ASSERT_OK(One(*plain, sum, {1}));
  ASSERT_OK_AND_ASSIGN(auto count, One(*plain, "SELECT COUNT(*) FROM pg_prepared_statements"));
  EXPECT_EQ(std::get<int64_t>(count[0].variant()), 0);
}

// A Parse that fails must leave no name behind: the next run of the same
// text would name a statement the server never made.
TEST_F(DriverTest, FailedParseCachesNothing) {
  struct Case {
    std::string name;
    std::string text;
    std::string state;
    bool in_failed_tx;
  };
  const Case cases[] = {
      {"table not there yet", "SELECT k FROM later", "42P01", false},
      {"script of two statements", "INSERT INTO later VALUES(1);INSERT INTO later VALUES(2)",
       "42601", false},
      {"transaction already aborted", "SELECT COUNT(*) FROM later", "25P02", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_OK(Exec(*conn_, ctx_, "DROP TABLE IF EXISTS later"));
    if (c.in_failed_tx) {
      ASSERT_OK(Exec(*conn_, ctx_, "CREATE TABLE later(k BIGINT)"));
      ASSERT_OK(conn_->Begin(ctx_, {}));
      EXPECT_FALSE(Exec(*conn_, ctx_, "SELECT 1/0").has_value());
    }
    auto r = Exec(*conn_, ctx_, c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message().find(c.state), std::string::npos) << r.error().message();
    if (c.in_failed_tx) ASSERT_OK(conn_->Rollback());
    EXPECT_TRUE(conn_->IsValid());
    EXPECT_TRUE(Prepared(*conn_, c.text).empty());
    ASSERT_OK(Exec(*conn_, ctx_, "CREATE TABLE IF NOT EXISTS later(k BIGINT)"));
    auto again = Exec(*conn_, ctx_, c.text);
    if (c.state == "42601") {
      EXPECT_NE(again.error().message().find("42601"), std::string::npos);
    } else {
      EXPECT_TRUE(again.has_value()) << again.error().message();
    }
  }
}

// Prepared statements belong to the session, not to the transaction: a
// rollback keeps them, and they still answer afterwards.
TEST_F(DriverTest, RolledBackTransactionKeepsItsPreparedStatements) {
  ASSERT_OK(Exec(*conn_, ctx_, "CREATE TABLE t(k BIGINT PRIMARY KEY)"));
  const std::string insert = "INSERT INTO t VALUES($1)";
  ASSERT_OK(conn_->Begin(ctx_, {}));
  ASSERT_OK(Exec(*conn_, ctx_, insert, {1}));
  EXPECT_KIND(Exec(*conn_, ctx_, insert, {1}), sql::kConstraint);
  ASSERT_OK(conn_->Rollback());
  const std::vector<std::string> before = Prepared(*conn_, insert);
  ASSERT_EQ(before.size(), 1u);
  ASSERT_OK(Exec(*conn_, ctx_, insert, {1}));
  EXPECT_EQ(Prepared(*conn_, insert), before);
  ASSERT_OK_AND_ASSIGN(auto row, One(*conn_, "SELECT COUNT(*) FROM t"));
  EXPECT_EQ(std::get<int64_t>(row[0].variant()), 1);
}

// DDL on the same session changes a cached statement's columns: the server
// refuses the old plan ("cached plan must not change result type").
TEST_F(DriverTest, StatementLeftStaleByDDLIsPreparedAfresh) {
  const std::string select = "SELECT * FROM t";
  struct Case {
    std::string name;
    bool in_tx;
    bool streamed;
  };
  const Case cases[] = {
      {"outside a transaction, read whole", false, false},
      {"outside a transaction, streamed", false, true},
      {"inside a transaction", true, false},
  };
  int column = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_OK(Exec(*conn_, ctx_, "DROP TABLE IF EXISTS t"));
    ASSERT_OK(Exec(*conn_, ctx_, "CREATE TABLE t(a BIGINT)"));
    ASSERT_OK(Exec(*conn_, ctx_, "INSERT INTO t VALUES(1)"));
    ASSERT_OK(One(*conn_, select));
    ASSERT_OK(Exec(*conn_, ctx_,
                   "ALTER TABLE t ADD COLUMN c" + std::to_string(++column) + " TEXT DEFAULT 'x'"));
    if (c.in_tx) {
      // Nothing may be retried here: the failure has aborted the transaction.
      ASSERT_OK(conn_->Begin(ctx_, {}));
      auto stale = Exec(*conn_, ctx_, select);
      ASSERT_FALSE(stale.has_value());
      EXPECT_NE(stale.error().message().find("0A000"), std::string::npos)
          << stale.error().message();
      EXPECT_FALSE(conn_->Commit(ctx_).has_value());
    }
    if (c.streamed || c.in_tx) {
      ASSERT_OK_AND_ASSIGN(auto row, One(*conn_, select));
      ASSERT_EQ(row.size(), 2u);
      EXPECT_EQ(std::get<std::string>(row[1].variant()), "x");
    } else {
      ASSERT_OK_AND_ASSIGN(int64_t n, Exec(*conn_, ctx_, select));
      EXPECT_EQ(n, 1);
    }
    // The stale statement is gone from the server too.
    EXPECT_EQ(Prepared(*conn_, select).size(), 1u);
  }
}

TEST_F(DriverTest, CacheBoundDeallocatesTheLeastRecentlyUsed) {
  const std::string first = "SELECT 0";
  ASSERT_OK(One(*conn_, first));
  for (int i = 1; i <= 300; ++i) ASSERT_OK(One(*conn_, "SELECT " + std::to_string(i)));
  // The count's own Parse pushes one more out, DEALLOCATEd with the next
  // statement.
  ASSERT_OK_AND_ASSIGN(auto count, One(*conn_, "SELECT COUNT(*) FROM pg_prepared_statements"));
  EXPECT_LE(std::get<int64_t>(count[0].variant()), 257);
  EXPECT_TRUE(Prepared(*conn_, first).empty());
  ASSERT_OK_AND_ASSIGN(auto row, One(*conn_, first));
  EXPECT_EQ(std::get<int64_t>(row[0].variant()), 0);
  EXPECT_EQ(Prepared(*conn_, first).size(), 1u);
}

TEST_F(DriverTest, PipelineAnswersEachStatementUpToTheFirstFailure) {
  ASSERT_OK(Exec(*conn_, ctx_, "CREATE TABLE t(k BIGINT PRIMARY KEY, v TEXT)"));
  ASSERT_OK(conn_->Begin(ctx_, {}));
  const sql::Statement ok[] = {
      {"INSERT INTO t VALUES($1,$2)", {1, "a"}},
      {"INSERT INTO t VALUES($1,$2)", {2, "b"}},
      {"SELECT v FROM t WHERE k>=$1 ORDER BY k", {1}},
      {"SELECT v FROM t WHERE k=$1", {9}},
  };
  std::vector<sql::Outcome> outcomes = conn_->Pipeline(ctx_, ok);
  ASSERT_EQ(outcomes.size(), 4u);
  for (const auto& o : outcomes) ASSERT_TRUE(o.has_value()) << o.error().message();
  ASSERT_EQ(outcomes[2]->size(), 2u);
  EXPECT_EQ((*outcomes[2])[1][0].variant(), sql::Value("b").variant());
  EXPECT_TRUE(outcomes[3]->empty());
  ASSERT_OK(conn_->Commit(ctx_));

  struct Case {
    std::string name;
    std::vector<sql::Statement> statements;
    size_t answered;
    std::string state;
  };
  const Case cases[] = {
      {"duplicate key in the middle",
       {{"INSERT INTO t VALUES($1,$2)", {3, "c"}},
        {"INSERT INTO t VALUES($1,$2)", {1, "dup"}},
        {"INSERT INTO t VALUES($1,$2)", {4, "d"}}},
       2,
       "23505"},
      {"a Parse that fails",
       {{"INSERT INTO t VALUES($1,$2)", {3, "c"}}, {"SELECT * FROM nosuch", {}}},
       2,
       "42P01"},
      {"a value the server cannot hold",
       {{"INSERT INTO t VALUES($1,$2)", {3, "c"}},
        {"INSERT INTO t VALUES($1,$2)", {4, sql::Value(std::string("a\0b", 3))}}},
       2,
       "22021"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_OK(conn_->Begin(ctx_, {}));
    outcomes = conn_->Pipeline(ctx_, c.statements);
    ASSERT_EQ(outcomes.size(), c.answered);
    for (size_t i = 0; i + 1 < outcomes.size(); ++i) EXPECT_TRUE(outcomes[i].has_value());
    ASSERT_FALSE(outcomes.back().has_value());
    EXPECT_NE(outcomes.back().error().message().find(c.state), std::string::npos)
        << outcomes.back().error().message();
    ASSERT_OK(conn_->Rollback());
    EXPECT_TRUE(conn_->IsValid());
  }
  ASSERT_OK_AND_ASSIGN(auto row, One(*conn_, "SELECT COUNT(*) FROM t"));
  EXPECT_EQ(std::get<int64_t>(row[0].variant()), 2);
  EXPECT_TRUE(Prepared(*conn_, "SELECT * FROM nosuch").empty());
}

TEST_F(DriverTest, ContextEndsASleepingStatementOnTheServerToo) {
  auto observer = Observer();
  ASSERT_OK_AND_ASSIGN(auto pid_row, One(*conn_, "SELECT pg_backend_pid()"));
  int64_t pid = std::get<int64_t>(pid_row[0].variant());

  auto start = std::chrono::steady_clock::now();
  auto r = Exec(*conn_, Context::Background().WithTimeout(300ms), "SELECT pg_sleep(60)");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_KIND(r, kDeadlineExceeded);
  EXPECT_FALSE(conn_->IsValid());

  // The cancel request travels on its own connection: wait for the backend
  // to leave the statement, bounded.
  bool ended = false;
  for (int i = 0; i < 200 && !ended; ++i) {
    ASSERT_OK_AND_ASSIGN(auto row, One(*observer,
                                       "SELECT COUNT(*) FROM pg_stat_activity WHERE pid=$1 AND "
                                       "state='active'",
                                       {pid}));
    ended = std::get<int64_t>(row[0].variant()) == 0;
    if (!ended) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(ended) << "backend " << pid << " still runs the statement";
}

TEST_F(DriverTest, TerminatedBackendIsBadConnection) {
  auto observer = Observer();
  ASSERT_OK_AND_ASSIGN(auto pid_row, One(*conn_, "SELECT pg_backend_pid()"));
  int64_t pid = std::get<int64_t>(pid_row[0].variant());
  ASSERT_OK(One(*observer, "SELECT pg_terminate_backend($1, 10000)", {pid}));
  EXPECT_FALSE(conn_->ResetSession(ctx_).has_value());
  EXPECT_FALSE(conn_->IsValid());
  auto r = Exec(*conn_, ctx_, "SELECT 1", {});
  EXPECT_KIND(r, sql::kBadConn);
}

// The pool over this driver: a released connection goes to a waiter
// instead of being closed, even with no idle connections allowed.
TEST_F(DriverTest, PoolHandsAReleasedConnectionToAWaiter) {
  ASSERT_OK_AND_ASSIGN(auto connector, NewConnector(db_->url(), {}));
  auto db = sql::DB::Open(std::move(connector), {.max_open = 4, .max_idle = 0});

  std::vector<std::unique_ptr<sql::Tx>> held;
  for (int i = 0; i < 4; ++i) {
    ASSERT_OK_AND_ASSIGN(auto tx, db->Begin(ctx_));
    held.push_back(std::move(tx));
  }
  EXPECT_EQ(db->stats().open, 4);
  auto fifth = db->Begin(Context::Background().WithTimeout(200ms));
  EXPECT_KIND(fifth, kDeadlineExceeded);

  // A waiter gets the released connection itself, not a new one.
  ASSERT_OK_AND_ASSIGN(auto pid_row, held[0]->QueryRow(ctx_, "SELECT pg_backend_pid()"));
  int64_t pid = 0;
  ASSERT_OK(pid_row->Scan(&pid));
  std::atomic<int64_t> waiter_pid{0};
  thread::Thread waiter([&] {
    auto row = db->QueryRow(ctx_, "SELECT pg_backend_pid()");
    int64_t p = -1;
    if (row && *row) (void)(*row)->Scan(&p);
    waiter_pid = p;
  });
  while (db->stats().waiting == 0) std::this_thread::yield();
  ASSERT_OK(held[0]->Commit());
  waiter.join();
  EXPECT_EQ(waiter_pid.load(), pid);
  held.clear();
  EXPECT_EQ(db->stats().open, 0);
  EXPECT_EQ(db->stats().idle, 0);

  db->Close();
}

TEST_F(DriverTest, PoolDropsATerminatedIdleConnection) {
  ASSERT_OK_AND_ASSIGN(auto connector, NewConnector(db_->url(), {}));
  auto db = sql::DB::Open(std::move(connector), {.max_open = 4, .max_idle = 1});
  ASSERT_OK_AND_ASSIGN(auto row, db->QueryRow(ctx_, "SELECT pg_backend_pid()"));
  int64_t pid = 0;
  ASSERT_OK(row->Scan(&pid));
  EXPECT_EQ(db->stats().idle, 1);
  auto observer = Observer();
  ASSERT_OK(One(*observer, "SELECT pg_terminate_backend($1, 10000)", {pid}));
  ASSERT_OK_AND_ASSIGN(auto again, db->QueryRow(ctx_, "SELECT pg_backend_pid()"));
  int64_t pid2 = 0;
  ASSERT_OK(again->Scan(&pid2));
  EXPECT_NE(pid2, pid);
  EXPECT_EQ(db->stats().open, 1);
  db->Close();
}

}  // namespace
}  // namespace tavrin::postgres
