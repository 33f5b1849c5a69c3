#include "internal/storage/sqlite_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/crypto/crypto.h"
#include "internal/platform/sqlite/sqlite.h"
#include "internal/platform/thread/thread.h"
#include "internal/storage/test_support.h"

namespace tavrin::storage {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every table and index of the four scripts, in the order they are created.
const std::vector<std::string> kAllObjects = {
    "instance_binding", "players", "login_identities", "password_accounts", "auth_buckets",
    "authentication_bindings", "sessions", "sessions_expiry_idx",
    // script 2
    "gift_codes", "gift_claims", "archives", "events", "events_pending_idx", "sync_cursors",
    "code_commands",
    // script 3
    "common_rules", "stamina", "stamina_logs", "stamina_logs_player", "common_operations",
    "stamina_purchases", "stamina_purchases_player", "ad_contexts", "ad_transactions",
    "splash_events", "leaderboard_scores", "leaderboard_asc", "leaderboard_desc",
    // script 4
    "event_counts", "events_due_idx", "events_relay_due_idx", "events_undelivered_idx",
    "code_commands_game_idx", "sessions_player_idx", "leaderboard_counts"};
// The objects of scripts 1 to 3: a store at version 3.
const std::vector<std::string> kObjectsAtVersion3(kAllObjects.begin(), kAllObjects.end() - 7);

// A plain connection of the C library, independent of the code under test.
class RawDB {
 public:
  explicit RawDB(const std::string& path) {
    rc_ = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    EXPECT_EQ(rc_, SQLITE_OK) << path;
    sqlite3_busy_timeout(db_, 5000);
  }
  ~RawDB() { sqlite3_close_v2(db_); }
  RawDB(const RawDB&) = delete;
  RawDB& operator=(const RawDB&) = delete;

  int Exec(const std::string& sql) {
    char* err = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
    if (err != nullptr) {
      last_error_ = err;
      sqlite3_free(err);
    }
    return rc;
  }
  void MustExec(const std::string& sql) {
    ASSERT_EQ(Exec(sql), SQLITE_OK) << sql << ": " << last_error_;
  }

  std::vector<std::string> Column(const std::string& sql, int column = 0) {
    std::vector<std::string> out;
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql;
    while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(stmt, column);
      out.emplace_back(text == nullptr ? "<null>" : reinterpret_cast<const char*>(text));
    }
    sqlite3_finalize(stmt);
    return out;
  }
  std::string Text(const std::string& sql) {
    std::vector<std::string> col = Column(sql);
    return col.empty() ? "<no row>" : col.front();
  }
  int64_t Int(const std::string& sql) { return std::stoll(Text(sql)); }

  std::vector<std::string> Objects() {
    return Column("SELECT name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY rowid");
  }

 private:
  sqlite3* db_ = nullptr;
  int rc_ = SQLITE_OK;
  std::string last_error_;
};

int Mode(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  return st.st_mode & 07777;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

Context Ctx() { return Context::Background().WithTimeout(15s); }

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_umask_ = ::umask(022);
    std::string tmpl = fs::temp_directory_path() / "storage-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    fs::remove_all(dir_);
    ::umask(old_umask_);
  }
  std::string Path(const std::string& rel) const { return dir_ + "/" + rel; }

  // A database built by hand: scripts 1 to `scripts`, the binding to `game`
  // and one player when it has those tables, and `user_version` set to `version`.
  void MakeDB(const std::string& path, int scripts, int version, const std::string& game) {
    RawDB raw(path);
    raw.MustExec("PRAGMA journal_mode=WAL");
    raw.MustExec("BEGIN");
    for (int v = 1; v <= scripts; ++v) raw.MustExec(std::string(SchemaScript(v)));
    if (scripts >= 1) {
      raw.MustExec("INSERT INTO instance_binding(id,game_id) VALUES(1,'" + game + "')");
      raw.MustExec("INSERT INTO players VALUES('p1','" + game + "',7,'app')");
    }
    raw.MustExec("PRAGMA user_version=" + std::to_string(version));
    raw.MustExec("COMMIT");
  }
  void MakeAtVersion(const std::string& path, int version, const std::string& game) {
    MakeDB(path, version, version, game);
  }

  std::string dir_;
  mode_t old_umask_ = 0;
};

TEST(SchemaScriptTest, TextsAreTheReleasedOnes) {
  // Digests of the released scripts, taken once with sha256sum.
  EXPECT_EQ(crypto::Sha256Hex(SchemaScript(1)),
            "c35308b222f81a4a7cebbd29e2b38fa2280ffc0c59564856e12196336f18a47e");
  EXPECT_EQ(crypto::Sha256Hex(SchemaScript(2)),
            "b9e1c67d20452374b6a619077f199971c5236d55787ede9bec8f72a4988053a6");
  EXPECT_EQ(crypto::Sha256Hex(SchemaScript(3)),
            "791ea5ef9f026f23245933638b356fd150229f74dbdb6253b6b46b3f8dc89770");
  EXPECT_EQ(crypto::Sha256Hex(SchemaScript(4)),
            "7dfb93e4d4e301b26bff6cae391aead38925744ec8579657089e061baf068801");
  EXPECT_TRUE(SchemaScript(3).starts_with("\nCREATE TABLE common_rules(name TEXT PRIMARY KEY,"));
  EXPECT_TRUE(SchemaScript(1).starts_with(
      "CREATE TABLE instance_binding(id INTEGER PRIMARY KEY CHECK(id=1), game_id TEXT NOT NULL "
      "UNIQUE);\nCREATE TABLE players("));
  EXPECT_TRUE(SchemaScript(2).ends_with(
      "enabled INTEGER NOT NULL,digest TEXT NOT NULL,UNIQUE(game_id,digest));\n"));
  EXPECT_TRUE(SchemaScript(0).empty());
  EXPECT_TRUE(SchemaScript(4).starts_with("CREATE TABLE event_counts("));
  EXPECT_TRUE(SchemaScript(5).empty());
}

TEST_F(StoreTest, NewDatabaseInMissingDirectories) {
  std::string path = Path("a/b/game.db");
  auto db = Open(Ctx(), path, "g");
  ASSERT_TRUE(db) << db.error().message();

  EXPECT_EQ(Mode(Path("a")), 0700);
  EXPECT_EQ(Mode(Path("a/b")), 0700);
  EXPECT_EQ(Mode(path), 0600);
  EXPECT_EQ(Mode(path + "-wal"), 0600);  // SQLite copies the database file's mode
  sql::DB::Stats stats = (*db)->stats();
  EXPECT_EQ(stats.open, 1);
  EXPECT_EQ(stats.idle, 1);

  RawDB raw(path);
  EXPECT_EQ(raw.Int("PRAGMA user_version"), 4);
  EXPECT_EQ(raw.Objects(), kAllObjects);
  EXPECT_EQ(raw.Column("SELECT id||':'||game_id FROM instance_binding"),
            std::vector<std::string>{"1:g"});
  (*db)->Close();
}

TEST_F(StoreTest, ConnectionSettings) {
  auto db = Open(Ctx(), Path("game.db"), "g");
  ASSERT_TRUE(db) << db.error().message();
  struct Case {
    const char* pragma;
    std::string want;
  };
  for (const Case& c : {Case{"PRAGMA busy_timeout", "5000"}, Case{"PRAGMA foreign_keys", "1"},
                        Case{"PRAGMA journal_mode", "wal"}, Case{"PRAGMA synchronous", "2"}}) {
    auto row = (*db)->QueryRow(Ctx(), c.pragma);
    ASSERT_TRUE(row && *row) << c.pragma;
    const auto& v = (**row)[0].variant();
    std::string got = std::holds_alternative<int64_t>(v) ? std::to_string(std::get<int64_t>(v))
                      : std::holds_alternative<std::string>(v) ? std::get<std::string>(v)
                                                               : "?";
    EXPECT_EQ(got, c.want) << c.pragma;
  }
  // References hold on the first (and only) connection.
  auto r = (*db)->Exec(Ctx(),
                       "INSERT INTO sessions(token_hash,player_id,game_id,expires_at,created_at) "
                       "VALUES('t','nobody','g',1,1)");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(sqlite::kConstraint)) << r.error().message();

  // One connection: a second transaction waits for the first, bounded by its context.
  auto tx = (*db)->Begin(Ctx());
  ASSERT_TRUE(tx);
  auto second = (*db)->Begin(Context::Background().WithTimeout(30ms));
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(kDeadlineExceeded)) << second.error().message();
  tx->reset();
  EXPECT_TRUE((*db)->Begin(Ctx()));
  (*db)->Close();
}

TEST_F(StoreTest, ExistingFileKeepsItsMode) {
  std::string path = Path("game.db");
  { std::ofstream(path).close(); }
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  auto db = Open(Ctx(), path, "g");
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_EQ(Mode(path), 0640);
  (*db)->Close();
}

TEST_F(StoreTest, UpgradesAddOnlyMissingScripts) {
  for (int version : {1, 2, 3, 4}) {
    SCOPED_TRACE(version);
    std::string path = Path("v" + std::to_string(version) + ".db");
    MakeAtVersion(path, version, "g");
    auto db = Open(Ctx(), path, "g");
    ASSERT_TRUE(db) << db.error().message();
    (*db)->Close();

    RawDB raw(path);
    EXPECT_EQ(raw.Int("PRAGMA user_version"), 4);
    // Creation order shows which scripts ran and in what order; a script that
    // ran twice would have failed on its first existing table.
    EXPECT_EQ(raw.Objects(), kAllObjects);
    EXPECT_EQ(raw.Column("SELECT player_id||':'||game_id||':'||created_at FROM players"),
              std::vector<std::string>{"p1:g:7"});
    EXPECT_EQ(raw.Column("SELECT id||':'||game_id FROM instance_binding"),
              std::vector<std::string>{"1:g"});
  }
}

TEST_F(StoreTest, AStoreAtVersionThreeGetsItsCountsFromItsRows) {
  std::string path = Path("v3.db");
  MakeAtVersion(path, 3, "g");
  {
    RawDB raw(path);
    raw.MustExec(
        "INSERT INTO events(game_id,event_id,payload,digest,state,created_at) VALUES"
        "('g','e1','{}','d','pending',1),('g','e2','{}','d','pending',2),"
        "('g','e3','{}','d','delivered',3),('g','e4','{}','d','failed',4),"
        "('h','e1','{}','d','sending',5)");
    raw.MustExec(
        "INSERT INTO players VALUES('p2','g',7,'app'),('p3','g',7,'app');"
        "INSERT INTO leaderboard_scores VALUES('best','p1',1.0,1,1),('best','p2',1.0,1,1),"
        "('best','p3',-2.0,1,1),('time','p1',1.0,1,1)");
  }
  auto db = Open(Ctx(), path, "g");
  ASSERT_TRUE(db) << db.error().message();
  (*db)->Close();
  RawDB raw(path);
  EXPECT_EQ(raw.Int("PRAGMA user_version"), 4);
  EXPECT_EQ(
      raw.Column("SELECT game_id||':'||state||':'||n FROM event_counts ORDER BY 1"),
      (std::vector<std::string>{"g:delivered:1", "g:failed:1", "g:pending:2", "h:sending:1"}));
  // Keys of 1.0 and -2.0: 0xBFF0000000000000 and 0x3FFFFFFFFFFFFFFF.
  EXPECT_EQ(
      raw.Column("SELECT field||':'||level||':'||bucket||':'||n FROM leaderboard_counts "
                 "ORDER BY field,level,bucket"),
      (std::vector<std::string>{"best:32:1073741823:1", "best:32:3220176896:2", "best:40:4194303:1",
                                "best:40:12578816:2", "best:48:16383:1", "best:48:49136:2",
                                "best:56:63:1", "best:56:191:2", "time:32:3220176896:1",
                                "time:40:12578816:1", "time:48:49136:1", "time:56:191:1"}));
}

TEST_F(StoreTest, ReopenSameGameChangesNoRow) {
  std::string path = Path("game.db");
  auto db = Open(Ctx(), path, "g");
  ASSERT_TRUE(db);
  ASSERT_TRUE((*db)->Exec(Ctx(), "INSERT INTO players VALUES('p1','g',7,'app')"));
  (*db)->Close();
  db = Open(Ctx(), path, "g");
  ASSERT_TRUE(db) << db.error().message();
  (*db)->Close();
  RawDB raw(path);
  EXPECT_EQ(raw.Objects(), kAllObjects);
  EXPECT_EQ(raw.Column("SELECT player_id FROM players"), std::vector<std::string>{"p1"});
  EXPECT_EQ(raw.Column("SELECT id||':'||game_id FROM instance_binding"),
            std::vector<std::string>{"1:g"});
}

TEST_F(StoreTest, RefusedDatabasesStayAsTheyWere) {
  struct Case {
    const char* name;
    int scripts;  // built by hand with these scripts
    int version;  // and this user_version
    std::string bound;
    std::string open_as;
    const ErrorKind* want;
    std::vector<std::string> objects_after;
  };
  std::vector<std::string> script12(kAllObjects.begin(), kAllObjects.begin() + 15);
  const Case cases[] = {
      {"newer schema, no tables", 0, 5, "", "g", &kSchemaTooNew, {}},
      {"newer schema, same game", 4, 5, "g", "g", &kSchemaTooNew, kAllObjects},
      // The migration adds scripts 3 and 4 before it reads the binding: that must roll back.
      {"other game at version 2", 2, 2, "a", "b", &kOtherGame, script12},
      {"other game at version 3", 3, 3, "a", "b", &kOtherGame, kObjectsAtVersion3},
      {"other game at version 4", 4, 4, "a", "b", &kOtherGame, kAllObjects},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = Path(std::string(c.name) + ".db");
    MakeDB(path, c.scripts, c.version, c.bound);
    std::string before = ReadFile(path);

    auto db = Open(Ctx(), path, c.open_as);
    ASSERT_FALSE(db);
    EXPECT_TRUE(db.error().Is(*c.want)) << db.error().message();
    EXPECT_EQ(db.error().message(), c.want->text());
    // The failed Open closed its connection, which removed the write-ahead log.
    EXPECT_FALSE(fs::exists(path + "-wal"));
    EXPECT_EQ(ReadFile(path), before);

    RawDB raw(path);
    EXPECT_EQ(raw.Int("PRAGMA user_version"), c.version);
    EXPECT_EQ(raw.Objects(), c.objects_after);
    if (c.scripts >= 1) {
      EXPECT_EQ(raw.Text("SELECT game_id FROM instance_binding"), c.bound);
    }
  }
}

// The searches of the event log and the relay that must read only what
// their answer needs, as they write them.
constexpr char kLeaseSearch[] =
    "SELECT event_id,state FROM events WHERE game_id=? AND state IN "
    "('pending','accepted','sending') AND next_at<=? AND lease_until<=? ORDER BY "
    "next_at,created_at,event_id LIMIT 1";
constexpr char kDueGameSearch[] =
    "SELECT game_id FROM events WHERE state IN ('pending','sending') AND next_at<=? AND "
    "lease_until<=? ORDER BY next_at,created_at LIMIT 1";
constexpr char kExportPage[] =
    "SELECT payload FROM events WHERE game_id=? AND state!='delivered' AND event_id>? ORDER BY "
    "event_id LIMIT 101";
constexpr char kBacklog[] =
    "SELECT n FROM event_counts WHERE game_id=? AND state!='delivered'";
constexpr char kCommandPage[] =
    "SELECT id,code,enabled FROM code_commands WHERE game_id=? AND id>? ORDER BY id LIMIT 100";

// Ten games with a long delivered history and a few due events each.
void SeedHistory(RawDB& raw) {
  raw.MustExec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<20000) "
      "INSERT INTO events(game_id,event_id,payload,digest,state,created_at) "
      "SELECT 'g'||(i%10),'e'||i,'{}','d',CASE WHEN i%1000<2 THEN 'pending' ELSE 'delivered' END,i "
      "FROM n");
  raw.MustExec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<2000) "
      "INSERT INTO code_commands(game_id,code,enabled,digest) SELECT 'g'||(i%10),'c'||i,1,i FROM "
      "n");
}

std::string PlanOf(sql::Executor& on, const char* query, sql::Args args) {
  return testing::QueryPlan(Ctx(), on, query, args);
}

TEST_F(StoreTest, EventAndCommandSearchesSeekWhateverTheStoreHolds) {
  struct Case {
    const char* name;
    // Runs between a first open without pinned plans and the one with them.
    std::function<void(RawDB&)> prepare;
    // Runs on the store opened with pinned plans, before the searches.
    std::function<void(sql::DB&)> grow;
  };
  const Case cases[] = {
      // Measured figures average the due states with the delivered ones.
      {"measured on a store of ten games",
       [](RawDB& raw) {
         SeedHistory(raw);
         raw.MustExec("ANALYZE");
       },
       nullptr},
      // Analysis of empty tables leaves default estimates, which favour the key.
      {"empty at open, history added later", nullptr,
       [](sql::DB& db) {
         ASSERT_TRUE(db.Exec(Ctx(),
                             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n "
                             "WHERE i<2000) INSERT INTO events(game_id,event_id,payload,digest,"
                             "state,created_at) SELECT 'g','e'||i,'{}','d','delivered',i FROM n"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Path(std::string(c.name) + ".db");
    {
      auto plain = Open(Ctx(), path, "g");
      ASSERT_TRUE(plain) << plain.error().message();
      (*plain)->Close();
    }
    {
      RawDB raw(path);
      // A store opened only to be read gets no statistics of ours.
      EXPECT_EQ(raw.Int("SELECT count(*) FROM sqlite_master WHERE name='sqlite_stat1'"), 0);
      if (c.prepare) c.prepare(raw);
    }
    auto db = Open(Ctx(), path, "g", {.pin_event_plans = true});
    ASSERT_TRUE(db) << db.error().message();
    if (c.grow) c.grow(**db);

    const sql::Value lease_args[] = {sql::Value("g1"), sql::Value(int64_t{5}),
                                     sql::Value(int64_t{5})};
    const sql::Value due_args[] = {sql::Value(int64_t{5}), sql::Value(int64_t{5})};
    const sql::Value page_args[] = {sql::Value("g1"), sql::Value("")};
    const sql::Value command_args[] = {sql::Value("g1"), sql::Value(int64_t{0})};
    const sql::Value game_args[] = {sql::Value("g1")};
    auto tx = (*db)->Begin(Ctx());
    ASSERT_TRUE(tx) << tx.error().message();
    // The writer runs the lease search and the backlog rule in its
    // transactions; the other searches run on a reader.
    for (const auto& [on, where] :
         {std::pair<sql::Executor*, const char*>{tx->get(), "writer"}, {db->get(), "reader"}}) {
      SCOPED_TRACE(where);
      EXPECT_EQ(PlanOf(*on, kLeaseSearch, lease_args),
                "SEARCH events USING INDEX events_due_idx (game_id=? AND next_at<?)\n");
      EXPECT_EQ(PlanOf(*on, kDueGameSearch, due_args),
                "SEARCH events USING INDEX events_relay_due_idx (next_at<?)\n");
      EXPECT_EQ(PlanOf(*on, kExportPage, page_args),
                "SEARCH events USING INDEX events_undelivered_idx (game_id=? AND event_id>?)\n");
      EXPECT_EQ(PlanOf(*on, kBacklog, game_args),
                "SEARCH event_counts USING INDEX sqlite_autoindex_event_counts_1 (game_id=?)\n");
      EXPECT_EQ(PlanOf(*on, kCommandPage, command_args),
                "SEARCH code_commands USING INDEX code_commands_game_idx (game_id=? AND id>?)\n");
    }
    tx->reset();
    (*db)->Close();
  }
}

TEST_F(StoreTest, OpenWaitsForAnotherProcessesWriteLock) {
  std::string path = Path("game.db");
  {
    auto db = Open(Ctx(), path, "g");
    ASSERT_TRUE(db);
    (*db)->Close();
  }
  RawDB other(path);
  other.MustExec("BEGIN IMMEDIATE");
  std::atomic<bool> released = false;
  thread::Thread holder([&] {
    std::this_thread::sleep_for(200ms);
    released = true;
    other.MustExec("COMMIT");
  });
  auto db = Open(Ctx(), path, "g");
  bool was_released = released;
  holder.join();
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_TRUE(was_released);
  (*db)->Close();
}

TEST_F(StoreTest, PathsWithSpecialCharacters) {
  // "%41" must stay three characters, not become "A".
  std::string sub = "dir a#b?c%d%41\xc3\xa9";
  std::string path = Path(sub + "/g #1?%20.db");
  auto db = Open(Ctx(), path, "g");
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_TRUE(fs::exists(path + "-wal"));  // SQLite opened exactly this file
  (*db)->Close();

  std::vector<std::string> top, inner;
  for (const auto& e : fs::directory_iterator(dir_)) top.push_back(e.path().filename());
  for (const auto& e : fs::directory_iterator(Path(sub))) inner.push_back(e.path().filename());
  EXPECT_EQ(top, std::vector<std::string>{sub});
  EXPECT_EQ(inner, std::vector<std::string>{"g #1?%20.db"});
  RawDB raw(path);
  EXPECT_EQ(raw.Int("PRAGMA user_version"), 4);
  EXPECT_EQ(raw.Text("SELECT game_id FROM instance_binding"), "g");
}

TEST_F(StoreTest, RelativePathFailsWhenItFirstConnects) {
  fs::path old = fs::current_path();
  fs::current_path(dir_);
  auto db = Open(Ctx(), "sub/rel.db", "g");
  fs::current_path(old);
  EXPECT_FALSE(db);
  EXPECT_EQ(Mode(Path("sub")), 0700);
  EXPECT_EQ(Mode(Path("sub/rel.db")), 0600);
  EXPECT_EQ(fs::file_size(Path("sub/rel.db")), 0u);
}

TEST_F(StoreTest, OpenReportsFileSystemFailures) {
  std::string blocker = Path("file");
  { std::ofstream(blocker).close(); }
  EXPECT_FALSE(Open(Ctx(), blocker + "/x/game.db", "g"));  // a component is a file
  EXPECT_FALSE(Open(Ctx(), Path(""), "g"));                // the path is a directory
}

TEST_F(StoreTest, BackupWritesAPrivateCompleteSnapshot) {
  auto db = Open(Ctx(), Path("game.db"), "g");
  ASSERT_TRUE(db);
  ASSERT_TRUE((*db)->Exec(Ctx(), "INSERT INTO players VALUES('p1','g',7,'app')"));

  std::string dest = Path("snaps/daily/snap.db");
  auto st = Backup(Ctx(), **db, dest);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(Mode(Path("snaps")), 0700);
  EXPECT_EQ(Mode(Path("snaps/daily")), 0700);
  EXPECT_EQ(Mode(dest), 0600);
  (*db)->Close();

  RawDB raw(dest);
  EXPECT_EQ(raw.Int("PRAGMA user_version"), 4);
  // VACUUM recreates the tables first and the indexes after them.
  std::vector<std::string> got = raw.Objects(), want = kAllObjects;
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  EXPECT_EQ(raw.Text("SELECT game_id FROM instance_binding WHERE id=1"), "g");
  EXPECT_EQ(raw.Column("SELECT player_id FROM players"), std::vector<std::string>{"p1"});
  EXPECT_EQ(raw.Text("PRAGMA integrity_check"), "ok");
}

// Names in `dir`, sorted.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// A destination and what its folder holds before, against the answer and
// what the folder holds after: a backup touches only what it created.
TEST_F(StoreTest, BackupDestinationsAndLeftovers) {
  auto db = Open(Ctx(), Path("game.db"), "g");
  ASSERT_TRUE(db);
  auto put = [&](const std::string& rel, const std::string& content) {
    fs::create_directories(fs::path(Path(rel)).parent_path());
    std::ofstream(Path(rel)) << content;
  };
  // A stale temporary: a killed run's file, whose lock nobody holds.
  const std::string stale = std::string(kBackupTempPrefix) + "0123456789abcdef";

  struct Case {
    const char* name;
    std::function<void()> before;
    std::string dest;  // under the case's folder
    std::string want;  // "" for success
    std::vector<std::string> after;
    bool as_given = false;  // `dest` is passed as it stands
  };
  const Case cases[] = {
      {"operator's .tmp beside an existing destination",
       [&] { put("c/snap.db", "mine"), put("c/snap.db.tmp", "mine"); },
       "snap.db",
       "backup destination must not exist",
       {"snap.db", "snap.db.tmp"}},
      {"operator's .tmp beside a new destination",
       [&] { put("c/snap.db.tmp", "mine"); },
       "snap.db",
       "",
       {"snap.db", "snap.db.tmp"}},
      {"a killed run's temporary goes, look-alikes stay",
       [&] {
         put("c/" + stale, "stale");
         put("c/" + stale + "-journal", "stale");
         put("c/" + stale + "0", "mine");
         put("c/.tavrin-backup-notours", "mine");
         put("c/.tavrin-backup-0123456789ABCDEF", "mine");
       },
       "new.db",
       "",
       {".tavrin-backup-0123456789ABCDEF", stale + "0", ".tavrin-backup-notours", "new.db"}},
      {"a killed run's temporary goes also on a refused run",
       [&] { put("c/old.db", "mine"), put("c/" + stale, "stale"); },
       "old.db",
       "backup destination must not exist",
       {"old.db"}},
      {"dangling symlink",
       [&] {
         fs::create_directories(Path("c"));
         fs::create_symlink(Path("c/nowhere"), Path("c/link.db"));
       },
       "link.db",
       "backup destination must not exist",
       {"link.db"}},
      {"trailing slash",
       [&] { fs::create_directories(Path("c")); },
       "snap/",
       "backup destination must name a file",
       {}},
      {"dot dot",
       [&] { fs::create_directories(Path("c/sub")); },
       "sub/..",
       "backup destination must name a file",
       {"sub"}},
      {"existing directory",
       [&] { fs::create_directories(Path("c/snap.db")); },
       "snap.db",
       "backup destination must not exist",
       {"snap.db"}},
      {"parent is a file",
       [&] { put("c/plain", "mine"); },
       "plain/sub/snap.db",
       "backup destination parent is not a directory: " + Path("c/plain"),
       {"plain"}},
      {"empty",
       [&] { fs::create_directories(Path("c")); },
       "",
       "backup destination must be absolute",
       {},
       true},
      {"relative",
       [&] { fs::create_directories(Path("c")); },
       "snaps/snap.db",
       "backup destination must be absolute",
       {},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Path("c"));
    c.before();
    const std::string dest = c.as_given ? c.dest : Path("c/" + c.dest);
    auto st = Backup(Ctx(), **db, dest);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.want);
    }
    std::vector<std::string> want = c.after;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(Names(Path("c")), want);
    for (const std::string& name : want) {
      const std::string path = Path("c/" + name);
      // Every file the run did not write is as the operator left it.
      if (fs::is_regular_file(path) && !(c.want.empty() && name == c.dest)) {
        EXPECT_EQ(ReadFile(path), "mine") << name;
      }
    }
    if (c.want.empty()) {
      EXPECT_EQ(Mode(Path("c/" + c.dest)), 0600);
    }
  }
  EXPECT_FALSE(fs::exists(Path("snaps")));
}

// A snapshot that fails after the run made the destination's folders takes
// them away again, with its temporary file.
TEST_F(StoreTest, FailedBackupRemovesWhatItCreated) {
  auto db = Open(Ctx(), Path("game.db"), "g");
  ASSERT_TRUE(db);
  fs::create_directories(Path("snaps"));
  (*db)->Close();
  auto st = Backup(Ctx(), **db, Path("snaps/new/daily/late.db"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("backup snapshot: ")) << st.error().message();
  EXPECT_TRUE(st.error().Is(sql::kClosed));
  EXPECT_EQ(Names(Path("snaps")), std::vector<std::string>{});

  // Nothing stands in the way of a retry.
  auto reopened = Open(Ctx(), Path("game.db"), "g");
  ASSERT_TRUE(reopened);
  EXPECT_TRUE(Backup(Ctx(), **reopened, Path("snaps/new/daily/late.db")));
  EXPECT_EQ(Names(Path("snaps/new/daily")), std::vector<std::string>{"late.db"});
}

// A backup's source must be there: a mistyped path creates nothing.
TEST_F(StoreTest, OpenWithoutCreateRefusesAMissingFile) {
  auto db = Open(Ctx(), Path("typo/game.db"), "g", {.create = false});
  ASSERT_FALSE(db);
  EXPECT_TRUE(db.error().Is(kNoDatabase));
  EXPECT_EQ(db.error().message(), "database file does not exist: " + Path("typo/game.db"));
  EXPECT_EQ(Names(dir_), std::vector<std::string>{});

  ASSERT_TRUE(Open(Ctx(), Path("game.db"), "g"));
  auto existing = Open(Ctx(), Path("game.db"), "g", {.create = false});
  ASSERT_TRUE(existing) << existing.error().message();
  (*existing)->Close();
}

std::string Describe(int wait_status) {
  if (WIFEXITED(wait_status)) return "exit " + std::to_string(WEXITSTATUS(wait_status));
  return "signal " + std::to_string(WTERMSIG(wait_status));
}

// A backup run by storage_backup_child; its standard output and error come
// through one pipe.
class BackupChild {
 public:
  // `at_link`, `at_flock` and `uid` as storage_backup_child takes them.
  BackupChild(const std::string& source, const std::string& dest, const char* at_link = nullptr,
              const char* at_flock = nullptr, const char* uid = nullptr) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    if (at_link != nullptr) env.push_back(std::string("TAVRIN_TEST_AT_LINK=") + at_link);
    if (at_flock != nullptr) env.push_back(std::string("TAVRIN_TEST_AT_FLOCK=") + at_flock);
    if (uid != nullptr) env.push_back(std::string("TAVRIN_TEST_UID=") + uid);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string binary = TAVRIN_BACKUP_CHILD;
    std::string src = source, dst = dest;
    char* argv[] = {binary.data(), src.data(), dst.data(), nullptr};
    EXPECT_EQ(::posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~BackupChild() {
    if (pid_ > 0) {
      Kill();
      Wait();
    }
    ::close(out_);
  }
  BackupChild(const BackupChild&) = delete;
  BackupChild& operator=(const BackupChild&) = delete;

  void Kill() const { ::kill(pid_, SIGKILL); }
  // "exit N" or "signal N".
  std::string Wait() {
    int status = 0;
    EXPECT_EQ(::waitpid(pid_, &status, 0), pid_);
    pid_ = -1;
    return Describe(status);
  }
  // Whether the child stopped itself (rather than ended).
  bool WaitStopped() {
    int status = 0;
    return ::waitpid(pid_, &status, WUNTRACED) == pid_ && WIFSTOPPED(status);
  }
  // Lets the child go on, through every later stop, to its end.
  std::string Finish() {
    for (;;) {
      ::kill(pid_, SIGCONT);
      int status = 0;
      EXPECT_EQ(::waitpid(pid_, &status, WUNTRACED), pid_);
      if (WIFSTOPPED(status)) continue;
      pid_ = -1;
      return Describe(status);
    }
  }
  // Reads up to the first line feed, or everything once the child has ended.
  std::string ReadLine() { return Read(true); }
  std::string Output() { return Read(false); }

 private:
  std::string Read(bool one_line) {
    std::string out;
    char c;
    while (::read(out_, &c, 1) == 1) {
      out += c;
      if (one_line && c == '\n') break;
    }
    return out;
  }
  pid_t pid_ = -1;
  int out_ = -1;
};

// Waits (at most a minute) until `name` (or with `prefix`, a name that
// begins with it) is created in the directory that `watch` (an inotify
// descriptor) watches.
bool AwaitCreated(int watch, std::string_view name, bool prefix = false) {
  alignas(inotify_event) char buf[4096];
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{watch, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    const ssize_t n = ::read(watch, buf, sizeof buf);
    for (ssize_t off = 0; off < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      const std::string_view created = ev->len > 0 ? ev->name : "";
      if (prefix ? created.starts_with(name) : created == name) return true;
      off += sizeof(inotify_event) + ev->len;
    }
  }
  return false;
}

// The source of the killed backups: big enough that VACUUM INTO takes a
// while, so that kills land inside it.
class KilledBackupTest : public StoreTest {
 protected:
  static constexpr int kRows = 20000;

  void SetUp() override {
    StoreTest::SetUp();
    source_ = Path("src/game.db");
    auto db = Open(Ctx(), source_, "g");
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Exec(Ctx(),
                            "CREATE TABLE filler(b BLOB);"
                            "WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM r LIMIT " +
                                std::to_string(kRows) +
                                ") INSERT INTO filler SELECT randomblob(1000) FROM r"));
    (*db)->Close();
    out_ = Path("out");
    dest_ = out_ + "/snap.db";
  }

  // The one temporary file in `out_`, without its journal.
  std::string Temp() const {
    for (const std::string& n : Names(out_)) {
      if (n.starts_with(kBackupTempPrefix) && !n.ends_with("-journal")) return out_ + "/" + n;
    }
    return "<no temporary>";
  }
  std::string Busy() const { return "another backup is running: " + Temp() + " is locked"; }

  // Checks that `dir` holds only `name`, a complete snapshot of the source.
  void ExpectOnlyCompleteSnapshot(const std::string& dir, const std::string& name) {
    ASSERT_EQ(Names(dir), std::vector<std::string>{name});
    RawDB raw(dir + "/" + name);
    EXPECT_EQ(raw.Text("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(raw.Int("SELECT count(*) FROM filler"), kRows);
    EXPECT_EQ(raw.Text("SELECT game_id FROM instance_binding"), "g");
  }

  std::string source_;
  std::string out_;  // the folder of the destination below
  std::string dest_;
};

TEST_F(KilledBackupTest, KilledDuringTheSnapshotTheNextRunClearsItsFiles) {
  // Kills fall between the temporary file's creation and the time the timed
  // run took from there to its link, which creates the destination's name.
  std::chrono::microseconds full{};
  auto run = [&](const std::string& dir, std::optional<std::chrono::microseconds> kill_after) {
    fs::create_directories(dir);
    const int watch = ::inotify_init1(IN_CLOEXEC);
    EXPECT_GE(watch, 0);
    EXPECT_GE(::inotify_add_watch(watch, dir.c_str(), IN_CREATE), 0);
    BackupChild child(source_, dir + "/snap.db");
    EXPECT_TRUE(AwaitCreated(watch, kBackupTempPrefix, true));
    if (kill_after) {
      std::this_thread::sleep_for(*kill_after);
      child.Kill();
    } else {
      const auto from = std::chrono::steady_clock::now();
      EXPECT_TRUE(AwaitCreated(watch, "snap.db"));
      full = std::chrono::duration_cast<std::chrono::microseconds>(
          std::chrono::steady_clock::now() - from);
    }
    ::close(watch);
    return child.Wait();
  };
  ASSERT_EQ(run(Path("timed"), std::nullopt), "exit 0");
  ExpectOnlyCompleteSnapshot(Path("timed"), "snap.db");
  ASSERT_GT(full.count(), 0);

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed) + ", snapshot " + std::to_string(full.count()) +
               " us");
  std::mt19937 rng(seed);
  int left_behind = 0;
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE("kill " + std::to_string(i));
    const std::string dir = Path("out" + std::to_string(i));
    const auto delay =
        std::chrono::microseconds(std::uniform_int_distribution<int64_t>(0, full.count() - 1)(rng));
    const std::string killed = run(dir, delay);
    // A kill after the link (late, or in a slow exit) leaves the snapshot.
    const bool linked = fs::exists(dir + "/snap.db");
    if (!linked) {
      EXPECT_EQ(killed, "signal 9");
      // What a killed run leaves: its temporary file and maybe its journal.
      std::vector<std::string> names = Names(dir);
      ASSERT_FALSE(names.empty());
      for (const std::string& n : names) EXPECT_TRUE(n.starts_with(kBackupTempPrefix)) << n;
      ++left_behind;
    }
    BackupChild retry(source_, dir + "/snap.db");
    EXPECT_EQ(retry.Wait(), linked ? "exit 1" : "exit 0") << retry.Output();
    ExpectOnlyCompleteSnapshot(dir, "snap.db");
  }
  // Else no retry met a stale file and the test proved nothing.
  EXPECT_GT(left_behind, 0);
}

TEST_F(KilledBackupTest, KilledBetweenLinkAndUnlinkTheNextRunClearsTheTemporaryName) {
  BackupChild child(source_, dest_, "kill");
  ASSERT_EQ(child.Wait(), "signal 9");
  ASSERT_EQ(Names(out_).size(), 2u);
  ASSERT_NE(Temp(), "<no temporary>");

  BackupChild retry(source_, dest_);
  EXPECT_EQ(retry.Wait(), "exit 1");
  EXPECT_EQ(retry.Output(), "backup destination must not exist\n");
  ExpectOnlyCompleteSnapshot(out_, "snap.db");
}

TEST_F(KilledBackupTest, ASecondBackupWhileOneRunsIsRefused) {
  BackupChild first(source_, dest_, "hold");
  ASSERT_EQ(first.ReadLine(), "held\n");

  auto db = Open(Ctx(), source_, "g");
  ASSERT_TRUE(db);
  auto second = Backup(Ctx(), **db, dest_);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), Busy());
  // The running one's file is untouched.
  EXPECT_EQ(Names(out_).size(), 1u);
  EXPECT_EQ(RawDB(Temp()).Int("SELECT count(*) FROM filler"), kRows);

  // Once it is gone, its file is stale.
  first.Kill();
  EXPECT_EQ(first.Wait(), "signal 9");
  ASSERT_TRUE(Backup(Ctx(), **db, dest_));
  (*db)->Close();
  ExpectOnlyCompleteSnapshot(out_, "snap.db");
}

// The race between a run's open and its lock: meanwhile another run removes
// the stale file and starts on a new one at the same name, which the first
// must then leave alone.
TEST_F(KilledBackupTest, AStaleFileReplacedBeforeTheLockIsLeftToItsNewOwner) {
  {
    BackupChild killed(source_, dest_, "hold");
    ASSERT_EQ(killed.ReadLine(), "held\n");
  }
  BackupChild late(source_, dest_, nullptr, "stop");
  ASSERT_TRUE(late.WaitStopped());  // it has opened the stale file, not locked it

  BackupChild owner(source_, dest_, "hold");
  ASSERT_EQ(owner.ReadLine(), "held\n");
  EXPECT_EQ(late.Finish(), "exit 1");
  EXPECT_EQ(late.Output(), Busy() + "\n");
  // The owner's snapshot is still there, whole, waiting for its link.
  EXPECT_EQ(Names(out_).size(), 1u);
  EXPECT_EQ(RawDB(Temp()).Int("SELECT count(*) FROM filler"), kRows);
}

// A folder on the way that the run may not search is named as such, and
// nothing is written. Root searches every folder, so a root run gives up
// root once the source is open.
TEST_F(KilledBackupTest, AFolderThatCannotBeSearchedIsNamed) {
  ASSERT_EQ(::chmod(dir_.c_str(), 0711), 0);
  const std::string locked = Path("locked");
  ASSERT_EQ(::mkdir(locked.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((locked + "/sub").c_str(), 0700), 0);
  ASSERT_EQ(::chmod(locked.c_str(), 0600), 0);
  for (const std::string& dest : {locked + "/snap.db", locked + "/sub/new/snap.db"}) {
    SCOPED_TRACE(dest);
    BackupChild child(source_, dest, nullptr, nullptr, "65534");
    EXPECT_EQ(child.Wait(), "exit 1");
    EXPECT_EQ(child.Output(), "backup destination directory cannot be searched: " + locked + "\n");
  }
  ASSERT_EQ(::chmod(locked.c_str(), 0700), 0);
  EXPECT_EQ(Names(locked), std::vector<std::string>{"sub"});
  EXPECT_EQ(Names(locked + "/sub"), std::vector<std::string>{});
}

}  // namespace
}  // namespace tavrin::storage

namespace tavrin::storage {
namespace {

// Writers commit (or roll back) concurrently while readers read: a reader
// sees every write acknowledged before its statement began and never one
// that was rolled back; afterwards exactly the acknowledged writes are there.
TEST_F(StoreTest, ConcurrentWritersAndReadersSeeOnlyAcknowledgedWrites) {
  auto opened = Open(Context(), Path("game.db"), "g");
  ASSERT_TRUE(opened);
  std::shared_ptr<sql::DB> db = *opened;
  ASSERT_TRUE(db->Exec(Context(), "CREATE TABLE load(id INTEGER PRIMARY KEY)"));

  constexpr int kWriters = 8, kOps = 40, kReaders = 4;
  // Writer w's op k writes id w*1000+k; every fourth one is rolled back, and
  // every fifth is a single writing statement outside a transaction.
  auto rolled_back = [](int k) { return k % 4 == 3; };
  std::atomic<int> acked[kWriters] = {};  // ops of writer w answered so far
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};

  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      Context ctx;
      for (int k = 0; k < kOps; ++k) {
        const int64_t id = w * 1000 + k;
        bool ok = false;
        if (k % 5 == 0 && !rolled_back(k)) {
          auto row = db->QueryRow(ctx, "INSERT INTO load(id) VALUES(?) RETURNING id", {id});
          ok = row && row->has_value();
        } else {
          auto tx = db->Begin(ctx);
          ok = tx && (*tx)->Exec(ctx, "INSERT INTO load(id) VALUES(?)", {id}) &&
               (rolled_back(k) ? (*tx)->Rollback() : (*tx)->Commit());
        }
        if (!ok) ++failures;
        acked[w] = k + 1;
      }
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      Context ctx;
      while (!stop) {
        int before[kWriters];
        for (int w = 0; w < kWriters; ++w) before[w] = acked[w];
        auto rows = db->Query(ctx, "SELECT id FROM load");
        if (!rows) {
          ++failures;
          return;
        }
        std::vector<bool> seen(kWriters * 1000);
        while (true) {
          auto next = rows->Next();
          if (!next) ++failures;
          if (!next || !*next) break;
          int64_t id = 0;
          if (!rows->row().Scan(&id)) ++failures;
          if (rolled_back(static_cast<int>(id % 1000))) ++failures;
          seen[id] = true;
        }
        for (int w = 0; w < kWriters; ++w) {
          for (int k = 0; k < before[w]; ++k) {
            if (!rolled_back(k) && !seen[w * 1000 + k]) ++failures;
          }
        }
      }
    });
  }
  for (int w = 0; w < kWriters; ++w) threads[w].join();
  stop = true;
  for (size_t i = kWriters; i < threads.size(); ++i) threads[i].join();
  EXPECT_EQ(failures, 0);
  db->Close();

  RawDB raw(Path("game.db"));
  std::vector<std::string> ids = raw.Column("SELECT id FROM load ORDER BY id");
  std::vector<std::string> want;
  for (int w = 0; w < kWriters; ++w) {
    for (int k = 0; k < kOps; ++k) {
      if (!rolled_back(k)) want.push_back(std::to_string(w * 1000 + k));
    }
  }
  std::sort(want.begin(), want.end());
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, want);
}

}  // namespace
}  // namespace tavrin::storage
