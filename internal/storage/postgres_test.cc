#include "internal/storage/postgres.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/postgres/postgres.h"
#include "internal/platform/testing/postgres_db.h"
#include "internal/platform/testing/status_assertions.h"
#include "internal/platform/thread/thread.h"
#include "internal/storage/sqlite_store.h"

namespace tavrin::storage {
namespace {

using namespace std::chrono_literals;

TEST(PostgresSQLTest, Rewrite) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"SELECT a FROM t WHERE a=? AND b=? OR c=?", "SELECT a FROM t WHERE a=$1 AND b=$2 OR c=$3"},
      {"UPDATE events SET state=state WHERE game_id=? AND 0",
       "UPDATE events SET state=state WHERE game_id=$1 AND FALSE"},
      {"UPDATE stamina SET recovered_at=MAX(recovered_at,?) WHERE player_id=?",
       "UPDATE stamina SET recovered_at=GREATEST(recovered_at,$1) WHERE player_id=$2"},
      // A doubled quote stays inside the literal; its "?" is data.
      {"SELECT 'it''s ?', ? FROM t", "SELECT 'it''s ?', $1 FROM t"},
      {"SELECT '?', '', ?, '''', ?", "SELECT '?', '', $1, '''', $2"},
      // Every spelling of the five characters is replaced, wherever they stand.
      {"SELECT x FROM t WHERE BAND 0=1", "SELECT x FROM t WHERE BAND FALSE=1"},
      {"SELECT \"?\" -- ?", "SELECT \"$1\" -- $2"},
      {"no placeholders", "no placeholders"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(postgresSQL(c.in), c.out) << c.in;

  std::string many = "VALUES(";
  std::string want = "VALUES(";
  for (int i = 1; i <= 12; ++i) {
    many += i > 1 ? ",?" : "?";
    want += (i > 1 ? ",$" : "$") + std::to_string(i);
  }
  EXPECT_EQ(postgresSQL(many + ")"), want + ")");
}

TEST(SchemaNameTest, KnownAnswers) {
  struct Case {
    std::string game, schema;
    int64_t key;
  };
  const Case cases[] = {
      {"g1", "tv_711430f6164e93803d93428bc1fab80f", 530381279072265167},
      {"g3", "tv_3921871aa0881e3e94830142ac909944", -4775421801903831051},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SchemaName(c.game), c.schema);
    EXPECT_EQ(LockKey(c.schema), c.key) << c.game;
  }
  EXPECT_EQ(SchemaName("").size(), 35u);
}

// A connection that records what reaches it and can refuse the lock.
struct Recorded {
  std::vector<std::string> statements;
  std::vector<std::vector<sql::Value>> args;
  bool fail_lock = false;
  int rollbacks = 0;
};

class RecordingConn final : public sql::Conn {
 public:
  explicit RecordingConn(Recorded* rec) : rec_(rec) {}
  Result<int64_t> Exec(const Context&, std::string_view query, sql::Args args) override {
    rec_->statements.emplace_back(query);
    rec_->args.emplace_back(args.begin(), args.end());
    if (rec_->fail_lock && query.find("pg_advisory_xact_lock") != std::string_view::npos) {
      return Fail(Error("lock timeout"));
    }
    return 0;
  }
  Result<std::unique_ptr<sql::DriverRows>> Query(const Context&, std::string_view query,
                                                 sql::Args) override {
    rec_->statements.emplace_back(query);
    return Fail(Error("no rows here"));
  }
  Status Begin(const Context&, sql::TxOptions opts) override {
    rec_->statements.emplace_back(opts.read_only ? "BEGIN READ ONLY" : "BEGIN");
    return OkStatus();
  }
  Status Commit(const Context&) override {
    rec_->statements.emplace_back("COMMIT");
    return OkStatus();
  }
  Status Rollback() override {
    rec_->statements.emplace_back("ROLLBACK");
    ++rec_->rollbacks;
    return OkStatus();
  }
  Status Ping(const Context&) override { return OkStatus(); }

 private:
  Recorded* rec_;
};

class RecordingConnector final : public sql::Connector {
 public:
  explicit RecordingConnector(Recorded* rec) : rec_(rec) {}
  Result<std::unique_ptr<sql::Conn>> Connect(const Context&) override {
    return std::unique_ptr<sql::Conn>(std::make_unique<RecordingConn>(rec_));
  }

 private:
  Recorded* rec_;
};

TEST(WrapperTest, ReadWriteTransactionsTakeTheLockFirst) {
  Recorded rec;
  auto db = sql::DB::Open(
      WrapPostgresConnector(std::make_unique<RecordingConnector>(&rec), -4775421801903831051),
      {.max_open = 1, .max_idle = 0});
  Context ctx;
  {
    ASSERT_OK_AND_ASSIGN(auto tx, db->Begin(ctx));
    ASSERT_OK(tx->Exec(ctx, "UPDATE t SET a=? WHERE b=?", {1, 2}));
    ASSERT_OK(tx->Commit());
  }
  EXPECT_EQ(rec.statements, (std::vector<std::string>{"BEGIN", "SELECT pg_advisory_xact_lock($1)",
                                                      "UPDATE t SET a=$1 WHERE b=$2", "COMMIT"}));
  ASSERT_EQ(rec.args[0].size(), 1u);
  EXPECT_EQ(rec.args[0][0].variant(), sql::Value(-4775421801903831051LL).variant());

  rec.statements.clear();
  {
    ASSERT_OK_AND_ASSIGN(auto tx, db->Begin(ctx, {.read_only = true}));
    ASSERT_OK(tx->Exec(ctx, "SELECT 1 WHERE 1=? AND 0", {1}));
    ASSERT_OK(tx->Commit());
  }
  EXPECT_EQ(rec.statements, (std::vector<std::string>{"BEGIN READ ONLY",
                                                      "SELECT 1 WHERE 1=$1 AND FALSE", "COMMIT"}));

  rec.statements.clear();
  rec.fail_lock = true;
  auto refused = db->Begin(ctx);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "lock timeout");
  EXPECT_EQ(rec.statements,
            (std::vector<std::string>{"BEGIN", "SELECT pg_advisory_xact_lock($1)", "ROLLBACK"}));
  db->Close();
}

// ---- On a real server ----

class PostgresStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVRIN_FRESH_POSTGRES_DATABASE(fresh);
    db_ = std::move(fresh);
    ASSERT_OK_AND_ASSIGN(auto connector, postgres::NewConnector(db_->url(), {}));
    raw_ = sql::DB::Open(std::move(connector), {.max_open = 2, .max_idle = 1});
  }
  void TearDown() override {
    if (raw_) raw_->Close();
  }

  // Reads one text through a plain session, independent of the wrapper.
  std::string Text(const std::string& query) {
    auto row = raw_->QueryRow(ctx_, query);
    EXPECT_TRUE(row.has_value()) << query << ": " << row.error().message();
    if (!row || !*row) return "<no row>";
    std::optional<std::string> s;
    if (auto st = (**row).Scan(&s); !st) {
      int64_t n = 0;
      EXPECT_TRUE((**row).Scan(&n).has_value()) << query;
      return std::to_string(n);
    }
    return s.value_or("<null>");
  }
  void MustExec(const std::string& query) {
    auto r = raw_->Exec(ctx_, query);
    ASSERT_TRUE(r.has_value()) << query << ": " << r.error().message();
  }

  Context ctx_ = Context::Background().WithTimeout(120s);
  std::unique_ptr<testutil::TestDatabase> db_;
  std::shared_ptr<sql::DB> raw_;
};

TEST_F(PostgresStoreTest, FreshDatabaseGetsTheWholeSchema) {
  ASSERT_OK_AND_ASSIGN(auto db, OpenPostgres(ctx_, db_->url(), "g1"));
  const std::string schema = "tv_711430f6164e93803d93428bc1fab80f";
  EXPECT_EQ(
      Text("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema='" + schema + "'"),
      "25");
  EXPECT_EQ(Text("SELECT COUNT(*) FROM pg_indexes WHERE schemaname='" + schema +
                 "' AND indexname NOT LIKE '%pkey' AND indexname NOT LIKE '%key'"),
            "11");
  EXPECT_EQ(Text("SELECT version FROM " + schema + ".schema_version"), "4");
  EXPECT_EQ(Text("SELECT game_id FROM " + schema + ".instance_binding"), "g1");
  // No column kept a SQLite type.
  EXPECT_EQ(Text("SELECT COUNT(*) FROM information_schema.columns WHERE table_schema='" + schema +
                 "' AND data_type IN ('integer','real')"),
            "0");

  struct Column {
    std::string table, column, type, default_prefix;
  };
  const Column columns[] = {
      {"stamina_logs", "id", "bigint", "nextval("},
      {"code_commands", "id", "bigint", "nextval("},
      {"leaderboard_scores", "value", "double precision", ""},
      {"leaderboard_counts", "bucket", "bigint", ""},
      {"gift_codes", "enabled", "boolean", ""},
      {"code_commands", "enabled", "boolean", ""},
      {"events", "attempts", "bigint", "0"},
      {"instance_binding", "id", "bigint", ""},
      {"players", "created_at", "bigint", ""},
      {"archives", "data", "text", ""},
  };
  for (const Column& c : columns) {
    std::string where = " FROM information_schema.columns WHERE table_schema='" + schema +
                        "' AND table_name='" + c.table + "' AND column_name='" + c.column + "'";
    EXPECT_EQ(Text("SELECT data_type" + where), c.type) << c.table << "." << c.column;
    std::string dflt = Text("SELECT COALESCE(column_default,'')" + where);
    EXPECT_TRUE(dflt.starts_with(c.default_prefix)) << c.table << "." << c.column << ": " << dflt;
  }
  // The generated ids count on their own.
  ASSERT_OK(db->Exec(ctx_, "INSERT INTO players VALUES('p1','g1',1,'app')"));
  ASSERT_OK(db->Exec(ctx_,
                     "INSERT INTO stamina_logs(player_id,operation_id,delta,balance,reason,"
                     "created_at) VALUES('p1',?,1,1,'r',1)",
                     {"op1"}));
  ASSERT_OK_AND_ASSIGN(auto id_row, db->QueryRow(ctx_, "SELECT id FROM stamina_logs"));
  int64_t id = 0;
  ASSERT_OK(id_row->Scan(&id));
  EXPECT_EQ(id, 1);
  db->Close();
}

TEST_F(PostgresStoreTest, ReopeningChangesNothing) {
  ASSERT_OK_AND_ASSIGN(auto first, OpenPostgres(ctx_, db_->url(), "g1"));
  first->Close();
  const std::string schema = SchemaName("g1");
  std::string before = Text("SELECT xmin::text FROM " + schema + ".schema_version") + "/" +
                       Text("SELECT xmin::text FROM " + schema + ".instance_binding");
  ASSERT_OK_AND_ASSIGN(auto again, OpenPostgres(ctx_, db_->url(), "g1"));
  again->Close();
  std::string after = Text("SELECT xmin::text FROM " + schema + ".schema_version") + "/" +
                      Text("SELECT xmin::text FROM " + schema + ".instance_binding");
  EXPECT_EQ(after, before);
}

TEST_F(PostgresStoreTest, SchemaAtVersionTwoGetsScriptsThreeAndFourOnly) {
  ASSERT_OK_AND_ASSIGN(auto first, OpenPostgres(ctx_, db_->url(), "g1"));
  first->Close();
  const std::string s = SchemaName("g1");
  // Back to version 2: script 3's tables gone, a row of script 2 kept.
  MustExec("DROP TABLE " + s + ".stamina_logs, " + s + ".stamina, " + s + ".common_rules, " + s +
           ".common_operations, " + s + ".stamina_purchases, " + s + ".ad_transactions, " + s +
           ".ad_contexts, " + s + ".splash_events, " + s + ".leaderboard_scores");
  MustExec("DROP TABLE " + s + ".event_counts, " + s + ".leaderboard_counts");
  MustExec("DROP INDEX " + s + ".events_due_idx, " + s + ".events_relay_due_idx, " + s +
           ".events_undelivered_idx, " + s + ".code_commands_game_idx, " + s +
           ".sessions_player_idx");
  MustExec("UPDATE " + s + ".schema_version SET version=2");
  MustExec("INSERT INTO " + s + ".gift_codes VALUES('KEEP',true,1)");
  MustExec("INSERT INTO " + s +
           ".events(game_id,event_id,payload,digest,state,created_at) VALUES"
           "('g1','e1','{}','d','pending',1),('g1','e2','{}','d','pending',2),"
           "('g1','e3','{}','d','delivered',3)");
  ASSERT_OK_AND_ASSIGN(auto db, OpenPostgres(ctx_, db_->url(), "g1"));
  db->Close();
  EXPECT_EQ(Text("SELECT string_agg(state||':'||n,',' ORDER BY state) FROM " + s +
                 ".event_counts WHERE game_id='g1'"),
            "delivered:1,pending:2");
  EXPECT_EQ(Text("SELECT version FROM " + s + ".schema_version"), "4");
  EXPECT_EQ(Text("SELECT code FROM " + s + ".gift_codes"), "KEEP");
  EXPECT_EQ(Text("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema='" + s + "'"),
            "25");
}

TEST_F(PostgresStoreTest, SchemaAtVersionThreeGetsItsScoreCounts) {
  ASSERT_OK_AND_ASSIGN(auto first, OpenPostgres(ctx_, db_->url(), "g1"));
  first->Close();
  const std::string s = SchemaName("g1");
  MustExec("DROP TABLE " + s + ".event_counts, " + s + ".leaderboard_counts");
  MustExec("DROP INDEX " + s + ".events_due_idx, " + s + ".events_relay_due_idx, " + s +
           ".events_undelivered_idx, " + s + ".code_commands_game_idx, " + s +
           ".sessions_player_idx");
  MustExec("UPDATE " + s + ".schema_version SET version=3");
  MustExec("INSERT INTO " + s +
           ".players VALUES('p1','g1',7,'app'),('p2','g1',7,'app'),('p3','g1',7,'app')");
  MustExec("INSERT INTO " + s +
           ".leaderboard_scores VALUES('best','p1',1.0,1,1),('best','p2',1.0,1,1),"
           "('best','p3',-2.0,1,1),('time','p1',1.0,1,1)");
  ASSERT_OK_AND_ASSIGN(auto db, OpenPostgres(ctx_, db_->url(), "g1"));
  db->Close();
  // Keys of 1.0 and -2.0: 0xBFF0000000000000 and 0x3FFFFFFFFFFFFFFF.
  EXPECT_EQ(Text("SELECT string_agg(field||':'||level||':'||bucket||':'||n,' ' ORDER BY "
                 "field,level,bucket) FROM " +
                 s + ".leaderboard_counts"),
            "best:32:1073741823:1 best:32:3220176896:2 best:40:4194303:1 best:40:12578816:2 "
            "best:48:16383:1 best:48:49136:2 best:56:63:1 best:56:191:2 time:32:3220176896:1 "
            "time:40:12578816:1 time:48:49136:1 time:56:191:1");
  EXPECT_EQ(Text("SELECT version FROM " + s + ".schema_version"), "4");
}

TEST_F(PostgresStoreTest, RefusedSchemasStayAsTheyWere) {
  ASSERT_OK_AND_ASSIGN(auto first, OpenPostgres(ctx_, db_->url(), "g1"));
  first->Close();
  const std::string s = SchemaName("g1");
  struct Case {
    std::string name, setup, undo;
    const ErrorKind* kind;
  };
  const Case cases[] = {
      {"newer schema", "UPDATE " + s + ".schema_version SET version=5",
       "UPDATE " + s + ".schema_version SET version=4", &kSchemaTooNew},
      {"another game", "UPDATE " + s + ".instance_binding SET game_id='other'",
       "UPDATE " + s + ".instance_binding SET game_id='g1'", &kOtherGame},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MustExec(c.setup);
    auto db = OpenPostgres(ctx_, db_->url(), "g1");
    EXPECT_KIND(db, *c.kind);
    if (!db) {
      EXPECT_EQ(db.error().message(), c.kind->text());
    }
    // The handle was closed: only our own session is left once the server
    // has seen the others go (it notices a closed socket shortly after).
    std::string sessions;
    for (int i = 0; i < 100 && sessions != "1"; ++i) {
      if (i > 0) std::this_thread::sleep_for(50ms);
      sessions = Text("SELECT COUNT(*) FROM pg_stat_activity WHERE datname='" + db_->name() + "'");
    }
    EXPECT_EQ(sessions, "1");
    MustExec(c.undo);
  }
}

TEST_F(PostgresStoreTest, FixedMessagesHideTheURL) {
  auto bad = OpenPostgres(ctx_, "postgresql://u:secret@h/db?search_path=x", "g1");
  EXPECT_KIND(bad, kInvalidPostgresConfig);
  if (!bad) {
    EXPECT_EQ(bad.error().message(), "invalid PostgreSQL configuration");
    // The parser's reason stays behind it, naming the setting, not the URL.
    EXPECT_NE(Undisclosed(bad.error()).find("\"search_path\""), std::string::npos);
    EXPECT_EQ(Undisclosed(bad.error()).find("secret"), std::string::npos);
  }
  auto down = OpenPostgres(ctx_, "postgresql://nosuchuser:secret@127.0.0.1:1/db", "g1");
  EXPECT_KIND(down, kPostgresUnavailable);
  if (!down) {
    EXPECT_EQ(down.error().message(), "PostgreSQL unavailable");
    // The driver's reason stays behind it for the operator's log, and
    // libpq's text names no password.
    ASSERT_NE(down.error().cause(), nullptr);
    EXPECT_NE(down.error().cause()->message().find("Connection refused"), std::string::npos)
        << down.error().cause()->message();
    EXPECT_EQ(down.error().cause()->message().find("secret"), std::string::npos);
  }
}

TEST_F(PostgresStoreTest, LockWaitIsCutAtFiveSeconds) {
  ASSERT_OK_AND_ASSIGN(auto db, OpenPostgres(ctx_, db_->url(), "g3"));
  // Another session holds the game's lock.
  ASSERT_OK_AND_ASSIGN(auto holder, raw_->Begin(ctx_));
  ASSERT_OK(holder->Exec(ctx_, "SELECT pg_advisory_xact_lock($1)", {-4775421801903831051LL}));

  // Reads and single statements do not wait for it.
  ASSERT_OK_AND_ASSIGN(auto ro, db->Begin(ctx_, {.read_only = true}));
  ASSERT_OK(ro->QueryRow(ctx_, "SELECT game_id FROM instance_binding WHERE id=?", {1}));
  ASSERT_OK(ro->Commit());
  ASSERT_OK(db->Exec(ctx_, "INSERT INTO common_rules VALUES(?,?)", {"a", "b"}));

  auto start = std::chrono::steady_clock::now();
  auto tx = db->Begin(ctx_);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(tx.has_value());
  EXPECT_TRUE(tx.error().Is(postgres::kPostgresError));
  EXPECT_NE(tx.error().message().find("55P03"), std::string::npos) << tx.error().message();
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 20s);
  ASSERT_OK(holder->Commit());

  ASSERT_OK_AND_ASSIGN(auto now_free, db->Begin(ctx_));
  ASSERT_OK(now_free->Commit());
  db->Close();
}

TEST_F(PostgresStoreTest, TwoHandlesMigrateOneGameAtOnce) {
  std::vector<Status> results(4);
  std::vector<thread::Thread> threads;
  for (auto& r : results) {
    threads.emplace_back([&] {
      auto db = OpenPostgres(ctx_, db_->url(), "race");
      if (!db) {
        r = Fail(db.error());
        return;
      }
      (*db)->Close();
      r = OkStatus();
    });
  }
  for (auto& t : threads) t.join();
  for (const Status& r : results) EXPECT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(Text("SELECT version FROM " + SchemaName("race") + ".schema_version"), "4");
}

// The game pool: 4 open, a fifth caller waits within its context, none
// idle, and a connection handed to a waiter only within its 600 s.
TEST_F(PostgresStoreTest, PoolOfAGame) {
  auto now_s = std::make_shared<std::atomic<int64_t>>(0);
  ASSERT_OK_AND_ASSIGN(auto db, OpenPostgres(ctx_, db_->url(), "g1", [now_s] {
                         return std::chrono::steady_clock::time_point(std::chrono::seconds(*now_s));
                       }));
  EXPECT_EQ(db->stats().open, 0);
  for (int64_t age : {599, 600}) {
    SCOPED_TRACE(age);
    *now_s = 0;
    std::vector<std::unique_ptr<sql::Tx>> held;
    for (int i = 0; i < 4; ++i) {
      ASSERT_OK_AND_ASSIGN(auto tx, db->Begin(ctx_, {.read_only = true}));
      held.push_back(std::move(tx));
    }
    EXPECT_KIND(db->Begin(Context::Background().WithTimeout(200ms), {.read_only = true}),
                kDeadlineExceeded);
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
    *now_s = age;
    ASSERT_OK(held[0]->Commit());
    waiter.join();
    EXPECT_GT(waiter_pid.load(), 0);
    EXPECT_EQ(waiter_pid.load() == pid, age < 600);
    held.clear();
    EXPECT_EQ(db->stats().open, 0);
    EXPECT_EQ(db->stats().idle, 0);
  }
  db->Close();
}

}  // namespace
}  // namespace tavrin::storage
