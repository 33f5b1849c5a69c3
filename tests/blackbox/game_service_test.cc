// Black-box tests of the built tavrin-game-service: each starts the binary
// as a child process in a temporary working directory, with a temporary
// configuration on a free loopback port, a real SQLite file and, where a
// relay is needed, the local fake relay.

#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "re2/re2.h"
#include "tests/blackbox/support.h"
#include "tests/fakes/fake_relay.h"

namespace tavrin::blackbox {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

constexpr char kBinary[] = TAVRIN_GAME_SERVICE_BINARY;
constexpr char kGame[] = "g1";
constexpr char kToken[] = "blackbox-game-token-0123456789abcdef";
constexpr char kRelayToken[] = "blackbox-relay-token-0123456789abcdef";
constexpr char kPassword[] = "correct horse battery";
// Generous: sanitizer builds start and hash passwords slowly.
constexpr auto kStartTimeout = 30s;
constexpr auto kExitTimeout = 30s;

const std::string kLogPrefix = R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";

std::map<std::string, std::string> ServiceEnv() {
  return {{"BB_GAME_TOKEN", kToken}, {"BB_RELAY_TOKEN", kRelayToken}};
}

// A complete game configuration: password login on "app", stamina, one splash
// placement, one board; no relay, no enrollment.
json::object BaseConfig(uint16_t port) {
  return json::object{
      {"listen", "127.0.0.1:" + std::to_string(port)},
      {"databasePath", "data/game.db"},
      {"game",
       {{"platforms", {{"app", json::array{"password"}}}},
        {"id", kGame},
        {"prefix", "bb"},
        {"tokenEnv", "BB_GAME_TOKEN"}}},
      {"features",
       {{"stamina", {{"initial", 20}, {"maximum", 20}, {"recoverySeconds", 300}}},
        {"ads",
         {{"placements", json::array{json::object{{"id", "launch-splash"}, {"type", "splash"}}}}}},
        {"leaderboards", json::array{json::object{{"field", "best_score"}, {"order", "desc"}}}}}},
  };
}

json::object WithRelay(json::object config, const std::string& relay_url) {
  config["sync"] = {
      {"relayUrl", relay_url}, {"tokenEnv", "BB_RELAY_TOKEN"}, {"allowPrivateHttp", true}};
  return config;
}

// A working directory `root` with the configuration in root/conf, so that
// the database lands in root/conf/data whatever the working directory.
struct Layout {
  explicit Layout(const fs::path& root) : root(root), conf(root / "conf") {
    fs::create_directories(conf);
  }
  void Write(const json::object& config) const {
    WriteFile(conf / "config.json", json::serialize(config));
  }
  fs::path Database() const { return conf / "data" / "game.db"; }
  fs::path root;
  fs::path conf;
};

std::unique_ptr<Child> StartService(const Layout& layout, std::vector<std::string> extra = {},
                                    std::map<std::string, std::string> env = ServiceEnv()) {
  std::vector<std::string> args = {"-config", "conf/config.json"};
  args.insert(args.end(), extra.begin(), extra.end());
  return std::make_unique<Child>(kBinary, args, env, layout.root);
}

std::string G(std::string_view rest) {
  return std::string("/v1/games/") + kGame + std::string(rest);
}
const std::string kAuth = std::string("Authorization: Bearer ") + kToken;
const std::string kJSON = "Content-Type: application/json";

Reply Get(uint16_t port, const std::string& target) { return Call(port, "GET", target, {kAuth}); }
Reply Send(uint16_t port, std::string_view method, const std::string& target,
           std::string_view body) {
  return Call(port, method, target, {kAuth, kJSON}, body);
}

json::object Object(const Reply& r) {
  json::value v = json::parse(r.body);
  return v.is_object() ? v.as_object() : json::object{};
}

std::string Str(const json::value& v) {
  return v.is_string() ? std::string(v.as_string()) : std::string();
}

// The value of `error=` on the one ERROR line, or a note of what was found.
std::string StoppedError(const std::string& err) {
  std::vector<std::string> lines = Lines(err);
  std::string captured;
  const RE2 line(kLogPrefix + "ERROR service stopped error=(.*)$");
  if (lines.size() != 1 || !RE2::FullMatch(lines[0], line, &captured)) {
    return "<not one ERROR line: " + err + ">";
  }
  return captured;
}

std::string StartedLine(uint16_t port) {
  return kLogPrefix +
         "INFO game public service started listen=127\\.0\\.0\\.1:" + std::to_string(port) +
         " game=g1 version=0\\.7\\.6$";
}

// ---------------------------------------------------------------------------
// Flags and exit codes.

constexpr char kUsage[] =
    "Usage of tavrin-game-service:\n"
    "  -backup string\n"
    "    \twrite a consistent database snapshot to a new absolute path, then exit (default \"\")\n"
    "  -config string\n"
    "    \tconfiguration file (default \"config.local.json\")\n"
    "  -version\n"
    "    \tprint build version (default false)\n";

TEST(GameServiceFlags, ExitCodesAndOutput) {
  const std::vector<FlagCase> cases = {
      {"version without a configuration file",
       {"-version", "-config", "absent.json"},
       0,
       "0.7.6\n",
       {}},
      {"version with two dashes", {"--version"}, 0, "0.7.6\n", {}},
      {"help", {"-h"}, 0, "", {kUsage}},
      {"undefined flag", {"-nope"}, 2, "", {"flag provided but not defined: -nope\n", kUsage}},
      {"bad flag wins over version", {"-version", "-nope"}, 2, "", {"-nope", kUsage}},
      {"malformed boolean",
       {"-version=maybe"},
       2,
       "",
       {"invalid value \"maybe\" for flag -version", kUsage}},
      {"text flag without its value",
       {"-config"},
       2,
       "",
       {"flag needs an argument: -config", kUsage}},
  };
  ExpectFlagCases(kBinary, cases, kExitTimeout);
}

// A word that is not a flag stops the program before it reads any file,
// wherever it stands; without one the named or the default file is read.
TEST(GameServiceFlags, StrayArgumentsAreRefusedBeforeAnyFileIsRead) {
  const std::string refused = "\nUsage of tavrin-game-service:\n";
  const std::string decode = "configuration must contain one JSON object";
  const std::vector<ReadCase> cases = {
      {"no flags", {}, 1, "config.local.json", decode},
      {"named file", {"-config", "second.json"}, 1, "second.json", decode},
      {"named file after equals", {"--config=second.json"}, 1, "second.json", decode},
      {"word before the flags",
       {"stray", "-config", "second.json"},
       2,
       "",
       "unexpected argument \"stray\"" + refused},
      {"word after the flags",
       {"-config", "second.json", "stray"},
       2,
       "",
       "unexpected argument \"stray\"" + refused},
      {"word after a boolean", {"-version", "true"}, 2, "", "unexpected argument \"true\""},
      {"word after the end of the flags",
       {"-config", "second.json", "--", "stray"},
       2,
       "",
       "unexpected argument \"stray\""},
  };
  ExpectConfigReads(kBinary, "config.local.json", cases, kExitTimeout);
}

// ---------------------------------------------------------------------------
// Configuration failures: exit 1, one ERROR line, no database.

struct ConfigCase {
  std::string name;
  // Applied to the base configuration; absent: no file, default config path.
  std::function<void(json::object&)> edit;
  std::function<void(std::map<std::string, std::string>&)> edit_env;
  std::string error;  // the value after "error=", or its beginning when ending in "*"
  std::string raw{};  // file text instead of the edited configuration
};

TEST(GameServiceConfig, FailuresEndWithOneErrorLineAndNoDatabase) {
  auto keep = [](json::object&) {};
  const std::vector<ConfigCase> cases = {
      {"missing file at the default path", nullptr, nullptr, "\"open configuration: *"},
      {"game token unset", keep, [](auto& env) { env.erase("BB_GAME_TOKEN"); },
       "\"invalid game token\""},
      {"listen on every interface", [](json::object& c) { c["listen"] = "0.0.0.0:8088"; }, nullptr,
       "\"listen must use a loopback IP and port 1..65535\""},
      {"undeclared key", [](json::object& c) { c["game"].as_object()["extra"] = 1; }, nullptr,
       "\"decode configuration: *"},
      {"features rule",
       [](json::object& c) { c["features"].as_object()["stamina"].as_object()["maximum"] = 0; },
       nullptr, "\"invalid stamina, ads or leaderboard configuration\""},
      {"two objects", keep, nullptr, "\"configuration must contain one JSON object\"", "{} {}"},
  };
  for (const ConfigCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    Layout layout(root.path());
    json::object config = BaseConfig(FreePort());
    if (c.edit) c.edit(config);
    if (!c.raw.empty()) {
      WriteFile(layout.conf / "config.json", c.raw);
    } else if (c.edit) {
      layout.Write(config);
    }
    std::map<std::string, std::string> env = ServiceEnv();
    if (c.edit_env) c.edit_env(env);
    std::vector<std::string> args;
    if (c.edit) args = {"-config", "conf/config.json"};
    Child child(kBinary, args, env, layout.root);
    std::optional<Exit> exit = child.Wait(kExitTimeout);
    ASSERT_TRUE(exit.has_value());
    EXPECT_TRUE(exit->exited);
    EXPECT_EQ(exit->code, 1);
    EXPECT_EQ(child.Stdout(), "");
    std::string error = StoppedError(child.Stderr());
    if (c.error.ends_with('*')) {
      EXPECT_TRUE(error.starts_with(c.error.substr(0, c.error.size() - 1))) << error;
    } else {
      EXPECT_EQ(error, c.error);
    }
    EXPECT_FALSE(fs::exists(layout.conf / "data"));
  }
}

TEST(GameServiceConfig, UnusableDatabasePathIsAStorageError) {
  TempDir root;
  Layout layout(root.path());
  WriteFile(layout.conf / "blocker", "a file where a directory should be");
  json::object config = BaseConfig(FreePort());
  config["databasePath"] = "blocker/game.db";
  layout.Write(config);
  auto child = StartService(layout);
  std::optional<Exit> exit = child->Wait(kExitTimeout);
  ASSERT_TRUE(exit.has_value());
  EXPECT_TRUE(exit->exited);
  EXPECT_EQ(exit->code, 1);
  EXPECT_TRUE(StoppedError(child->Stderr()).starts_with("\"initialize user storage: "))
      << child->Stderr();
}

// ---------------------------------------------------------------------------
// Backup mode.

// An empty file where the database belongs: the store migrates it, and a
// backup, which never creates its source, finds one.
void MakeDatabase(const Layout& layout) {
  fs::create_directories(layout.Database().parent_path());
  WriteFile(layout.Database(), "");
}

// Names in `dir`, sorted; "<none>" when it does not exist.
std::vector<std::string> Names(const fs::path& dir) {
  if (!fs::exists(dir)) return {"<none>"};
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// A -backup value and the disk before, against the exit status, the first
// line of the refusal and what the folders hold after. A refused run writes
// nothing, removes nothing of the operator's, and starts no server.
TEST(GameServiceBackup, RefusedBackupsTouchNothing) {
  TempDir root;
  Layout layout(root.path());
  layout.Write(BaseConfig(FreePort()));
  const fs::path out = root.path() / "out";
  struct Case {
    const char* name;
    std::function<void()> before;
    std::vector<std::string> args;
    int code;
    std::string first_line;  // the flag parser's line, or the ERROR line's error
    std::vector<std::string> out_after;
  };
  const auto with_database = [&] { MakeDatabase(layout); };
  const Case cases[] = {
      {"empty value after equals",
       with_database,
       {"-backup="},
       2,
       "invalid value \"\" for flag -backup: must not be empty",
       {"<none>"}},
      {"empty separate value",
       with_database,
       {"-backup", ""},
       2,
       "invalid value \"\" for flag -backup: must not be empty",
       {"<none>"}},
      {"relative",
       with_database,
       {"-backup", "snapshot.db"},
       1,
       "\"backup destination must be absolute\"",
       {"<none>"}},
      {"existing, beside the operator's .tmp",
       [&] {
         MakeDatabase(layout);
         fs::create_directories(out);
         WriteFile(out / "snap.db", "mine");
         WriteFile(out / "snap.db.tmp", "mine");
       },
       {"-backup", (out / "snap.db").string()},
       1,
       "\"backup destination must not exist\"",
       {"snap.db", "snap.db.tmp"}},
      {"dangling symlink",
       [&] {
         MakeDatabase(layout);
         fs::create_directories(out);
         fs::create_symlink(out / "nowhere", out / "snap.db");
       },
       {"-backup", (out / "snap.db").string()},
       1,
       "\"backup destination must not exist\"",
       {"snap.db"}},
      {"trailing slash",
       with_database,
       {"-backup", (out / "snap").string() + "/"},
       1,
       "\"backup destination must name a file\"",
       {"<none>"}},
      {"parent is a file",
       [&] {
         MakeDatabase(layout);
         fs::create_directories(out);
         WriteFile(out / "plain", "mine");
       },
       {"-backup", (out / "plain" / "sub" / "snap.db").string()},
       1,
       "\"backup destination parent is not a directory: " + (out / "plain").string() + "\"",
       {"plain"}},
      {"missing database",
       [] {},
       {"-backup", (out / "new" / "snap.db").string()},
       1,
       "\"initialize user storage: database file does not exist: " + layout.Database().string() +
           "\"",
       {"<none>"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(out);
    fs::remove_all(layout.conf / "data");
    c.before();
    auto child = StartService(layout, c.args);
    std::optional<Exit> exit = child->Wait(kExitTimeout);
    ASSERT_TRUE(exit.has_value());
    EXPECT_TRUE(exit->exited);
    EXPECT_EQ(exit->code, c.code);
    const std::string err = child->Stderr();
    if (c.code == 2) {
      EXPECT_EQ(err.substr(0, err.find('\n')), c.first_line);
      EXPECT_NE(err.find("Usage of tavrin-game-service:"), std::string::npos) << err;
    } else {
      EXPECT_EQ(StoppedError(err), c.first_line);
    }
    EXPECT_EQ(Names(out), c.out_after);
    for (const std::string& name : c.out_after) {
      if (fs::is_regular_file(out / name)) {
        EXPECT_EQ(ReadFile(out / name), "mine") << name;
      }
    }
    EXPECT_FALSE(fs::exists(root.path() / "snapshot.db"));
  }
  // The missing database was not created either.
  EXPECT_EQ(Names(layout.conf / "data"), std::vector<std::string>{"<none>"});
}

TEST(GameServiceBackup, WritesASnapshotAndStartsNothing) {
  TempDir root;
  Layout layout(root.path());
  const uint16_t port = FreePort();
  layout.Write(BaseConfig(port));
  MakeDatabase(layout);
  const fs::path snapshot = root.path() / "backups" / "snapshot.db";
  auto child = StartService(layout, {"-backup", snapshot.string()});
  std::optional<Exit> exit = child->Wait(kExitTimeout);
  ASSERT_TRUE(exit.has_value());
  EXPECT_TRUE(exit->exited);
  EXPECT_EQ(exit->code, 0);
  EXPECT_EQ(child->Stdout(), "");
  EXPECT_EQ(child->Stderr(), "");  // no start line: no server ran

  struct stat st {};
  ASSERT_EQ(::stat(snapshot.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(SqliteValue(snapshot, "PRAGMA user_version"), "4");
  EXPECT_EQ(SqliteValue(snapshot, "SELECT game_id FROM instance_binding"), "g1");
}

// ---------------------------------------------------------------------------
// Start-up and shutdown.

TEST(GameServiceShutdown, SignalOnIdleServiceExitsZero) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    TempDir root;
    Layout layout(root.path());
    const uint16_t port = FreePort();
    layout.Write(BaseConfig(port));
    auto child = StartService(layout);
    ASSERT_TRUE(child->WaitListening(port, kStartTimeout)) << child->Stderr();
    EXPECT_EQ(Call(port, "GET", "/healthz").status, 200);
    child->Signal(sig);
    std::optional<Exit> exit = child->Wait(kExitTimeout);
    ASSERT_TRUE(exit.has_value());
    EXPECT_TRUE(exit->exited);
    EXPECT_EQ(exit->code, 0);
    EXPECT_EQ(child->Stdout(), "");
    std::vector<std::string> lines = Lines(child->Stderr());
    ASSERT_EQ(lines.size(), 1u) << child->Stderr();
    EXPECT_TRUE(RE2::FullMatch(lines[0], RE2(StartedLine(port)))) << lines[0];
    // The last connection closed checkpoints and removes the write-ahead log.
    EXPECT_TRUE(fs::exists(layout.Database()));
    EXPECT_FALSE(fs::exists(layout.Database().string() + "-wal"));
  }
}

// The port is held by the test's own listening socket, so it is taken for
// the whole run. The start line would claim a service that never listened.
TEST(GameServiceShutdown, ListenAddressInUseLogsNoStartLineAndExitsOneAfterClosingEverything) {
  namespace asio = boost::asio;
  asio::io_context ioc;
  asio::ip::tcp::acceptor taken(ioc, {asio::ip::address_v4::loopback(), 0});
  const uint16_t port = taken.local_endpoint().port();

  TempDir root;
  Layout layout(root.path());
  layout.Write(BaseConfig(port));
  auto child = StartService(layout);
  std::optional<Exit> exit = child->Wait(kExitTimeout);
  ASSERT_TRUE(exit.has_value());
  EXPECT_TRUE(exit->exited);
  EXPECT_EQ(exit->code, 1);
  std::vector<std::string> lines = Lines(child->Stderr());
  ASSERT_EQ(lines.size(), 1u) << child->Stderr();
  EXPECT_NE(lines[0].find("ERROR service stopped error=\"listen tcp 127.0.0.1:" +
                          std::to_string(port) + ": bind: "),
            std::string::npos)
      << lines[0];
  EXPECT_TRUE(fs::exists(layout.Database()));
  EXPECT_FALSE(fs::exists(layout.Database().string() + "-wal"));
}

// A request whose body never finishes holds the graceful shutdown past its
// 10-second deadline; the server is then closed at once and the exit is 1.
// Signals after the first are absorbed meanwhile.
TEST(GameServiceShutdown, RequestHeldPastTheDeadlineIsDroppedAndExitsOne) {
  namespace asio = boost::asio;
  TempDir root;
  Layout layout(root.path());
  const uint16_t port = FreePort();
  layout.Write(BaseConfig(port));
  auto child = StartService(layout);
  ASSERT_TRUE(child->WaitListening(port, kStartTimeout)) << child->Stderr();

  asio::io_context ioc;
  asio::ip::tcp::socket held(ioc);
  held.connect({asio::ip::address_v4::loopback(), port});
  timeval tv{.tv_sec = 60, .tv_usec = 0};
  ::setsockopt(held.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string head = "PUT " + G("/archives/p1/slot1") + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                           kAuth + "\r\n" + kJSON +
                           "\r\nContent-Length: 100\r\nExpect: 100-continue\r\n\r\n";
  asio::write(held, asio::buffer(head));
  // "100 Continue" comes when the handler starts reading the body: from here
  // on the request is in progress.
  std::string got;
  boost::system::error_code ec;
  asio::read_until(held, asio::dynamic_buffer(got), "\r\n\r\n", ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_TRUE(got.starts_with("HTTP/1.1 100 Continue\r\n")) << got;
  got.clear();
  asio::write(held, asio::buffer(std::string_view("{\"data\":")));

  const ForcedStop stop = StopWithRepeatedSignals(*child, port, kExitTimeout);
  ASSERT_TRUE(stop.exit.has_value());
  EXPECT_TRUE(stop.exit->exited) << "ended by signal " << stop.exit->code;
  EXPECT_EQ(stop.exit->code, 1);
  EXPECT_GE(stop.after_signal, 9s);
  std::vector<std::string> lines = Lines(child->Stderr());
  ASSERT_EQ(lines.size(), 2u) << child->Stderr();
  EXPECT_TRUE(RE2::FullMatch(lines[1], RE2(kLogPrefix + "ERROR service stopped "
                                                        "error=\"graceful shutdown "
                                                        "deadline exceeded\"$")))
      << lines[1];
  // Dropped without an answer.
  asio::read(held, asio::dynamic_buffer(got), ec);
  EXPECT_TRUE(ec) << "connection still open";
  EXPECT_EQ(got, "");
  EXPECT_FALSE(fs::exists(layout.Database().string() + "-wal"));
}

// ---------------------------------------------------------------------------
// Crashes: SIGKILL at random moments loses nothing that was answered.

// The answer of one sqlite3 statement on the file, as text ("" when none).
std::string QueryFile(const fs::path& path, const char* sql) {
  sqlite3* db = nullptr;
  std::string out;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0) != nullptr) {
      out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return out;
}

TEST(GameServiceCrash, EveryAnsweredWriteSurvivesSigkill) {
  TempDir root;
  Layout layout(root.path());
  const uint16_t port = FreePort();
  json::object config = BaseConfig(port);
  config["features"].as_object()["stamina"] = {
      {"initial", 0}, {"maximum", 1000000}, {"recoverySeconds", 31536000}, {"allowOverflow", true}};
  layout.Write(config);
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);

  auto child = StartService(layout);
  ASSERT_TRUE(child->WaitListening(port, kStartTimeout)) << child->Stderr();
  Reply reg = Send(port, "POST", G("/auth/app/register"),
                   R"({"loginMethod":"password","loginName":"crasher","password":")" +
                       std::string(kPassword) + "\"}");
  ASSERT_EQ(reg.status, 200) << reg.body;
  const std::string player = Str(Object(reg)["player"].as_object()["playerId"]);
  ASSERT_FALSE(player.empty());

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> answered;  // event ids answered 200; guarded by mu
  constexpr int kRounds = 4, kClients = 8;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (round > 0) {
      child = StartService(layout);
      ASSERT_TRUE(child->WaitListening(port, kStartTimeout)) << child->Stderr();
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        for (int n = 0; !stop; ++n) {
          std::string id =
              "r" + std::to_string(round) + "-c" + std::to_string(c) + "-" + std::to_string(n);
          Reply r = Send(port, "POST", G("/stamina/reward"),
                         R"({"playerId":")" + player + R"(","eventId":")" + id +
                             R"(","amount":1,"reason":"crash"})");
          if (r.status == 200) {
            std::lock_guard lock(mu);
            answered.push_back(id);
            cv.notify_all();
          }
        }
      });
    }
    // The kill comes after a random number of answers, with writes in flight.
    {
      std::unique_lock lock(mu);
      const size_t at = answered.size() + std::uniform_int_distribution<size_t>(5, 150)(rng);
      EXPECT_TRUE(cv.wait_for(lock, 60s, [&] { return answered.size() >= at; }));
    }
    child->Signal(SIGKILL);
    std::optional<Exit> exit = child->Wait(kExitTimeout);
    stop = true;
    for (auto& t : clients) t.join();
    ASSERT_TRUE(exit.has_value());
    EXPECT_FALSE(exit->exited);
    EXPECT_EQ(QueryFile(layout.Database(), "PRAGMA integrity_check"), "ok");
  }

  child = StartService(layout);
  ASSERT_TRUE(child->WaitListening(port, kStartTimeout)) << child->Stderr();
  child->Signal(SIGTERM);
  ASSERT_TRUE(child->Wait(kExitTimeout).has_value());
  EXPECT_EQ(QueryFile(layout.Database(), "PRAGMA integrity_check"), "ok");
  std::lock_guard lock(mu);
  ASSERT_FALSE(answered.empty());
  for (const std::string& id : answered) {
    std::string q = "SELECT count(*) FROM stamina_logs WHERE operation_id='change:" + id + "'";
    EXPECT_EQ(QueryFile(layout.Database(), q.c_str()), "1") << id;
  }
}

// A backup killed at any moment leaves either no destination or a complete
// snapshot; a retry after a kill succeeds, or finds the complete snapshot,
// and leaves the folder holding that snapshot alone.
TEST(GameServiceBackup, KilledBackupLeavesNothingOrACompleteSnapshot) {
  TempDir root;
  Layout layout(root.path());
  layout.Write(BaseConfig(FreePort()));
  MakeDatabase(layout);
  const fs::path first = root.path() / "first.db";
  auto made = StartService(layout, {"-backup", first.string()});
  ASSERT_TRUE(made->Wait(kExitTimeout).has_value());
  // Large enough that a snapshot takes a while.
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(layout.Database().c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE filler(b BLOB);"
                           "WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM r "
                           "LIMIT 60000) INSERT INTO filler SELECT randomblob(1000) FROM r;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  // How long a whole backup takes here: the kills fall within it.
  const auto started = std::chrono::steady_clock::now();
  auto timed = StartService(layout, {"-backup", (root.path() / "timed.db").string()});
  std::optional<Exit> timed_exit = timed->Wait(kExitTimeout);
  ASSERT_TRUE(timed_exit.has_value() && timed_exit->exited && timed_exit->code == 0);
  const auto full = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed) + ", full backup " + std::to_string(full.count()) +
               " ms");
  std::mt19937 rng(seed);
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE("kill " + std::to_string(i));
    const fs::path folder = root.path() / ("snap" + std::to_string(i));
    const fs::path dest = folder / "snap.db";
    auto child = StartService(layout, {"-backup", dest.string()});
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution<int64_t>(0, full.count())(rng)));
    child->Signal(SIGKILL);
    std::optional<Exit> exit = child->Wait(kExitTimeout);
    ASSERT_TRUE(exit.has_value());
    const bool complete = fs::exists(dest);
    auto retry = StartService(layout, {"-backup", dest.string()});
    std::optional<Exit> again = retry->Wait(kExitTimeout);
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(again->exited && again->code == (complete ? 1 : 0)) << retry->Stderr();
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"snap.db"});
    EXPECT_EQ(QueryFile(dest, "PRAGMA user_version"), "4");
    EXPECT_EQ(QueryFile(dest, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(QueryFile(dest, "SELECT count(*) FROM filler"), "60000");
  }
}

// ---------------------------------------------------------------------------
// The shipped sample: it loads and serves as the README says (on a free port,
// with its database in a temporary folder).

TEST(GameServiceExample, SampleConfigurationServes) {
  const fs::path examples = fs::path(TAVRIN_SOURCE_DIR) / "examples";
  const std::string token = "sample-only-not-a-secret-0123456789abcdef";
  ASSERT_EQ(ReadFile(examples / "game.env"), "TAVRIN_GAME_TOKEN=" + token + "\n");

  json::object config = json::parse(ReadFile(examples / "config.local.json")).as_object();
  EXPECT_EQ(config["listen"], json::value("127.0.0.1:8088"));
  const uint16_t port = FreePort();
  config["listen"] = "127.0.0.1:" + std::to_string(port);
  TempDir root;
  Layout layout(root.path());
  layout.Write(config);
  const std::string game = Str(config["game"].as_object()["id"]);

  auto child = StartService(layout, {}, {{"TAVRIN_GAME_TOKEN", token}});
  ASSERT_TRUE(child->WaitListening(port, kStartTimeout)) << child->Stderr();
  Reply caps =
      Call(port, "GET", "/v1/games/" + game + "/capabilities", {"Authorization: Bearer " + token});
  ASSERT_EQ(caps.status, 200) << caps.body;
  json::object c = Object(caps)["capabilities"].as_object();
  for (const char* on : {"stamina", "ads", "leaderboards", "users"}) {
    EXPECT_EQ(c[on], json::value(true)) << on;
  }
  for (const char* off : {"wechatLogin", "taptapLogin"}) EXPECT_EQ(c[off], json::value(false));
  EXPECT_EQ(Object(caps)["transportEnabled"], json::value(false));
  // The sample's relative database path lands beside its configuration.
  EXPECT_TRUE(fs::exists(layout.conf / Str(config["databasePath"])));

  child->Signal(SIGTERM);
  std::optional<Exit> exit = child->Wait(kExitTimeout);
  ASSERT_TRUE(exit.has_value());
  EXPECT_TRUE(exit->exited && exit->code == 0);
}

// ---------------------------------------------------------------------------
// One running service with a fake relay, shared by the API tests below.

class RunningService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new TempDir();
    relay_ = new fakes::FakeRelay(kGame, kRelayToken);
    relay_->AddCommand(gameplay::Command{.ID = 1, .Code = "GIFT-1", .Enabled = true});
    port_ = FreePort();
    Layout layout(root_->path());
    layout.Write(WithRelay(BaseConfig(port_), relay_->URL()));
    child_ = StartService(layout).release();
    ready_ = child_->WaitListening(port_, kStartTimeout);
  }

  // Stops the service: a graceful stop after all these requests, with
  // nothing on standard output and no line on standard error but the start.
  static void TearDownTestSuite() {
    child_->Signal(SIGTERM);
    std::optional<Exit> exit = child_->Wait(kExitTimeout);
    EXPECT_TRUE(exit.has_value() && exit->exited && exit->code == 0);
    EXPECT_EQ(child_->Stdout(), "");
    std::vector<std::string> lines = Lines(child_->Stderr());
    EXPECT_EQ(lines.size(), 1u) << child_->Stderr();
    if (!lines.empty()) {
      EXPECT_TRUE(RE2::FullMatch(lines[0], RE2(StartedLine(port_))));
    }
    delete child_;
    delete relay_;
    delete root_;
  }

  void SetUp() override { ASSERT_TRUE(ready_) << child_->Stderr(); }

  struct Player {
    std::string id;
    std::string token;
  };
  static Player Register(const std::string& name) {
    Reply r = Send(port_, "POST", G("/auth/app/register"),
                   R"({"loginMethod":"password","loginName":")" + name + R"(","password":")" +
                       kPassword + R"("})");
    EXPECT_EQ(r.status, 200) << r.body;
    json::object session = Object(r);
    if (!session.contains("player")) return {};
    return {Str(session["player"].as_object()["playerId"]), Str(session["sessionToken"])};
  }

  static inline TempDir* root_ = nullptr;
  static inline fakes::FakeRelay* relay_ = nullptr;
  static inline Child* child_ = nullptr;
  static inline uint16_t port_ = 0;
  static inline bool ready_ = false;
};

TEST_F(RunningService, HealthAndReadinessNeedNoToken) {
  Reply health = Call(port_, "GET", "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "{\"status\":\"alive\",\"version\":\"0.7.6\"}\n");
  EXPECT_EQ(health.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(health.Header("Cache-Control"), "no-store");
  Reply ready = Call(port_, "GET", "/readyz");
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(ready.body, "{\"status\":\"ready\"}\n");
}

struct FrameCase {
  std::string name;
  std::string method;
  std::string target;
  std::vector<std::string> headers;
  std::string body;
  int status;
  std::string want_body;  // exact, when not empty
  std::pair<std::string, std::string> want_header{};
};

TEST_F(RunningService, FrameRules) {
  const std::string unauthorized = R"({"code":"UNAUTHORIZED","message":"Invalid game credentials"})"
                                   "\n";
  const std::string register_path = G("/auth/app/register");
  // 4097 bytes: one over the cap of the account routes.
  const std::string too_large = R"({"loginName":")" + std::string(4097 - 16, 'a') + R"("})";
  ASSERT_EQ(too_large.size(), 4097u);
  const std::vector<FrameCase> cases = {
      {"no token", "GET", G("/capabilities"), {}, "", 401, unauthorized},
      {"wrong token",
       "GET",
       G("/capabilities"),
       {"Authorization: Bearer wrong-token-0123456789abcdef0123456789"},
       "",
       401,
       unauthorized},
      {"scheme in lower case",
       "GET",
       G("/capabilities"),
       {std::string("Authorization: bearer ") + kToken},
       "",
       401,
       unauthorized},
      {"another game's id", "GET", "/v1/games/g2/capabilities", {kAuth}, "", 401, unauthorized},
      {"not JSON",
       "POST",
       register_path,
       {kAuth, "Content-Type: text/plain"},
       "{}",
       415,
       R"({"code":"JSON_REQUIRED","message":"Use application/json"})"
       "\n"},
      {"body over the cap",
       "POST",
       register_path,
       {kAuth, kJSON},
       too_large,
       413,
       R"({"code":"BODY_TOO_LARGE","message":"Request body exceeds allowed size"})"
       "\n"},
      {"undeclared key",
       "POST",
       register_path,
       {kAuth, kJSON},
       R"({"loginMethod":"password","extra":1})",
       400,
       R"({"code":"INVALID_REQUEST","message":"Invalid JSON request"})"
       "\n"},
      {"no route",
       "GET",
       "/nope",
       {},
       "",
       404,
       "404 page not found\n",
       {"Content-Type", "text/plain; charset=utf-8"}},
      {"wrong method", "GET", G("/auth/app/login"), {kAuth}, "", 405, "", {"Allow", "POST"}},
      {"unclean path", "GET", "//healthz?x=1", {}, "", 301, "", {"Location", "/healthz?x=1"}},
  };
  for (const FrameCase& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Call(port_, c.method, c.target, c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.want_body.empty()) {
      EXPECT_EQ(r.body, c.want_body);
    }
    if (!c.want_header.first.empty()) {
      EXPECT_EQ(r.Header(c.want_header.first), c.want_header.second);
    }
  }
  Reply caps = Get(port_, G("/capabilities"));
  EXPECT_EQ(caps.status, 200);
  json::object o = Object(caps);
  EXPECT_EQ(Str(o["gameId"]), "g1");
  EXPECT_EQ(o["transportEnabled"], json::value(true));
}

TEST_F(RunningService, RegisterLoginValidateLogout) {
  Player p = Register("alice_accounts");
  EXPECT_TRUE(p.id.starts_with("bb")) << p.id;
  EXPECT_EQ(p.token.size(), 64u);

  const std::string login =
      R"({"loginMethod":"password","loginName":"Alice_Accounts","password":")" +
      std::string(kPassword) + R"("})";
  Reply r = Send(port_, "POST", G("/auth/app/login"), login);
  ASSERT_EQ(r.status, 200) << r.body;
  json::object session = Object(r);
  EXPECT_EQ(Str(session["player"].as_object()["playerId"]), p.id);
  const std::string token = Str(session["sessionToken"]);

  r = Send(
      port_, "POST", G("/auth/app/login"),
      R"({"loginMethod":"password","loginName":"alice_accounts","password":"wrong password"})");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(Str(Object(r)["code"]), "INVALID_CREDENTIALS");

  const std::string body = R"({"sessionToken":")" + token + R"("})";
  r = Send(port_, "POST", G("/users/sessions/validate"), body);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(Object(r).contains("sessionToken"));
  r = Send(port_, "POST", G("/users/sessions/logout"), body);
  EXPECT_EQ(r.body, "{\"loggedOut\":true}\n");
  r = Send(port_, "POST", G("/users/sessions/validate"), body);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(Str(Object(r)["code"]), "INVALID_SESSION");
}

// The relay worker pulls the gift code from the fake relay; the player
// reserves and confirms it, reports progress, and the events reach the relay.
TEST_F(RunningService, GiftReservationProgressEventAndRelayDelivery) {
  Player p = Register("gina_gifts");
  ASSERT_TRUE(Eventually([] { return Get(port_, G("/gift-codes/GIFT-1")).status == 200; }, 30s));
  EXPECT_EQ(Get(port_, G("/gift-codes/GIFT-1")).body, "{\"cdkey\":\"GIFT-1\",\"enabled\":true}\n");

  Reply r = Send(port_, "POST", G("/gifts/reservations"),
                 R"({"playerId":")" + p.id + R"(","cdkey":"GIFT-1","idempotencyKey":"reserve-1"})");
  ASSERT_EQ(r.status, 200) << r.body;
  json::object claim = Object(r);
  EXPECT_EQ(Str(claim["status"]), "reserved");
  const std::string claim_id = Str(claim["claimId"]);
  ASSERT_EQ(claim_id.size(), 32u);

  r = Send(port_, "POST", G("/gifts/reservations/" + claim_id + "/confirm"), "");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Str(Object(r)["status"]), "confirmed");

  r = Send(port_, "POST", G("/events"),
           R"({"eventId":"progress-1","playerId":")" + p.id +
               R"(","occurredAt":"2026-01-02T03:04:05Z","data":{"level":3},)"
               R"("fieldLabels":{"level":"Level"}})");
  ASSERT_EQ(r.status, 202) << r.body;
  json::object record = Object(r);
  EXPECT_EQ(Str(record["event"].as_object()["cdkey"]), "GIFT-1");
  EXPECT_EQ(Str(record["event"].as_object()["gameId"]), "g1");

  r = Get(port_, G("/events/progress-1"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Str(Object(r)["event"].as_object()["eventId"]), "progress-1");

  auto posted = [](const std::string& id) {
    for (const auto& req : relay_->requests()) {
      if (req.method == "POST" && req.path.ends_with("/events") &&
          req.body.find("\"" + id + "\"") != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(Eventually(
      [&] { return posted("claim:" + claim_id + ":redeemed") && posted("progress-1"); }, 30s));
}

TEST_F(RunningService, ArchiveSaveAndLoad) {
  Player p = Register("archie_saves");
  const std::string path = G("/archives/" + p.id + "/slot1");
  Reply r = Send(port_, "PUT", path, R"({"data":{"coins":7}})");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string saved = R"({"playerId":")" + p.id +
                            R"(","slot":"slot1","version":1,"data":{"coins":7}})"
                            "\n";
  EXPECT_EQ(r.body, saved);
  EXPECT_EQ(Get(port_, path).body, saved);
  // A second first save of the slot conflicts.
  EXPECT_EQ(Send(port_, "PUT", path, R"({"data":{"coins":8}})").status, 409);
}

TEST_F(RunningService, StaminaConsumeOnce) {
  Player p = Register("stella_stamina");
  Reply r = Get(port_, G("/stamina/players/" + p.id));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Object(r)["balance"], json::value(20));
  const std::string change =
      R"({"playerId":")" + p.id + R"(","eventId":"consume-1","amount":5,"reason":"level"})";
  for (int i = 0; i < 2; ++i) {  // the repeat answers the first result, spending nothing
    r = Send(port_, "POST", G("/stamina/consume"), change);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Object(r)["balance"], json::value(15));
  }
}

TEST_F(RunningService, SplashEventIsRecordedWithoutReward) {
  Player p = Register("spike_splash");
  EXPECT_EQ(Get(port_, G("/ads/placements")).body,
            "[{\"id\":\"launch-splash\",\"type\":\"splash\"}]\n");
  Reply r = Send(port_, "POST", G("/ads/splash-events"),
                 R"({"eventId":"splash-1","playerId":")" + p.id +
                     R"(","placementId":"launch-splash","event":"shown"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"recorded\":true,\"rewardEligible\":false}\n");
}

TEST_F(RunningService, LeaderboardScoresRank) {
  Player low = Register("lea_low");
  Player high = Register("lea_high");
  auto submit = [](const Player& p, const std::string& event, int value) {
    return Send(port_, "POST", G("/leaderboards/scores"),
                R"({"eventId":")" + event + R"(","playerId":")" + p.id +
                    R"(","field":"best_score","value":)" + std::to_string(value) +
                    R"(,"revision":1})");
  };
  Reply r = submit(low, "score-low", 10);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Object(r)["rank"], json::value(1));
  r = submit(high, "score-high", 20);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Object(r)["rank"], json::value(1));
  r = Get(port_, G("/leaderboards/best_score/players/" + low.id));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Object(r)["rank"], json::value(2));
}

// ---------------------------------------------------------------------------
// A small stack limit: the main thread then gets 512 KiB, far less than the
// deepest accepted JSON needs, which must not matter.

std::unique_ptr<Child> StartOnSmallStack(const Layout& layout) {
  return std::make_unique<Child>(
      "/bin/sh",
      std::vector<std::string>{"-c", "ulimit -s 512 && exec \"$0\" \"$@\"", kBinary, "-config",
                               "conf/config.json"},
      ServiceEnv(), layout.root);
}

std::string Nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(GameServiceSmallStack, DeepConfigurationIsADecodeError) {
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"9999 nested arrays", Nested(9999)},
      {"8500 unclosed brackets", std::string(8500, '[')},
      {"10001 levels under a key", "{\"listen\":" + Nested(10000) + "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    Layout layout(root.path());
    WriteFile(layout.conf / "config.json", c.text);
    auto child = StartOnSmallStack(layout);
    std::optional<Exit> exit = child->Wait(kExitTimeout);
    ASSERT_TRUE(exit.has_value());
    EXPECT_TRUE(exit->exited) << "ended by signal " << exit->code;
    EXPECT_EQ(exit->code, 1);
    EXPECT_TRUE(StoppedError(child->Stderr()).starts_with("\"decode configuration: "))
        << child->Stderr();
  }
}

TEST(GameServiceSmallStack, DeepArchiveIsSavedAndTooDeepRefused) {
  TempDir root;
  Layout layout(root.path());
  const uint16_t port = FreePort();
  layout.Write(BaseConfig(port));
  auto child = StartOnSmallStack(layout);
  ASSERT_TRUE(child->WaitListening(port, kStartTimeout)) << child->Stderr();

  Reply reg = Send(port, "POST", G("/auth/app/register"),
                   R"({"loginMethod":"password","loginName":"deep_saver","password":")" +
                       std::string(kPassword) + R"("})");
  ASSERT_EQ(reg.status, 200) << reg.body;
  const std::string player = Str(Object(reg)["player"].as_object()["playerId"]);
  // The body's object and "data" take two levels of the 10000.
  const std::string deepest = R"({"a":)" + Nested(9998) + "}";
  const std::string path = G("/archives/" + player + "/slot1");
  Reply saved = Send(port, "PUT", path, R"({"data":)" + deepest + "}");
  ASSERT_EQ(saved.status, 200) << saved.body.substr(0, 200);
  const std::string want =
      R"({"playerId":")" + player + R"(","slot":"slot1","version":1,"data":)" + deepest + "}\n";
  EXPECT_EQ(saved.body, want);
  EXPECT_EQ(Get(port, path).body, want);
  Reply too_deep = Send(port, "PUT", G("/archives/" + player + "/slot2"),
                        R"({"data":{"a":[)" + Nested(9998) + "]}}");
  EXPECT_EQ(too_deep.status, 400) << too_deep.body;

  child->Signal(SIGTERM);
  std::optional<Exit> exit = child->Wait(kExitTimeout);
  ASSERT_TRUE(exit.has_value());
  EXPECT_TRUE(exit->exited) << "ended by signal " << exit->code;
  EXPECT_EQ(exit->code, 0) << child->Stderr();
}

}  // namespace
}  // namespace tavrin::blackbox
