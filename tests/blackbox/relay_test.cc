// Black-box tests of the built tavrin-relay: each starts the binary as a
// child process in a temporary working directory, with a temporary
// configuration on a free loopback port, a real SQLite file and the local
// fake platform, which the relay trusts through SSL_CERT_FILE alone.

#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "re2/re2.h"
#include "tests/blackbox/relay_support.h"
#include "tests/blackbox/support.h"
#include "tests/fakes/fake_platform.h"

namespace tavrin::blackbox {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using fakes::FakePlatform;
using testutil::FakeAnswer;

// A missing or mistyped member reads as "" (Str) or -1 (Int) instead of throwing. The comparison
// then fails without aborting the test. Note that operator[] on a json::object inserts a null
// member when the key is absent.
std::string Str(const json::value& v) {
  return v.is_string() ? std::string(v.as_string()) : std::string();
}
int64_t Int(const json::value& v) { return v.is_int64() ? v.as_int64() : -1; }

// `body` padded with spaces to `size` bytes.
std::string Padded(std::string body, size_t size) {
  // Spaces are JSON whitespace, so the padded body still parses to the same command and only its
  // length changes. This lets the command tests hit 8192 and 8193 bytes exactly.
  body.resize(size, ' ');
  return body;
}

// This is the exact text the relay prints for -h and after a flag error, one entry per flag with
// its default.
constexpr char kUsage[] =
    "Usage of tavrin-relay:\n"
    "  -backup string\n"
    "    \tconsistent database snapshot output (default \"\")\n"
    "  -config string\n"
    "    \trelay configuration (default \"relay.local.json\")\n"
    "  -version\n"
    "    \tshow version (default false)\n";

// ---------------------------------------------------------------------------
// Flags and exit codes.

TEST(RelayFlags, ExitCodesAndOutput) {
  // Exit 0 for -version and -h, exit 2 for any flag the parser refuses. "bad flag wins over
  // version" shows that a parse error takes precedence over -version, and "version without a
  // configuration file" shows that -version reads no configuration.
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
      {"text flag without its value",
       {"-backup"},
       2,
       "",
       {"flag needs an argument: -backup", kUsage}},
  };
  ExpectFlagCases(kRelayBinary, cases, kExitTimeout);
}

// A word that is not a flag stops the relay before it reads any file.
TEST(RelayFlags, StrayArgumentsAreRefusedBeforeAnyFileIsRead) {
  // A stray word is refused with exit 2 and the unexpected-argument message, both before the flags
  // and after a -backup path's value. The first two cases show which file a normal start would
  // read.
  const std::vector<ReadCase> cases = {
      {"no flags", {}, 1, "relay.local.json", "relay stopped"},
      {"named file", {"-config", "second.json"}, 1, "second.json", "relay stopped"},
      {"word before the flags",
       {"stray", "-config", "second.json"},
       2,
       "",
       "unexpected argument \"stray\"\nUsage of tavrin-relay:\n"},
      {"word after a backup path",
       {"-config", "second.json", "-backup", "/tmp/snap.db", "stray"},
       2,
       "",
       "unexpected argument \"stray\""},
  };
  ExpectConfigReads(kRelayBinary, "relay.local.json", cases, kExitTimeout);
}

// ---------------------------------------------------------------------------
// Configuration failures: exit 1, one ERROR line, no database, no secret in
// the text.

TEST(RelayConfig, FailuresEndWithOneErrorLineAndNoDatabase) {
  // These are the expected error= values exactly as they appear in the log: JSON-quoted strings.
  const std::string listen_text = "\"relay must listen on explicit private or loopback IP\"";
  const std::string url_text =
      "\"platformUrl must be HTTPS without query, credentials or fragment\"";
  const std::string credentials = "\"invalid or duplicate relay game credentials\"";
  const std::string invalid = "\"invalid business request\"";
  // Returns a reference into the configuration's games array, so edits through it change the
  // object in place. Index 0 is game one and index 1 is game two.
  auto game = [](json::object& c, size_t i) -> json::object& {
    return c["games"].as_array()[i].as_object();
  };
  struct Case {
    std::string name;
    // Applied to a working configuration; absent: no file at the default path.
    std::function<void(json::object&)> edit;
    // Edits the environment that RelayEnv builds; null leaves it unchanged.
    std::function<void(std::map<std::string, std::string>&)> edit_env;
    std::string error;  // the value after "error=", or its beginning when ending in "*"
    std::string raw{};  // file text instead of the edited configuration
  };
  // A no-op edit still counts as present, so the case writes a configuration and passes -config.
  // Only a null edit means no file and no arguments.
  auto keep = [](json::object&) {};
  // Shown credential rules: a token must be set, a 31-byte token is refused, and no secret may
  // equal any game's token. Machine ids may not contain control characters, and the (type,
  // application id) pair must differ between games. The raw case "{}" plus 1048575 spaces is
  // 1048577 bytes, one byte past 1 MiB, yet still valid JSON.
  const std::vector<Case> cases = {
      {"no file at the default path", nullptr, nullptr, "\"relay.local.json*"},
      {"listen on every interface", [](json::object& c) { c["listen"] = "0.0.0.0:8090"; }, nullptr,
       listen_text},
      {"listen on a host name", [](json::object& c) { c["listen"] = "localhost:8090"; }, nullptr,
       listen_text},
      {"listen without a port", [](json::object& c) { c["listen"] = "127.0.0.1"; }, nullptr,
       invalid},
      {"plain http platform", [](json::object& c) { c["platformUrl"] = "http://10.0.0.1"; },
       nullptr, url_text},
      {"platform URL with a query",
       [](json::object& c) { c["platformUrl"] = "https://platform.test/?k=v"; }, nullptr, url_text},
      {"in-memory database", [](json::object& c) { c["databasePath"] = ":memory:"; }, nullptr,
       invalid},
      {"no games", [](json::object& c) { c["games"] = json::array(); }, nullptr, invalid},
      {"token unset", keep, [](auto& env) { env.erase("BB_TOKEN_ONE"); }, credentials},
      {"token of 31 bytes", keep, [](auto& env) { env["BB_TOKEN_ONE"] = std::string(31, 't'); },
       credentials},
      {"secret equal to its token", keep,
       [](auto& env) { env["BB_SECRET_ONE"] = env["BB_TOKEN_ONE"]; }, credentials},
      // A game service holding the other game's token could sign its commands.
      {"secret equal to another game's token", keep,
       [](auto& env) { env["BB_SECRET_TWO"] = env["BB_TOKEN_ONE"]; }, credentials},
      // It travels in a header of every signed report.
      {"machine id with a tab", [&](json::object& c) { game(c, 1)["machineId"] = "machine\ttwo"; },
       nullptr, credentials},
      {"machine id with DEL", [&](json::object& c) { game(c, 0)["machineId"] = "machine\x7f"; },
       nullptr, credentials},
      {"type in capitals", [&](json::object& c) { game(c, 1)["applicationType"] = "Self_App"; },
       nullptr, credentials},
      {"same type and application id",
       [&](json::object& c) {
         // Game two then claims self_game with application 71, the same pair game one already has.
         game(c, 1)["applicationType"] = "self_game";
         game(c, 1)["applicationId"] = 71;
       },
       nullptr, credentials},
      {"undeclared key holding text",
       [&](json::object& c) { game(c, 0)["token"] = "FILE-CONTENT-NEVER-SHOWN"; }, nullptr,
       "\"decode configuration: *"},
      {"file over 1 MiB", keep, nullptr, invalid, std::string("{}") + std::string(1048575, ' ')},
      {"two objects", keep, nullptr, invalid, "{} {}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    RelayLayout layout(root.path());
    // No fake platform runs here: every case must stop while checking the configuration, before
    // any contact with platform.test.
    json::object config = RelayConfig(FreePort(), "https://platform.test");
    if (c.edit) c.edit(config);
    // Raw text takes precedence. The edit has still been applied to config, but that object is not
    // written.
    if (!c.raw.empty()) {
      WriteFile(layout.conf / "relay.json", c.raw);
    } else if (c.edit) {
      layout.Write(config);
    }
    std::map<std::string, std::string> env = RelayEnv(layout);
    if (c.edit_env) c.edit_env(env);
    std::vector<std::string> args;
    // With no edit, the relay gets no arguments and looks for relay.local.json in layout.root,
    // where nothing was written. This produces the "no file at the default path" case.
    if (c.edit) args = {"-config", "conf/relay.json"};
    Child child(kRelayBinary, args, env, layout.root);
    std::optional<Exit> exit = child.Wait(kExitTimeout);
    ASSERT_TRUE(exit.has_value());
    EXPECT_TRUE(exit->exited);
    EXPECT_EQ(exit->code, 1);
    EXPECT_EQ(child.Stdout(), "");
    const std::string err = child.Stderr();
    std::string error = StoppedError(err);
    // A trailing "*" marks a prefix match: "\"decode configuration: *" accepts any detail after
    // the colon, provided the error is not empty.
    if (c.error.ends_with('*')) {
      EXPECT_TRUE(error.starts_with(c.error.substr(0, c.error.size() - 1))) << error;
      EXPECT_FALSE(error.empty());
    } else {
      EXPECT_EQ(error, c.error);
    }
    // No token or secret value may appear anywhere in stderr, including the undeclared key's text
    // checked below. SSL_CERT_FILE is skipped because its value is only the CA file's path.
    for (const auto& [name, value] : env) {
      if (name != "SSL_CERT_FILE") {
        EXPECT_EQ(err.find(value), std::string::npos) << name;
      }
    }
    EXPECT_EQ(err.find("FILE-CONTENT-NEVER-SHOWN"), std::string::npos) << err;
    // conf/data is where the store would live, so its absence shows the relay stopped before
    // creating any database file.
    EXPECT_FALSE(fs::exists(layout.conf / "data"));
  }
}

// ---------------------------------------------------------------------------
// Backup, the store's binding, and the listen address.

// An empty file where the store belongs: a backup never creates its source.
void MakeStore(const RelayLayout& layout) {
  // The parent directory conf/data must exist before the file is written. An empty file counts as
  // an existing SQLite database that the relay can open.
  fs::create_directories(layout.Database().parent_path());
  WriteFile(layout.Database(), "");
}

TEST(RelayBackup, WritesASnapshotAndStartsNothing) {
  TempDir root;
  RelayLayout layout(root.path());
  const uint16_t port = FreePort();
  layout.Write(RelayConfig(port, "https://platform.test"));
  MakeStore(layout);
  // Nothing creates the backups directory beforehand, so the relay must create the snapshot's
  // parent itself.
  const fs::path snapshot = root.path() / "backups" / "relay-snapshot.db";
  Child child(kRelayBinary, {"-config", "conf/relay.json", "-backup", snapshot.string()},
              RelayEnv(layout), layout.root);
  std::optional<Exit> exit = child.Wait(kExitTimeout);
  ASSERT_TRUE(exit.has_value());
  EXPECT_TRUE(exit->exited);
  EXPECT_EQ(exit->code, 0);
  EXPECT_EQ(child.Stdout(), "");
  EXPECT_EQ(child.Stderr(), "");  // no start line: no server ran
  // The snapshot carries the store's schema version and the relay's binding row, whose game_id is
  // the fixed relay marker rather than either game's id.
  EXPECT_EQ(SqliteValue(snapshot, "PRAGMA user_version"), "4");
  EXPECT_EQ(SqliteValue(snapshot, "SELECT game_id FROM instance_binding"), "__tavrin_relay__");
  // Masking with perms::all compares only the permission bits: owner read and write, nothing for
  // group or others.
  EXPECT_EQ(fs::status(snapshot).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// The relay shares the game service's backup: its flag and its store's
// check are the parts of its own.
TEST(RelayBackup, RefusedBackupsTouchNothing) {
  TempDir root;
  RelayLayout layout(root.path());
  layout.Write(RelayConfig(FreePort(), "https://platform.test"));
  const fs::path out = root.path() / "out";
  struct Case {
    const char* name;
    bool store;
    std::string backup;
    int code;
    std::string first_line;  // the flag parser's line, or the ERROR line's error
  };
  // An empty value is refused by the flag parser (exit 2); the others are refused after parsing
  // (exit 1). The missing-store case shows that a backup does not create its source database.
  const Case cases[] = {
      {"empty value", true, "", 2, "invalid value \"\" for flag -backup: must not be empty"},
      {"relative", true, "snapshot.db", 1, "\"backup destination must be absolute\""},
      {"existing, beside the operator's .tmp", true, (out / "taken.db").string(), 1,
       "\"backup destination must not exist\""},
      {"missing store", false, (out / "new.db").string(), 1,
       "\"database file does not exist: " + layout.Database().string() + "\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing conf/data resets the store between cases; MakeStore recreates it only for cases
    // that want a store.
    fs::remove_all(layout.conf / "data");
    if (c.store) MakeStore(layout);
    fs::create_directories(out);
    // Each case sees the same occupied destination and its .tmp sibling. After every refusal, both
    // must still read "mine".
    WriteFile(out / "taken.db", "mine");
    WriteFile(out / "taken.db.tmp", "mine");
    // The -backup=value form passes an empty value as a real empty argument; with a separate
    // argument, the parser could not tell it apart.
    Child child(kRelayBinary, {"-config", "conf/relay.json", "-backup=" + c.backup},
                RelayEnv(layout), layout.root);
    std::optional<Exit> exit = child.Wait(kExitTimeout);
    ASSERT_TRUE(exit.has_value());
    EXPECT_TRUE(exit->exited);
    EXPECT_EQ(exit->code, c.code);
    const std::string err = child.Stderr();
    // Exit-2 output begins with the parser's line, followed by the usage text, so only the first
    // line is compared.
    if (c.code == 2) {
      EXPECT_EQ(err.substr(0, err.find('\n')), c.first_line);
    } else {
      EXPECT_EQ(StoppedError(err), c.first_line);
    }
    EXPECT_EQ(ReadFile(out / "taken.db"), "mine");
    EXPECT_EQ(ReadFile(out / "taken.db.tmp"), "mine");
    EXPECT_FALSE(fs::exists(out / "new.db"));
    // The relative "snapshot.db" would resolve against the child's working directory, layout.root,
    // so that is where it must not appear.
    EXPECT_FALSE(fs::exists(root.path() / "snapshot.db"));
    EXPECT_EQ(fs::exists(layout.Database()), c.store);
  }
}

TEST(RelayStore, FileBoundToAnotherIdIsRefused) {
  TempDir root;
  RelayLayout layout(root.path());
  layout.Write(RelayConfig(FreePort(), "https://platform.test"));
  // A first run makes the store; then it is bound to something else.
  MakeStore(layout);
  // A backup run opens the empty store without starting a server. The UPDATE below relies on the
  // instance_binding row it leaves behind.
  Child first(kRelayBinary,
              {"-config", "conf/relay.json", "-backup", (root.path() / "snap.db").string()},
              RelayEnv(layout), layout.root);
  std::optional<Exit> exit = first.Wait(kExitTimeout);
  ASSERT_TRUE(exit.has_value() && exit->exited && exit->code == 0) << first.Stderr();
  // The store is rebound by hand. The next start must refuse it and leave the row exactly as it
  // was found.
  ASSERT_TRUE(SqliteExec(layout.Database(), "UPDATE instance_binding SET game_id='another-game'"));

  Child child(kRelayBinary, {"-config", "conf/relay.json"}, RelayEnv(layout), layout.root);
  exit = child.Wait(kExitTimeout);
  ASSERT_TRUE(exit.has_value());
  EXPECT_TRUE(exit->exited);
  EXPECT_EQ(exit->code, 1);
  EXPECT_EQ(StoppedError(child.Stderr()), "\"database belongs to another game\"");
  EXPECT_EQ(SqliteValue(layout.Database(), "SELECT game_id FROM instance_binding"), "another-game");
}

// The port is held by the test's own listening socket; the start line would
// claim a relay that never listened.
TEST(RelayShutdown, ListenAddressInUseLogsNoStartLineAndExitsOne) {
  namespace asio = boost::asio;
  asio::io_context ioc;
  // Binding to port 0 lets the kernel choose a free loopback port. The open acceptor holds that
  // port for the whole test, so the relay's bind must fail.
  asio::ip::tcp::acceptor taken(ioc, {asio::ip::address_v4::loopback(), 0});
  const uint16_t port = taken.local_endpoint().port();
  TempDir root;
  RelayLayout layout(root.path());
  layout.Write(RelayConfig(port, "https://platform.test"));
  Child child(kRelayBinary, {"-config", "conf/relay.json"}, RelayEnv(layout), layout.root);
  std::optional<Exit> exit = child.Wait(kExitTimeout);
  ASSERT_TRUE(exit.has_value());
  EXPECT_TRUE(exit->exited);
  EXPECT_EQ(exit->code, 1);
  // The quoted error includes the system's bind failure text for an address already in use.
  EXPECT_EQ(StoppedError(child.Stderr()),
            "\"listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: Address already in use\"");
  // The store was opened, and closed on the way out.
  EXPECT_TRUE(fs::exists(layout.Database()));
  EXPECT_FALSE(fs::exists(layout.Database().string() + "-wal"));
}

TEST(RelayShutdown, SignalOnIdleRelayExitsZero) {
  FakePlatform platform({kGameOne, kGameTwo});
  // Both signals must end in exit 0. Each run gets a fresh directory and port but shares one
  // platform.
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    TempDir root;
    RelayLayout layout(root.path());
    const uint16_t port = FreePort();
    auto child = StartRelay(layout, platform, port);
    ASSERT_TRUE(child->WaitListening(port, kStartTimeout)) << child->Stderr();
    // One answered request shows the relay was serving before it was signalled.
    EXPECT_EQ(Call(port, "GET", "/healthz").status, 200);
    child->Signal(sig);
    std::optional<Exit> exit = child->Wait(kExitTimeout);
    ASSERT_TRUE(exit.has_value());
    EXPECT_TRUE(exit->exited);
    EXPECT_EQ(exit->code, 0);
    EXPECT_EQ(child->Stdout(), "");
    std::vector<std::string> lines = Lines(child->Stderr());
    ASSERT_EQ(lines.size(), 1u) << child->Stderr();
    // The start line is the only line, so a clean stop writes nothing to stderr.
    EXPECT_TRUE(RE2::FullMatch(lines[0], RE2(RelayStartedLine(port)))) << lines[0];
    EXPECT_FALSE(fs::exists(layout.Database().string() + "-wal"));
  }
  // No event was posted, so an idle relay must never have sent the platform a report.
  EXPECT_TRUE(platform.reports().empty());
}

// The stop aborts the report in flight: the program ends at once, well
// before the client's 10 s, and the event stays leased.
TEST(RelayShutdown, SignalDuringAHeldDeliveryExitsZeroAndLeavesTheEventSending) {
  FakePlatform platform({kGameOne, kGameTwo});
  // Hold keeps the platform from answering this event's report, so the delivery is still in flight
  // when SIGTERM arrives.
  platform.ScriptEvent("held-1", FakePlatform::Hold(FakePlatform::ValidReceipt()));
  TempDir root;
  RelayLayout layout(root.path());
  const uint16_t port = FreePort();
  auto child = StartRelay(layout, platform, port);
  ASSERT_TRUE(child->WaitListening(port, kStartTimeout)) << child->Stderr();
  ASSERT_EQ(PostEvent(port, "one", kTokenOne, EventJSON("held-1", "one")).status, 202);
  // Waiting for the report to arrive ensures the relay has leased the event and is in the middle
  // of its request before the signal.
  ASSERT_TRUE(platform.WaitForReports(1, 10s));

  const auto signalled = std::chrono::steady_clock::now();
  child->Signal(SIGTERM);
  std::optional<Exit> exit = child->Wait(kExitTimeout);
  ASSERT_TRUE(exit.has_value());
  EXPECT_TRUE(exit->exited);
  EXPECT_EQ(exit->code, 0);
  // 8 s is below the client's 10 s, so an exit within it cannot come from the report timing out.
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 8s);
  std::vector<std::string> lines = Lines(child->Stderr());
  EXPECT_EQ(lines.size(), 1u) << child->Stderr();
  const std::string where = " FROM events WHERE event_id='held-1'";
  // The event stays "sending" with its one attempt counted: stopping records no outcome for the
  // aborted report.
  EXPECT_EQ(SqliteValue(layout.Database(), "SELECT state" + where), "sending");
  EXPECT_EQ(SqliteValue(layout.Database(), "SELECT attempts" + where), "1");
  EXPECT_EQ(platform.ReportsFor("held-1").size(), 1u);
  platform.Release();
}

// ---------------------------------------------------------------------------
// One running relay with the fake platform, shared by the tests below.

class RunningRelay : public ::testing::Test {
 protected:
  // Runs once for all RunningRelay tests: one relay, one platform served under /base, and one
  // directory. The objects live behind static pointers so they outlive each test, and
  // TearDownTestSuite frees them.
  static void SetUpTestSuite() {
    root_ = new TempDir();
    platform_ = new FakePlatform({kGameOne, kGameTwo}, "/base");
    layout_ = new RelayLayout(root_->path());
    port_ = FreePort();
    // The trailing slash is removed once before the report path.
    child_ = StartRelay(*layout_, *platform_, port_, "/").release();
    // A failed start is recorded rather than asserted, so every test fails through SetUp and shows
    // the relay's stderr.
    ready_ = child_->WaitListening(port_, kStartTimeout);
  }

  // Nothing but the start line, however many requests and deliveries.
  static void TearDownTestSuite() {
    // Releasing first means no report is left held by the platform while the relay stops.
    platform_->Release();
    child_->Signal(SIGTERM);
    std::optional<Exit> exit = child_->Wait(kExitTimeout);
    EXPECT_TRUE(exit.has_value() && exit->exited && exit->code == 0);
    EXPECT_EQ(child_->Stdout(), "");
    std::vector<std::string> lines = Lines(child_->Stderr());
    EXPECT_EQ(lines.size(), 1u) << child_->Stderr();
    if (!lines.empty()) {
      EXPECT_TRUE(RE2::FullMatch(lines[0], RE2(RelayStartedLine(port_))));
    }
    // The child is deleted first, before the platform it talks to and the directory holding its
    // files.
    delete child_;
    delete platform_;
    delete layout_;
    delete root_;
  }

  void SetUp() override { ASSERT_TRUE(ready_) << child_->Stderr(); }

  // The relay's record of an event once its first attempt has been recorded.
  static json::object AfterFirstAttempt(const std::string& game, const std::string& token,
                                        const std::string& id) {
    json::object record;
    // Polls for up to 15 s. A record counts once it has left "sending" with at least one attempt,
    // so a retryable outcome left "pending" also qualifies. If time runs out, the last record
    // read, or an empty object, is returned and the caller's checks fail.
    Eventually(
        [&] {
          Reply r = GetRecord(port_, game, token, id);
          if (r.status != 200) return false;
          record = json::parse(r.body).as_object();
          return Str(record["state"]) != "sending" && Int(record["attempts"]) >= 1;
        },
        15s);
    return record;
  }

  static inline TempDir* root_ = nullptr;
  static inline FakePlatform* platform_ = nullptr;
  static inline RelayLayout* layout_ = nullptr;
  static inline Child* child_ = nullptr;
  static inline uint16_t port_ = 0;
  static inline bool ready_ = false;
};

TEST_F(RunningRelay, HealthAndReadinessNeedNoToken) {
  for (const auto& [path, body] : std::vector<std::pair<std::string, std::string>>{
           {"/healthz", "{\"status\":\"alive\"}\n"}, {"/readyz", "{\"status\":\"ready\"}\n"}}) {
    SCOPED_TRACE(path);
    Reply r = Call(port_, "GET", path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, body);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.Header("Cache-Control"), "no-store");
  }
}

// Every refusal of the game routes, and the plain answers of the router.
TEST_F(RunningRelay, GameRouteRefusals) {
  const std::string unauthorized = "{\"code\":\"UNAUTHORIZED\"}\n";
  const std::string bearer = std::string("Authorization: Bearer ") + kTokenOne;
  const std::string event = EventJSON("refused-1", "one");
  struct Case {
    std::string name;
    std::string method;
    std::string target;
    std::vector<std::string> headers;
    std::string body;
    int status;
    std::string want_body;
  };
  // The Authorization form is checked strictly: lower-case "bearer" and "Bearer" without a space
  // are refused like a missing token. Another game's token and a game outside the configuration
  // get the same 401 body. Requests for the event routes that pass the token check are refused by
  // content instead: another game's event, an undeclared key, trailing values, or an id the log
  // refuses.
  const std::vector<Case> cases = {
      {"no token", "POST", R("one", "/events"), {}, event, 401, unauthorized},
      {"another game's token",
       "POST",
       R("one", "/events"),
       {std::string("Authorization: Bearer ") + kTokenTwo},
       event,
       401,
       unauthorized},
      {"scheme in lower case",
       "GET",
       R("one", "/gift-codes?after=0"),
       {std::string("Authorization: bearer ") + kTokenOne},
       "",
       401,
       unauthorized},
      {"no space after the scheme",
       "GET",
       R("one", "/gift-codes?after=0"),
       {std::string("Authorization: Bearer") + kTokenOne},
       "",
       401,
       unauthorized},
      {"game the relay does not serve",
       "GET",
       R("three", "/gift-codes?after=0"),
       {bearer},
       "",
       401,
       unauthorized},
      {"event of another game",
       "POST",
       R("one", "/events"),
       {bearer},
       EventJSON("refused-2", "two"),
       400,
       "{\"code\":\"GAME_MISMATCH\"}\n"},
      {"undeclared key",
       "POST",
       R("one", "/events"),
       {bearer},
       R"({"eventId":"refused-3","gameId":"one","extra":1})",
       400,
       "{\"code\":\"INVALID_REQUEST\"}\n"},
      {"two values",
       "POST",
       R("one", "/events"),
       {bearer},
       event + " {}",
       400,
       "{\"code\":\"INVALID_REQUEST\"}\n"},
      {"event the log refuses",
       "POST",
       R("one", "/events"),
       {bearer},
       R"({"eventId":"bad id!","gameId":"one","playerId":"p","cdkey":"C",)"
       R"("occurredAt":"2026-01-02T03:04:05Z"})",
       400,
       "{\"code\":\"EVENT_REJECTED\"}\n"},
      {"unknown event", "GET", R("one", "/events/never-posted"), {bearer}, "", 404, "null\n"},
      {"retry of an unknown event",
       "POST",
       R("one", "/events/never-posted/retry"),
       {bearer},
       "",
       409,
       "null\n"},
      {"list without after", "GET", R("one", "/gift-codes"), {bearer}, "", 400, "null\n"},
      {"list after -1", "GET", R("one", "/gift-codes?after=-1"), {bearer}, "", 400, "null\n"},
      {"list after abc", "GET", R("one", "/gift-codes?after=abc"), {bearer}, "", 400, "null\n"},
      {"export after an id of 129 bytes",
       "GET",
       R("one", "/export?afterId=" + std::string(129, 'a')),
       {bearer},
       "",
       503,
       "null\n"},
      {"import with an undeclared key",
       "POST",
       R("one", "/import"),
       {bearer},
       R"({"version":1,"events":[],"extra":true})",
       400,
       "{\"code\":\"INVALID_REQUEST\"}\n"},
      {"import with a wrong digest",
       "POST",
       R("one", "/import"),
       {bearer},
       R"({"version":1,"events":[],"sha256":")" + std::string(64, '0') + R"(","hasMore":false})",
       409,
       "{\"code\":\"IMPORT_REJECTED\"}\n"},
      {"no route", "GET", "/v1/relay/nope", {}, "", 404, "404 page not found\n"},
      {"wrong method", "DELETE", R("one", "/events"), {bearer}, "", 405, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Call(port_, c.method, c.target, c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.want_body.empty()) {
      EXPECT_EQ(r.body, c.want_body);
    }
    // 404 and 405 come from the router with plain text or no body, so only the relay's own answers
    // must be JSON and no-store.
    if (c.status != 404 && c.status != 405) {
      EXPECT_EQ(r.Header("Content-Type"), "application/json");
      EXPECT_EQ(r.Header("Cache-Control"), "no-store");
    }
    // None of these refusals carries Retry-After.
    EXPECT_EQ(r.Header("Retry-After"), "");
  }
  // The 405 answer names POST, the only method the events route accepts.
  EXPECT_EQ(Call(port_, "DELETE", R("one", "/events"), {bearer}).Header("Allow"), "POST");
  // Both refused events were turned away before storage, so the platform never received a report
  // for either.
  EXPECT_TRUE(platform_->ReportsFor("refused-1").empty());
  EXPECT_TRUE(platform_->ReportsFor("refused-2").empty());
}

// Uploads that stall on the platform's command route, which reads its body
// before any check and so takes no credential, wait on the relay's I/O
// threads: more of them than the server has workers leave a token route
// answering at once.
TEST_F(RunningRelay, StalledCommandUploadsLeaveTokenRoutesAnswering) {
  namespace asio = boost::asio;
  constexpr int kStalled = 600;  // past the server's 512 workers
  const std::string bearer = std::string("Authorization: Bearer ") + kTokenOne;
  // Each probe needs a 200 from a token route within 1 s while the stalled uploads stay open.
  auto probe = [&](int held) {
    SCOPED_TRACE(held);
    const auto start = std::chrono::steady_clock::now();
    Reply r = Call(port_, "GET", R("one", "/gift-codes?after=0"), {bearer});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_EQ(r.status, 200);
  };
  // Content-Length is 100, but after the head only the 10 bytes {"action": are sent. The server
  // waits for the other 90, and no Authorization header is needed for that.
  const std::string head = "POST " + R("one", "/gift-codes") +
                           " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                           "Content-Length: 100\r\n\r\n{\"action\":";
  asio::io_context io;
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> held;
  // A probe runs after every 100 uploads (100, 200 … 600), so responsiveness is checked as the
  // stalls accumulate. A connect or write error stops the test and names the upload's index.
  for (int i = 1; i <= kStalled; ++i) {
    auto conn = std::make_unique<asio::ip::tcp::socket>(io);
    boost::system::error_code ec;
    conn->connect({asio::ip::make_address("127.0.0.1"), port_}, ec);
    if (!ec) asio::write(*conn, asio::buffer(head), ec);
    ASSERT_FALSE(ec) << "upload " << i << ": " << ec.message();
    // The sockets stay in held until the test ends, which keeps every upload stalled; they close
    // when held is destroyed.
    held.push_back(std::move(conn));
    if (i % 100 == 0) probe(i);
  }
  // Held a while longer: the stalled uploads' handlers would have taken
  // every worker by now.
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(200ms);
    probe(kStalled);
  }
}

TEST_F(RunningRelay, EventIntakeIsIdempotentAndAnswersTheCurrentRecord) {
  // Status(400) makes the first delivery end as "failed", a final state, so the record stops
  // changing.
  platform_->ScriptEvent("intake-1", FakePlatform::Status(400));
  const std::string event = EventJSON("intake-1", "one");
  Reply first = PostEvent(port_, "one", kTokenOne, event);
  ASSERT_EQ(first.status, 202) << first.body;
  json::object record = json::parse(first.body).as_object();
  // The stored event is echoed in the record byte for byte as EventJSON wrote it.
  EXPECT_EQ(json::serialize(record["event"]), event);
  // A delivery task may lease it between the commit and the read-back.
  EXPECT_TRUE(Str(record["state"]) == "pending" || Str(record["state"]) == "sending") << first.body;

  json::object done = AfterFirstAttempt("one", kTokenOne, "intake-1");
  EXPECT_EQ(Str(done["state"]), "failed");
  Reply again = PostEvent(port_, "one", kTokenOne, event);
  EXPECT_EQ(again.status, 202);
  // Reposting the same event is accepted again with 202. The answer is the current record, with
  // its outcome, and no new record is created.
  EXPECT_EQ(again.body,
            "{\"event\":" + event +
                ",\"state\":\"failed\",\"attempts\":1,\"lastError\":\"UPSTREAM_HTTP_400\"}\n");
  EXPECT_EQ(GetRecord(port_, "one", kTokenOne, "intake-1").body, again.body);

  // The same eventId with a different cdkey is a conflict: 409 with EVENT_REJECTED.
  Reply other = PostEvent(port_, "one", kTokenOne, EventJSON("intake-1", "one", "OTHER-CODE"));
  EXPECT_EQ(other.status, 409);
  EXPECT_EQ(other.body, "{\"code\":\"EVENT_REJECTED\"}\n");

  // The game's retry sends it around once more, from zero attempts.
  platform_->ScriptEvent("intake-1", FakePlatform::ValidReceipt());
  // The script is changed to a valid receipt before the retry, so the next attempt delivers.
  Reply retry = Call(port_, "POST", R("one", "/events/intake-1/retry"),
                     {std::string("Authorization: Bearer ") + kTokenOne});
  EXPECT_EQ(retry.status, 200);
  EXPECT_EQ(retry.body, "{\"retrying\":true}\n");
  json::object delivered = AfterFirstAttempt("one", kTokenOne, "intake-1");
  EXPECT_EQ(Str(delivered["state"]), "delivered");
  EXPECT_EQ(Int(delivered["attempts"]), 1);
  // Two reports in total: the failed attempt and the retried one.
  EXPECT_EQ(platform_->ReportsFor("intake-1").size(), 2u);
  // Only the failed can be retried.
  EXPECT_EQ(Call(port_, "POST", R("one", "/events/intake-1/retry"),
                 {std::string("Authorization: Bearer ") + kTokenOne})
                .status,
            409);
}

// What the first attempt makes of each platform answer.
TEST_F(RunningRelay, FirstAttemptOutcomes) {
  struct Case {
    std::string id;
    FakePlatform::Script script;
    std::string state;
    std::string last_error;  // empty: none
    std::string result;      // empty: none
  };
  const std::string valid = FakePlatform::ValidReceiptBody();
  // The padded body is exactly 65536 bytes and, padded with spaces, still the valid receipt. The
  // oversized cases use 65537 bytes, one past this size, and 70000 bytes.
  std::string at_cap = valid;
  at_cap.resize(65536, ' ');
  // A valid receipt is delivered, and so is one with a null extra member. A 200 whose JSON is not
  // a receipt of integer counts stays pending with INVALID_RECEIPT. A non-JSON 200, 201, 302 and
  // 400 fail for good as UPSTREAM_HTTP_<status>. 429 and 5xx stay pending. Oversized or cut bodies
  // stay pending with UPSTREAM_RESPONSE, and no answer or a cut header with UPSTREAM_NETWORK.
  const std::vector<Case> cases = {
      {"first-valid", FakePlatform::ValidReceipt(), "delivered", "", valid},
      {"first-invalid-count",
       FakePlatform::Receipt(
           R"({"total":1,"redemptions":0,"matched":0,"skipped":0,"invalid":1,"extra":null})"),
       "delivered", "",
       R"({"total":1,"redemptions":0,"matched":0,"skipped":0,"invalid":1,"extra":null})"},
      {"first-receipt-at-cap", FakePlatform::Receipt(at_cap), "delivered", "", at_cap},
      {"first-total-fraction",
       FakePlatform::Receipt(
           R"({"total":1.0,"redemptions":1,"matched":1,"skipped":0,"invalid":0})"),
       "pending", "INVALID_RECEIPT", ""},
      {"first-text-member",
       FakePlatform::Receipt(
           R"({"total":1,"redemptions":1,"matched":1,"skipped":0,"invalid":0,"note":"ok"})"),
       "pending", "INVALID_RECEIPT", ""},
      {"first-no-invalid",
       FakePlatform::Receipt(R"({"total":1,"redemptions":1,"matched":1,"skipped":0})"), "pending",
       "INVALID_RECEIPT", ""},
      {"first-list", FakePlatform::Receipt("[]"), "pending", "INVALID_RECEIPT", ""},
      // A repeated key counts by its last value, and every value must be a count.
      {"first-repeated-key",
       FakePlatform::Receipt(
           R"({"total":2,"redemptions":1,"matched":1,"skipped":0,"invalid":0,"total":1})"),
       "delivered", "",
       R"({"total":2,"redemptions":1,"matched":1,"skipped":0,"invalid":0,"total":1})"},
      {"first-repeated-text",
       FakePlatform::Receipt(
           R"({"total":"one","redemptions":1,"matched":1,"skipped":0,"invalid":0,"total":1})"),
       "pending", "INVALID_RECEIPT", ""},
      {"first-not-json", FakePlatform::NotJson(), "failed", "UPSTREAM_HTTP_200", ""},
      {"first-201", FakePlatform::Status(201), "failed", "UPSTREAM_HTTP_201", ""},
      {"first-302", platform_->Redirect(), "failed", "UPSTREAM_HTTP_302", ""},
      {"first-400", FakePlatform::Status(400), "failed", "UPSTREAM_HTTP_400", ""},
      {"first-429", FakePlatform::Status(429), "pending", "UPSTREAM_HTTP_429", ""},
      {"first-500", FakePlatform::Status(500), "pending", "UPSTREAM_HTTP_500", ""},
      {"first-503", FakePlatform::Status(503), "pending", "UPSTREAM_HTTP_503", ""},
      {"first-oversized", FakePlatform::Oversized(200, 65537), "pending", "UPSTREAM_RESPONSE", ""},
      {"first-oversized-400", FakePlatform::Oversized(400, 70000), "pending", "UPSTREAM_RESPONSE",
       ""},
      {"first-cut-body", FakePlatform::CloseMidBody(), "pending", "UPSTREAM_RESPONSE", ""},
      // A header the peer never finished is no answer at all.
      {"first-cut-header", FakePlatform::CloseMidHeader(200), "pending", "UPSTREAM_NETWORK", ""},
      {"first-no-answer", FakePlatform::CloseWithoutAnswer(), "pending", "UPSTREAM_NETWORK", ""},
  };
  // All events are posted before any is checked, so their deliveries run side by side instead of
  // one after another.
  for (const Case& c : cases) {
    platform_->ScriptEvent(c.id, c.script);
    ASSERT_EQ(PostEvent(port_, "one", kTokenOne, EventJSON(c.id, "one")).status, 202) << c.id;
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    json::object record = AfterFirstAttempt("one", kTokenOne, c.id);
    EXPECT_EQ(Str(record["state"]), c.state);
    // A slow run may already have retried a pending one (it answers alike
    // each time); a final outcome is never tried again.
    if (c.state == "pending") {
      EXPECT_GE(Int(record["attempts"]), 1);
    } else {
      EXPECT_EQ(Int(record["attempts"]), 1);
    }
    EXPECT_EQ(Str(record["lastError"]), c.last_error);
    if (c.result.empty()) {
      // Outcomes other than "delivered" store no result member at all.
      EXPECT_FALSE(record.contains("result"));
    } else {
      // Stored byte for byte; the record's answer is compact JSON.
      EXPECT_EQ(SqliteValue(layout_->Database(),
                            "SELECT result FROM events WHERE event_id='" + c.id + "'"),
                c.result);
      EXPECT_EQ(record["result"], json::parse(c.result));
    }
    std::vector<fakes::PlatformReport> reports = platform_->ReportsFor(c.id);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports[0].fault, "");
  }
  EXPECT_EQ(platform_->WatchedHits(), 0u);
}

// The exact report: body, headers, and a signature the platform's own code
// accepts.
TEST_F(RunningRelay, ReportCarriesTheEventSigned) {
  // full carries the optional data and fieldLabels and a non-UTC redeemedAt with fractional
  // seconds; bare has none of these.
  const std::string full =
      R"({"eventId":"shape-1","gameId":"two","playerId":"p-1","cdkey":"GOLD",)"
      R"("occurredAt":"2026-01-02T03:04:05Z","redeemedAt":"2026-01-02T11:04:05.500+08:00",)"
      R"("data":{"level":1.50,"name":"<a&b>","on":true},)"
      R"("fieldLabels":{"level":"Level","name":"Name","on":"On"}})";
  const std::string bare = EventJSON("shape-2", "two");
  ASSERT_EQ(PostEvent(port_, "two", kTokenTwo, full).status, 202);
  ASSERT_EQ(PostEvent(port_, "two", kTokenTwo, bare).status, 202);
  ASSERT_TRUE(Eventually(
      [] {
        return !platform_->ReportsFor("shape-1").empty() &&
               !platform_->ReportsFor("shape-2").empty();
      },
      15s));
  const struct {
    std::string id;
    std::string body;
  } cases[] = {
      {"shape-1",
       R"({"fieldLabels":{"level":"Level","name":"Name","on":"On"},"players":[{"cdkey":"GOLD",)"
       R"("data":{"level":1.5,"name":"\u003ca\u0026b\u003e","on":true},"playerId":"p-1",)"
       R"("redeemedAt":"2026-01-02T11:04:05.5+08:00"}]})"},
      {"shape-2", R"({"fieldLabels":{},"players":[{"cdkey":"GOLD","playerId":"p-1",)"
                  R"("redeemedAt":"2026-01-02T03:04:05Z"}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const fakes::PlatformReport report = platform_->ReportsFor(c.id).front();
    EXPECT_EQ(report.fault, "");
    EXPECT_EQ(report.request.method, "POST");
    // /base is the platform's base path; the relay appends /api/bounty/game/report once, with no
    // doubled slash.
    EXPECT_EQ(report.request.target, "/base/api/bounty/game/report");
    EXPECT_EQ(report.request.body, c.body);
    // Game two is identified by its machine id and type headers, and no bearer token is sent to
    // the platform.
    EXPECT_EQ(report.request.Header("X-Game-Id"), kGameTwo.machine_id);
    EXPECT_EQ(report.request.Header("X-Game-Type"), kGameTwo.type);
    EXPECT_EQ(report.request.Header("Content-Type"), "application/json");
    EXPECT_FALSE(report.request.HasHeader("Authorization"));
  }
}

// Commands the platform signs, and what the game services then fetch.
TEST_F(RunningRelay, CommandIntakeAndList) {
  const std::string accepted = "{\"accepted\":true}\n";
  const std::string invalid = "{\"code\":\"INVALID_SIGNATURE\"}\n";
  struct Case {
    std::string name;
    std::string game;  // the path's game
    std::string body;
    std::function<void(std::vector<std::pair<std::string, std::string>>&)> edit;
    int status;
    std::string want_body;
  };
  auto keep = [](auto&) {};
  // Builds an edit that overwrites one header's value while keeping the signature computed for the
  // original headers and body, so verification must fail.
  auto set = [](std::string name, std::string value) {
    return [name, value](std::vector<std::pair<std::string, std::string>>& headers) {
      for (auto& [n, v] : headers) {
        if (n == name) v = value;
      }
    };
  };
  // now - 400 gives a timestamp 400 s old, which the relay refuses as stale.
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const std::string stale = std::to_string(now - 400);
  // The cases run in order against one relay, and the list checked afterwards depends on that
  // order. CMD-C is disabled before it is registered, so its register is never stored. CMD-A
  // yields two rows: its first register, then its disable; its repeated registers add nothing.
  // Every CMD-D case is refused, and the 8193-byte body is refused even though it is signed.
  const std::vector<Case> cases = {
      {"register", "one", Command("register_cdkey", "CMD-A", "71"), keep, 200, accepted},
      {"extra keys and a promoter", "one",
       R"({"action":"register_cdkey","cdkey":"CMD-B","game_id":"71","promoter_id":7,)"
       R"("timestamp":1,"game_name":"g","more":[1]})",
       keep, 200, accepted},
      {"disable before register", "one", Command("disable_cdkey", "CMD-C", "71"), keep, 200,
       accepted},
      {"register after its disable", "one", Command("register_cdkey", "CMD-C", "71"), keep, 200,
       accepted},
      {"register twice", "one", Command("register_cdkey", "CMD-A", "71"), keep, 200, accepted},
      {"disable after register", "one", Command("disable_cdkey", "CMD-A", "71"), keep, 200,
       accepted},
      {"register after register and disable", "one", Command("register_cdkey", "CMD-A", "71"), keep,
       200, accepted},
      {"cdkey of 128 bytes", "one", Command("register_cdkey", std::string(128, 'K'), "71"), keep,
       200, accepted},
      {"cdkey of 129 bytes", "one", Command("register_cdkey", std::string(129, 'K'), "71"), keep,
       400, "null\n"},
      {"application id as a number", "one",
       R"({"action":"register_cdkey","cdkey":"CMD-D","game_id":71})", keep, 400, "null\n"},
      {"another application id", "one", Command("register_cdkey", "CMD-D", "72"), keep, 400,
       "null\n"},
      {"promoter as text", "one",
       R"({"action":"register_cdkey","cdkey":"CMD-D","game_id":"71","promoter_id":"7"})", keep, 400,
       "null\n"},
      {"unknown action", "one", Command("delete_cdkey", "CMD-D", "71"), keep, 400, "null\n"},
      {"not JSON", "one", "register CMD-D", keep, 400, "null\n"},
      {"unsigned", "one", Command("register_cdkey", "CMD-D", "71"), [](auto& h) { h.clear(); }, 401,
       invalid},
      {"body changed after signing", "one", Command("register_cdkey", "CMD-D", "71"),
       set("X-Game-Signature", std::string(64, '0')), 401, invalid},
      {"type header differs", "one", Command("register_cdkey", "CMD-D", "71"),
       set("X-Game-Type", "SELF_GAME"), 401, invalid},
      {"400 s old", "one", Command("register_cdkey", "CMD-D", "71"),
       [&](auto& h) {
         // The signature is correct but made with the stale timestamp, so only the age is wrong.
         h = FakePlatform::CommandHeaders(kGameOne, Command("register_cdkey", "CMD-D", "71"),
                                          stale);
       },
       401, invalid},
      // The signature covers the timestamp's text as sent.
      {"timestamp with a plus sign, signed so", "one", Command("register_cdkey", "CMD-F", "71"),
       [&](auto& h) {
         h = FakePlatform::CommandHeaders(kGameOne, Command("register_cdkey", "CMD-F", "71"),
                                          "+" + std::to_string(now));
       },
       200, accepted},
      {"signed for the other game", "one", Command("register_cdkey", "CMD-D", "71"),
       [](auto& h) {
         // A valid signature and headers for game two, sent on game one's path.
         h = FakePlatform::CommandHeaders(kGameTwo, Command("register_cdkey", "CMD-D", "71"));
       },
       401, invalid},
      {"game the relay does not serve", "three", Command("register_cdkey", "CMD-D", "71"), keep,
       401, invalid},
      {"body of 8192 bytes", "one", Padded(Command("register_cdkey", "CMD-E", "71"), 8192), keep,
       200, accepted},
      {"body of 8193 bytes", "one", Padded(Command("register_cdkey", "CMD-D", "71"), 8193), keep,
       401, invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from headers that correctly sign its body for game one; the edit then
    // alters or replaces them.
    auto headers = FakePlatform::CommandHeaders(kGameOne, c.body);
    c.edit(headers);
    Reply r = Call(port_, "POST", R(c.game, "/gift-codes"), HeaderLines(headers), c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.body, c.want_body);
  }

  // Ids grow in arrival order; a register after a disable of its code is
  // never stored, so every game service ends with the code disabled.
  Reply list = Call(port_, "GET", R("one", "/gift-codes?after=0"),
                    {std::string("Authorization: Bearer ") + kTokenOne});
  ASSERT_EQ(list.status, 200);
  std::vector<std::pair<std::string, bool>> rows;
  // Ids must rise strictly, and last ends as the highest id, which the after query below uses.
  int64_t last = 0;
  const json::value listed = json::parse(list.body);
  for (const json::value& v : listed.as_array()) {
    const json::object& o = v.as_object();
    EXPECT_GT(Int(o.at("id")), last);
    last = Int(o.at("id"));
    rows.emplace_back(Str(o.at("cdkey")), o.at("enabled").as_bool());
  }
  const std::vector<std::pair<std::string, bool>> want = {{"CMD-A", true},
                                                          {"CMD-B", true},
                                                          {"CMD-C", false},
                                                          {"CMD-A", false},
                                                          {std::string(128, 'K'), true},
                                                          {"CMD-F", true},
                                                          {"CMD-E", true}};
  EXPECT_EQ(rows, want);
  // after=last must return an empty list, because last is the highest id listed.
  Reply after = Call(port_, "GET", R("one", "/gift-codes?after=" + std::to_string(last)),
                     {std::string("Authorization: Bearer ") + kTokenOne});
  EXPECT_EQ(after.body, "[]\n");
  // Commands for game one never appear in game two's list.
  Reply two = Call(port_, "GET", R("two", "/gift-codes?after=0"),
                   {std::string("Authorization: Bearer ") + kTokenTwo});
  EXPECT_EQ(two.body, "[]\n");
}

TEST_F(RunningRelay, ExportAndImport) {
  const std::string bearer = std::string("Authorization: Bearer ") + kTokenTwo;
  // No undelivered event of game two is older than this test's.
  Reply empty = Call(port_, "GET", R("two", "/export?afterId=zzz"), {bearer});
  EXPECT_EQ(empty.status, 200);
  // An empty page still carries version, sha256 and hasMore false. The digest is a fixed value
  // because the events list is empty.
  EXPECT_EQ(empty.body,
            "{\"version\":1,\"events\":[],\"sha256\":"
            "\"4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945\","
            "\"hasMore\":false}\n");

  platform_->ScriptEvent("imported-1", FakePlatform::Status(400));
  const std::string events = "[" + EventJSON("imported-1", "two") + "]";
  // The sha256 is computed over the exact text of the events array, so it must come from the same
  // string that is embedded in the bundle.
  const std::string bundle = R"({"version":1,"events":)" + events + R"(,"sha256":")" +
                             Sha256Hex(events) + R"(","hasMore":false})";
  Reply imported = Call(port_, "POST", R("two", "/import"), {bearer}, bundle);
  EXPECT_EQ(imported.status, 200) << imported.body;
  EXPECT_EQ(imported.body, "{\"imported\":true}\n");
  // Imported events are delivered like posted ones.
  EXPECT_EQ(Str(AfterFirstAttempt("two", kTokenTwo, "imported-1")["lastError"]),
            "UPSTREAM_HTTP_400");
  // A failed event is still undelivered, so it is exported.
  Reply page = Call(port_, "GET", R("two", "/export?afterId=imported-0"), {bearer});
  ASSERT_EQ(page.status, 200);
  json::object o = json::parse(page.body).as_object();
  ASSERT_FALSE(o["events"].as_array().empty()) << page.body;
  // The exported event is byte-identical to the one that was imported.
  EXPECT_EQ(json::serialize(o["events"].as_array()[0]), EventJSON("imported-1", "two"));
  EXPECT_FALSE(o["hasMore"].as_bool());
}

}  // namespace
}  // namespace tavrin::blackbox
