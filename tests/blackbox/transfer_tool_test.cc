// Black-box tests of the built tavrin-transfer: each runs the binary as a
// child process in a temporary working directory with only the environment
// the test gives, on real SQLite files and, where a case needs one, the
// PostgreSQL cluster named by TAVRIN_TEST_POSTGRES_URL.

#include <arpa/inet.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "internal/platform/context/context.h"
#include "internal/platform/testing/postgres_db.h"
#include "internal/storage/postgres.h"
#include "internal/storage/sqlite_store.h"
#include "tests/blackbox/support.h"

namespace tavrin::blackbox {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

constexpr char kBinary[] = TAVRIN_TRANSFER_BINARY;
constexpr char kToken[] = "blackbox-game-token-0123456789abcdef";
constexpr auto kExitTimeout = 120s;
constexpr char kEmptySha[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr char kRequired[] = "explicit direction and --offline-confirm are required\n";

json::object Config(const std::string& game) {
  return json::object{
      {"databasePath", "data/game.db"},
      {"game",
       {{"platforms", {{"app", json::array{"password"}}}},
        {"id", game},
        {"prefix", "bb"},
        {"tokenEnv", "BB_GAME_TOKEN"}}},
  };
}

// A loopback port that refuses connections: bound, never listening.
class ClosedPort {
 public:
  ClosedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~ClosedPort() { ::close(fd_); }
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  std::string port() const { return std::to_string(port_); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// The working directory holds config.local.json (the default); the
// database is data/game.db.
class ToolRun {
 public:
  explicit ToolRun(const std::string& game = "bbgame") { Write(Config(game)); }
  void Write(const json::object& config) const {
    WriteFile(dir_.path() / "config.local.json", json::serialize(config));
  }
  fs::path Database() const { return dir_.path() / "data" / "game.db"; }
  const fs::path& dir() const { return dir_.path(); }

  // Runs the binary to its end with `env` plus the game token.
  Exit Start(const std::vector<std::string>& args, std::map<std::string, std::string> env = {},
             const std::string& binary = kBinary) {
    env.emplace("BB_GAME_TOKEN", kToken);
    // libpq's defaults must find no server when the URL is empty.
    env.emplace("PGHOST", "127.0.0.1");
    env.emplace("PGPORT", closed_.port());
    Child child(binary, args, env, dir_.path());
    std::optional<Exit> exit = child.Wait(kExitTimeout);
    out_ = child.Stdout();
    err_ = child.Stderr();
    EXPECT_TRUE(exit.has_value()) << "did not end";
    return exit.value_or(Exit{});
  }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  TempDir dir_;
  ClosedPort closed_;
  std::string out_;
  std::string err_;
};

// Runs `sql` on the file at `path` with the SQLite library alone.
void MustExec(const fs::path& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);
}

TEST(TransferToolFlags, VersionHelpAndBadFlags) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err_begins;
  };
  const std::vector<Case> cases = {
      {"version without a configuration", {"-version", "-config", "absent.json"}, 0, "0.7.6\n", ""},
      {"help", {"-h"}, 0, "", "Usage of tavrin-transfer:\n"},
      {"unknown flag", {"--nope"}, 2, "", "flag provided but not defined: -nope\n"},
      {"malformed boolean", {"--offline-confirm=yes"}, 2, "", "invalid value \"yes\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir cwd;
    Child child(kBinary, c.args, {}, cwd.path());
    std::optional<Exit> exit = child.Wait(kExitTimeout);
    ASSERT_TRUE(exit.has_value());
    EXPECT_TRUE(exit->exited);
    EXPECT_EQ(exit->code, c.code);
    EXPECT_EQ(child.Stdout(), c.out);
    const std::string err = child.Stderr();
    EXPECT_EQ(err.substr(0, c.err_begins.size()), c.err_begins);
    if (c.code != 0 || !c.err_begins.empty()) {
      EXPECT_NE(err.find("  -offline-confirm\n    \tconfirm game, SDK, public routes, callbacks "
                         "and workers are stopped for this game (default false)\n"),
                std::string::npos)
          << err;
    } else {
      EXPECT_EQ(err, "");
    }
  }
}

// A word that is not a flag stops the tool before it reads any file; a
// boolean's value goes after "=", never as the next word.
TEST(TransferToolFlags, StrayArgumentsAreRefusedBeforeAnyFileIsRead) {
  const std::string to_pg = "--direction=sqlite-to-postgres";
  const std::string decode = "configuration must contain one JSON object";
  const std::vector<ReadCase> cases = {
      {"default file", {to_pg, "--offline-confirm"}, 1, "config.local.json", decode},
      {"named file",
       {to_pg, "--offline-confirm", "--config", "second.json"},
       1,
       "second.json",
       decode},
      {"boolean with its value after equals",
       {to_pg, "--offline-confirm=true", "--config", "second.json"},
       1,
       "second.json",
       decode},
      {"boolean followed by a separate true",
       {to_pg, "--offline-confirm", "true", "--config", "second.json"},
       2,
       "",
       "unexpected argument \"true\"\nUsage of tavrin-transfer:\n"},
      {"separate true before the direction",
       {"--offline-confirm", "true", to_pg},
       2,
       "",
       "unexpected argument \"true\""},
  };
  ExpectConfigReads(kBinary, "config.local.json", cases, kExitTimeout);
}

// Refusals that need no PostgreSQL server: each ends with one line on
// standard error, status 1, nothing on standard output, and creates no file.
TEST(TransferToolRefusals, EndWithOneLineAndStatusOne) {
  const std::string to_pg = "--direction=sqlite-to-postgres";
  const std::string to_sqlite = "--direction=postgres-to-sqlite";
  const std::string confirm = "--offline-confirm";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string prepare;  // "", "file", "empty", "other-game"
    std::map<std::string, std::string> env;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, "", {}, kRequired},
      {"direction without confirmation", {to_pg}, "", {}, kRequired},
      {"confirmation without direction", {confirm}, "", {}, kRequired},
      {"direction in capitals", {confirm, "--direction=SQLITE-TO-POSTGRES"}, "", {}, kRequired},
      {"another direction", {confirm, "--direction=sqlite-to-sqlite"}, "", {}, kRequired},
      {"confirmation set false", {"--offline-confirm=false", to_pg}, "", {}, kRequired},
      {"configuration missing",
       {confirm, to_pg, "-config", "absent.json"},
       "",
       {},
       "open configuration: "},
      {"source missing", {confirm, to_pg}, "", {}, "SQLite source must exist\n"},
      {"destination exists",
       {confirm, to_sqlite},
       "file",
       {},
       "SQLite destination must be a new file\n"},
      {"empty source file",
       {confirm, to_pg},
       "empty",
       {},
       "SQLite source is not a game database\n"},
      {"source of another game",
       {confirm, to_pg},
       "other-game",
       {},
       "database belongs to another game\n"},
      {"URL variable unset towards PostgreSQL",
       {confirm, to_pg},
       "file",
       {},
       "cannot initialize PostgreSQL game storage\n"},
      {"URL variable unset towards SQLite",
       {confirm, to_sqlite},
       "",
       {},
       "cannot initialize PostgreSQL game storage\n"},
      {"unreachable server with a password in the URL",
       {confirm, to_pg, "--database-url-env=BB_URL"},
       "file",
       {{"BB_URL", "postgres://tavrin:hunter2-secret@127.0.0.1:1/tavrin?connect_timeout=2"}},
       "cannot initialize PostgreSQL game storage\n"},
      {"malformed URL",
       {confirm, to_sqlite, "--database-url-env=BB_URL"},
       "",
       {{"BB_URL", "postgres://a:hunter2-secret@[::1"}},
       "cannot initialize PostgreSQL game storage\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolRun run;
    if (!c.prepare.empty()) {
      fs::create_directories(run.Database().parent_path());
      if (c.prepare == "empty") {
        WriteFile(run.Database(), "");
      } else {
        const std::string game = c.prepare == "other-game" ? "another" : "bbgame";
        MustExec(run.Database(),
                 "CREATE TABLE instance_binding(id INTEGER PRIMARY KEY CHECK(id=1), game_id TEXT "
                 "NOT NULL UNIQUE);INSERT INTO instance_binding VALUES(1,'" +
                     game + "');PRAGMA user_version=4;");
      }
    }
    const std::string before = c.prepare.empty() ? "" : ReadFile(run.Database());
    Exit exit = run.Start(c.args, c.env);
    EXPECT_TRUE(exit.exited);
    EXPECT_EQ(exit.code, 1);
    EXPECT_EQ(run.out(), "");
    EXPECT_EQ(run.err().substr(0, c.err.size()), c.err) << run.err();
    EXPECT_EQ(Lines(run.err()).size(), 1u) << run.err();
    EXPECT_EQ(run.err().find("hunter2"), std::string::npos);
    if (c.prepare.empty()) {
      EXPECT_FALSE(fs::exists(run.Database())) << "created a file";
    } else if (c.prepare == "empty") {
      EXPECT_EQ(ReadFile(run.Database()), before) << "changed the source";
    }
  }
}

// ---------------------------------------------------------------------------
// Against the PostgreSQL cluster.

// Golden values of the small fixture below, computed outside the project.
constexpr char kPlayersSha[] = "d6d561e4608a1f402887c5ebc59d067167748af3a35853f9bb3ffea0beca01ba";
constexpr char kGiftCodesSha[] = "298598c0343852263c3de09ea86f51d1632386875460c1e899f60fba52c4558c";
constexpr char kFixtureRows[] =
    "INSERT INTO players VALUES('bb1','bbgame',1000,'app');"
    "INSERT INTO gift_codes VALUES('G2',0,6),('G1',1,5);";

const char* const kTables[] = {"ad_contexts",
                               "ad_transactions",
                               "archives",
                               "auth_buckets",
                               "authentication_bindings",
                               "code_commands",
                               "common_operations",
                               "common_rules",
                               "events",
                               "gift_claims",
                               "gift_codes",
                               "leaderboard_scores",
                               "login_identities",
                               "password_accounts",
                               "players",
                               "sessions",
                               "splash_events",
                               "stamina",
                               "stamina_logs",
                               "stamina_purchases",
                               "sync_cursors"};

// The whole report line for the fixture, built here key by key.
std::string GoldenReport(const std::string& direction) {
  std::string tables;
  for (const char* t : kTables) {
    const std::string name = t;
    const int rows = name == "players" ? 1 : name == "gift_codes" ? 2 : 0;
    const char* sha = name == "players"      ? kPlayersSha
                      : name == "gift_codes" ? kGiftCodesSha
                                             : kEmptySha;
    if (!tables.empty()) tables += ",";
    tables += "\"" + name + "\":{\"rows\":" + std::to_string(rows) + ",\"sha256\":\"" + sha + "\"}";
  }
  return "{\"direction\":\"" + direction + "\",\"gameId\":\"bbgame\",\"tables\":{" + tables +
         "},\"verified\":true}\n";
}

// A plain libpq session on the cluster, outside any game schema.
class Server {
 public:
  explicit Server(const std::string& url) : conn_(PQconnectdb(url.c_str())) {
    EXPECT_EQ(PQstatus(conn_), CONNECTION_OK) << PQerrorMessage(conn_);
  }
  ~Server() { PQfinish(conn_); }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // The first value of the first row, or "<none>".
  std::string Value(const std::string& sql) {
    PGresult* r = PQexec(conn_, sql.c_str());
    std::string out = "<none>";
    const ExecStatusType st = PQresultStatus(r);
    if (st == PGRES_TUPLES_OK && PQntuples(r) > 0) out = PQgetvalue(r, 0, 0);
    EXPECT_TRUE(st == PGRES_TUPLES_OK || st == PGRES_COMMAND_OK)
        << sql << ": " << PQerrorMessage(conn_);
    PQclear(r);
    return out;
  }

 private:
  PGconn* conn_;
};

class TransferToolPostgres : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVRIN_FRESH_POSTGRES_DATABASE(fresh);
    db_ = std::move(fresh);
    url_ = db_->url();
    // The password of the URL, which no output may show.
    const size_t at = url_.find('@');
    const size_t colon = url_.rfind(':', at);
    if (at != std::string::npos && colon != std::string::npos && colon > url_.find("//") + 2) {
      password_ = url_.substr(colon + 1, at - colon - 1);
    }
    ASSERT_FALSE(password_.empty()) << "the test cluster's URL carries a password";
  }
  std::map<std::string, std::string> Env() const { return {{"BB_URL", url_}}; }
  std::vector<std::string> Args(const std::string& direction) const {
    return {"--direction=" + direction, "--offline-confirm", "--database-url-env", "BB_URL"};
  }
  // A source file for "bbgame" holding the fixture.
  void MakeSource(const ToolRun& run) {
    auto db = storage::Open(Context(), run.Database().string(), "bbgame");
    ASSERT_TRUE(db.has_value()) << db.error().message();
    (*db)->Close();
    MustExec(run.Database(), kFixtureRows);
  }
  std::string Schema() const { return storage::SchemaName("bbgame"); }

  std::unique_ptr<testutil::TestDatabase> db_;
  std::string url_;
  std::string password_;
};

TEST_F(TransferToolPostgres, CopiesBothWaysAndPrintsTheVerifiedReport) {
  ToolRun there;
  MakeSource(there);
  Exit exit = there.Start(Args("sqlite-to-postgres"), Env());
  EXPECT_EQ(exit.code, 0) << there.err();
  EXPECT_EQ(there.out(), GoldenReport("sqlite-to-postgres"));
  EXPECT_EQ(there.err(), "");

  ToolRun back;
  exit = back.Start(Args("postgres-to-sqlite"), Env());
  EXPECT_EQ(exit.code, 0) << back.err();
  EXPECT_EQ(back.out(), GoldenReport("postgres-to-sqlite"));
  EXPECT_EQ(back.err(), "");
  EXPECT_TRUE(fs::exists(back.Database()));

  // A rerun finds rows and names the first table that holds some.
  ToolRun again;
  MakeSource(again);
  exit = again.Start(Args("sqlite-to-postgres"), Env());
  EXPECT_EQ(exit.code, 1);
  EXPECT_EQ(again.out(), "");
  EXPECT_EQ(again.err(), "destination table players must be empty\n");
  for (const ToolRun* r : {&there, &back, &again}) {
    EXPECT_EQ((r->out() + r->err()).find(password_), std::string::npos);
  }
}

TEST_F(TransferToolPostgres, AbsentSchemaTowardsSQLiteCreatesNothing) {
  ToolRun run;
  Exit exit = run.Start(Args("postgres-to-sqlite"), Env());
  EXPECT_EQ(exit.code, 1);
  EXPECT_EQ(run.out(), "");
  EXPECT_EQ(run.err(), "PostgreSQL game schema does not exist\n");
  EXPECT_FALSE(fs::exists(run.Database()));
  EXPECT_FALSE(fs::exists(run.Database().parent_path()));
  Server server(url_);
  EXPECT_EQ(server.Value("SELECT count(*) FROM pg_namespace WHERE nspname='" + Schema() + "'"),
            "0");
}

// A destination that changes what it is given: the copy is committed, but
// the run must not report success.
TEST_F(TransferToolPostgres, TamperedDestinationFailsVerification) {
  {
    auto pg = storage::OpenPostgres(Context(), url_, "bbgame");
    ASSERT_TRUE(pg.has_value()) << pg.error().message();
    (*pg)->Close();
  }
  Server server(url_);
  server.Value("CREATE FUNCTION " + Schema() +
               ".tamper() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
               "NEW.registered_at := NEW.registered_at + 1; RETURN NEW; END $$");
  server.Value("CREATE TRIGGER tamper BEFORE INSERT ON " + Schema() +
               ".gift_codes FOR EACH ROW EXECUTE FUNCTION " + Schema() + ".tamper()");
  ToolRun run;
  MakeSource(run);
  Exit exit = run.Start(Args("sqlite-to-postgres"), Env());
  EXPECT_EQ(exit.code, 1);
  EXPECT_EQ(run.out(), "");
  EXPECT_EQ(run.err(), "destination verification failed; keep routes stopped\n");
  EXPECT_EQ(server.Value("SELECT count(*) FROM " + Schema() + ".gift_codes"), "2");
}

TEST_F(TransferToolPostgres, FailedReportWriteIsAFailure) {
  ToolRun run;
  MakeSource(run);
  std::string command = std::string("exec '") + kBinary + "'";
  for (const std::string& a : Args("sqlite-to-postgres")) command += " '" + a + "'";
  command += " >/dev/full";
  Exit exit = run.Start({"-c", command}, Env(), "/bin/sh");
  EXPECT_EQ(exit.code, 1);
  EXPECT_EQ(run.err().substr(0, 14), "write report: ") << run.err();
}

}  // namespace
}  // namespace tavrin::blackbox
