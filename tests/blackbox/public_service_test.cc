// Black-box tests of the built tavrin-public-service: each starts the binary
// as a child process in a temporary working directory, with its central
// file and game files in a folder of their own, on a fresh database of the
// test cluster.

#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json.hpp>
#include <boost/url.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "internal/platform/testing/certs.h"
#include "internal/platform/testing/postgres_db.h"
#include "internal/platform/thread/thread.h"
#include "re2/re2.h"
#include "tests/blackbox/support.h"
#include "tests/fakes/fake_relay.h"

namespace tavrin::blackbox {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace asio = boost::asio;
namespace ssl = asio::ssl;
using namespace std::chrono_literals;

constexpr char kBinary[] = TAVRIN_PUBLIC_SERVICE_BINARY;
constexpr char kToken[] = "blackbox-game-token-0123456789abcdef";
constexpr char kRelayToken[] = "blackbox-relay-token-0123456789abcdef";
constexpr auto kStartTimeout = 60s;
constexpr auto kExitTimeout = 60s;
const std::string kLogPrefix = R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";

json::object Game(const std::string& id, const std::string& prefix) {
  return json::object{{"databasePath", "data/" + id + ".db"},
                      {"game",
                       {{"platforms", {{"app", json::array{"password"}}}},
                        {"id", id},
                        {"prefix", prefix},
                        {"tokenEnv", "BB_TOKEN"}}}};
}

// root/conf holds central.json and the game files; the program runs in root.
struct Layout {
  explicit Layout(const fs::path& root) : root(root), conf(root / "conf") {
    fs::create_directories(conf);
  }
  void Write(const json::object& central, const std::map<std::string, json::object>& games) const {
    for (const auto& [file, game] : games) WriteFile(conf / file, json::serialize(game));
    WriteFile(conf / "central.json", json::serialize(central));
  }
  fs::path root;
  fs::path conf;
};

json::object Central(uint16_t port, json::array games = {json::object{{"configFile", "g1.json"}}}) {
  return json::object{{"listen", "127.0.0.1:" + std::to_string(port)},
                      {"databaseUrlEnv", "BB_DATABASE_URL"},
                      {"games", std::move(games)}};
}

std::map<std::string, std::string> Env(const std::string& url) {
  return {{"BB_DATABASE_URL", url}, {"BB_TOKEN", kToken}, {"BB_RELAY_TOKEN", kRelayToken}};
}

std::unique_ptr<Child> Start(const Layout& layout, const std::map<std::string, std::string>& env) {
  return std::make_unique<Child>(kBinary, std::vector<std::string>{"-config", "conf/central.json"},
                                 env, layout.root);
}

// The value of `error=` on the one ERROR line (after an optional INFO start
// line), or a note of what was found.
std::string StoppedError(const std::string& err, bool after_start) {
  std::vector<std::string> lines = Lines(err);
  const size_t want = after_start ? 2 : 1;
  std::string captured;
  const RE2 line(kLogPrefix + "ERROR public service stopped error=(.*)$");
  if (lines.size() != want || !RE2::FullMatch(lines.back(), line, &captured)) {
    return "<not one ERROR line: " + err + ">";
  }
  if (after_start && !RE2::PartialMatch(lines[0], kLogPrefix + "INFO public service started ")) {
    return "<no start line first: " + err + ">";
  }
  return captured;
}

std::string StartedLine(uint16_t port, int games) {
  return kLogPrefix + "INFO public service started listen=127\\.0\\.0\\.1:" + std::to_string(port) +
         " games=" + std::to_string(games) + " version=0\\.7\\.6$";
}

const std::string kAuth = std::string("Authorization: Bearer ") + kToken;

// SIGTERM, then a graceful end with status 0.
void StopCleanly(Child& child) {
  child.Signal(SIGTERM);
  std::optional<Exit> exit = child.Wait(kExitTimeout);
  ASSERT_TRUE(exit.has_value());
  EXPECT_TRUE(exit->exited && exit->code == 0) << child.Stderr();
}

// ---------------------------------------------------------------------------

TEST(PublicServiceFlags, ExitCodesAndOutput) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err_part;  // empty: nothing on standard error
  };
  const Case cases[] = {
      {"version without any file", {"-version", "-config", "absent.json"}, 0, "0.7.6\n", ""},
      {"version with two dashes", {"--version"}, 0, "0.7.6\n", ""},
      {"help", {"-h"}, 0, "", "central service configuration (default \"config.central.json\")"},
      {"undefined flag", {"-nope"}, 2, "", "flag provided but not defined: -nope"},
      {"text flag without its value", {"-config"}, 2, "", "flag needs an argument: -config"},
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
    if (c.err_part.empty()) {
      EXPECT_EQ(child.Stderr(), "");
    } else {
      EXPECT_NE(child.Stderr().find(c.err_part), std::string::npos) << child.Stderr();
      if (c.code == 2) {
        EXPECT_NE(child.Stderr().find("print version"), std::string::npos);
      }
    }
    EXPECT_TRUE(fs::is_empty(cwd.path()));
  }
}

// A word that is not a flag stops the service before it reads any file.
TEST(PublicServiceFlags, StrayArgumentsAreRefusedBeforeAnyFileIsRead) {
  const std::vector<ReadCase> cases = {
      {"no flags", {}, 1, "config.central.json", "public service stopped"},
      {"named file", {"-config", "second.json"}, 1, "second.json", "public service stopped"},
      {"word before the flags",
       {"stray", "-config", "second.json"},
       2,
       "",
       "unexpected argument \"stray\"\nUsage of tavrin-public-service:\n"},
      {"word after the flags",
       {"-config", "second.json", "stray"},
       2,
       "",
       "unexpected argument \"stray\""},
  };
  ExpectConfigReads(kBinary, "config.central.json", cases, kExitTimeout);
}

// Each failure before serving ends with one ERROR line holding the fixed
// text; where that text leaves its cause out, a line of its own before it
// names the file, the key or the variable, or the database's reason.
TEST(PublicServiceStart, FailuresBeforeServingLogTheirCauseThenOneErrorLine) {
  const std::string secret_url =
      "postgresql://bb:not-shown-password@127.0.0.1:1/none?connect_timeout=2";
  const std::string pasted = "sk-pasted-into-the-file-0123456789";
  struct Case {
    std::string name;
    std::function<void(json::object&)> edit;  // null: no file written
    std::string url;
    std::string error;
    std::string before = "";  // the message of the line before the ERROR line; empty: none
    std::string reason = "";  // its reason: the whole value, or a part of it when not `exact`
    bool exact = true;
    std::function<void(json::object&)> edit_game = nullptr;
    bool drop_token = false;
  };
  const std::string refused = "configuration refused";
  const Case cases[] = {
      {"missing file", nullptr, secret_url, ""},
      {"public listen", [](json::object& c) { c["listen"] = "8.8.8.8:80"; }, secret_url,
       "\"central listen requires an explicit private or loopback IP\""},
      {"misspelled central key", [](json::object& c) { c["databaseUrlEnvv"] = "X"; }, secret_url,
       "\"invalid central configuration\"", refused,
       "\"conf/central.json: unknown field (did you mean \\\"databaseUrlEnv\\\"?)\""},
      {"pasted central key", [&](json::object& c) { c[pasted] = 1; }, secret_url,
       "\"invalid central configuration\"", refused, "\"conf/central.json: unknown field\""},
      {"URL variable unset", [](json::object&) {}, "",
       "\"central database URL environment is required\"", refused,
       "\"conf/central.json: variable BB_DATABASE_URL (databaseUrlEnv) is unset or empty\""},
      {"game file missing",
       [](json::object& c) {
         c["games"] = json::array{json::object{{"configFile", "none.json"}}};
       },
       secret_url, "\"invalid game configuration at index 0\"", refused,
       "\"conf/none.json: open configuration: conf/none.json: No such file or directory\""},
      {"game token unset", [](json::object&) {}, secret_url,
       "\"invalid game configuration at index 0\"", refused,
       "\"conf/g1.json: invalid game token: variable BB_TOKEN (game.tokenEnv) is unset or empty\"",
       true, nullptr, true},
      {"misspelled game key", [](json::object&) {}, secret_url,
       "\"invalid game configuration at index 0\"", refused,
       "\"conf/g1.json: decode configuration: field \\\"game\\\": unknown field (did you mean "
       "\\\"prefix\\\"?)\"",
       true, [](json::object& g) { g["game"].as_object()["prefx"] = "bb"; }},
      {"pasted game key", [](json::object&) {}, secret_url,
       "\"invalid game configuration at index 0\"", refused,
       "\"conf/g1.json: decode configuration: unknown field\"", true,
       [&](json::object& g) { g[pasted] = 1; }},
      {"board order", [](json::object&) {}, secret_url, "\"invalid game configuration at index 0\"",
       refused,
       "\"conf/g1.json: invalid stamina, ads or leaderboard configuration: "
       "features.leaderboards[0].order must be \\\"asc\\\" or \\\"desc\\\"\"",
       true,
       [](json::object& g) {
         g["features"] = {{"leaderboards", json::array{{{"field", "best"}, {"order", "top"}}}}};
       }},
      {"database down", [](json::object&) {}, secret_url, "\"central database unavailable\"",
       "central database connection failed", "\"postgres: connect: ", false},
      {"database URL malformed", [](json::object&) {}, "postgresql://[bad:not-shown-password",
       "\"invalid central database configuration\"", "central database configuration refused",
       "\"postgres: invalid connection URL: end of string reached when looking for matching "
       "\\\"]\\\" in IPv6 host address in URI: (not shown)\""},
      {"search_path beside options", [](json::object&) {},
       "postgresql://bb:not-shown-password@127.0.0.1:1/none?search_path=tavrin",
       "\"invalid central database configuration\"", "central database configuration refused",
       "\"postgres: invalid connection URL: invalid URI query parameter: \\\"search_path\\\"; "
       "a server setting goes inside options, as options=-c%20search_path%3D...\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    Layout layout(root.path());
    if (c.edit) {
      json::object central = Central(FreePort());
      c.edit(central);
      json::object game = Game("g1", "bb");
      if (c.edit_game) c.edit_game(game);
      layout.Write(central, {{"g1.json", game}});
    }
    std::map<std::string, std::string> env = Env(c.url);
    if (c.url.empty()) env.erase("BB_DATABASE_URL");
    if (c.drop_token) env.erase("BB_TOKEN");
    auto child = Start(layout, env);
    std::optional<Exit> exit = child->Wait(kExitTimeout);
    ASSERT_TRUE(exit.has_value());
    EXPECT_TRUE(exit->exited);
    EXPECT_EQ(exit->code, 1);
    EXPECT_EQ(child->Stdout(), "");
    const std::string err = child->Stderr();
    std::string last = err;
    if (!c.before.empty()) {
      const std::string first = err.substr(0, err.find('\n'));
      std::string reason;
      EXPECT_TRUE(
          RE2::FullMatch(first, kLogPrefix + "ERROR " + c.before + " reason=(.*)$", &reason))
          << err;
      if (c.exact) {
        EXPECT_EQ(reason, c.reason);
      } else {
        EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
      }
      last = err.substr(std::min(err.size(), first.size() + 1));
    }
    const std::string got = StoppedError(last, false);
    if (c.error.empty()) {
      EXPECT_NE(got.find("conf/central.json: No such file or directory"), std::string::npos) << got;
    } else {
      EXPECT_EQ(got, c.error) << err;
    }
    for (const std::string& secret : {std::string("not-shown-password"), std::string(kToken),
                                      std::string(kRelayToken), pasted}) {
      EXPECT_EQ(err.find(secret), std::string::npos) << secret << " in " << err;
    }
  }
}

class PublicServiceDB : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string url = testutil::PostgresClusterURL();
    if (url.empty())
      GTEST_SKIP() << "TAVRIN_TEST_POSTGRES_URL is not set: PostgreSQL tests skipped";
    auto db = testutil::TestDatabase::Create(url);
    ASSERT_TRUE(db.has_value()) << db.error().message();
    db_ = std::move(*db);
  }
  std::unique_ptr<testutil::TestDatabase> db_;
};

TEST_F(PublicServiceDB, ServesAGameThroughTheFrontAndStopsGracefully) {
  TempDir root;
  Layout layout(root.path());
  const uint16_t port = FreePort();
  layout.Write(Central(port), {{"g1.json", Game("g1", "bb")}});
  auto child = Start(layout, Env(db_->url()));
  ASSERT_TRUE(child->WaitListening(port, kStartTimeout)) << child->Stderr();

  Reply health = Call(port, "GET", "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "{\"code\":\"READY\"}\n");
  EXPECT_EQ(Call(port, "GET", "/readyz").status, 200);
  Reply unauthorized = Call(port, "GET", "/v1/games/g1/capabilities");
  EXPECT_EQ(unauthorized.status, 401);
  EXPECT_EQ(unauthorized.body, "{\"code\":\"UNAUTHORIZED\"}\n");
  Reply caps = Call(port, "GET", "/v1/games/g1/capabilities", {kAuth});
  EXPECT_EQ(caps.status, 200) << caps.body;
  EXPECT_NE(caps.body.find("\"capabilities\""), std::string::npos) << caps.body;
  Reply two_hosts = SendRaw(port, "GET /healthz HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n");
  EXPECT_EQ(two_hosts.status, 400);
  // One request used to end the process.
  ExpectAnOversizeTrailerEndsOnlyItsConnection(*child, port);

  StopCleanly(*child);
  EXPECT_EQ(child->Stdout(), "");
  std::vector<std::string> lines = Lines(child->Stderr());
  ASSERT_EQ(lines.size(), 1u) << child->Stderr();
  EXPECT_TRUE(RE2::FullMatch(lines[0], StartedLine(port, 1))) << lines[0];
}

// A request without the game's token is refused on its head, whatever body
// it declares, before the game is built and after: the front neither waits
// for that body nor asks for it.
TEST_F(PublicServiceDB, ARefusedTokenCostsNoBody) {
  TempDir root;
  Layout layout(root.path());
  const uint16_t port = FreePort();
  layout.Write(Central(port), {{"g1.json", Game("g1", "bb")}});
  auto child = Start(layout, Env(db_->url()));
  ASSERT_TRUE(child->WaitListening(port, kStartTimeout)) << child->Stderr();
  const std::pair<std::string, std::string> cases[] = {
      {"/v1/games/g1/import", ""},
      {"/v1/games/g1/events", "Authorization: Bearer wrong-token\r\n"},
      {"/v1/games/g9/import", kAuth + "\r\n"},
  };
  for (const bool built : {false, true}) {
    SCOPED_TRACE(built ? "built" : "not built");
    if (built) {
      ASSERT_EQ(Call(port, "GET", "/v1/games/g1/capabilities", {kAuth}).status, 200);
    }
    for (const auto& [target, auth] : cases) {
      SCOPED_TRACE(target);
      ExpectAnsweredOnItsHead(
          port,
          "POST " + target + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" + auth,
          401, "{\"code\":\"UNAUTHORIZED\"}\n");
    }
  }
  StopCleanly(*child);
}

// A listener that cannot listen logs only its failure: the start line means
// the service listens. The taken port is held by the test's own socket.
TEST_F(PublicServiceDB, ListenerFailuresLogNoStartLine) {
  asio::io_context io;
  asio::ip::tcp::acceptor taken(io, {asio::ip::make_address("127.0.0.1"), 0});
  struct Case {
    std::string name;
    uint16_t port;
    bool bad_certificate;
    std::string error;  // pattern of the whole quoted value
  };
  const uint16_t taken_port = taken.local_endpoint().port();
  const Case cases[] = {
      {"address in use", taken_port, false,
       "\"listen tcp 127\\.0\\.0\\.1:" + std::to_string(taken_port) +
           ": bind: Address already in use\""},
      {"certificate that is no certificate", FreePort(), true, "\".*load TLS certificate .*\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    Layout layout(root.path());
    json::object central = Central(c.port);
    if (c.bad_certificate) {
      WriteFile(layout.conf / "cert.pem", "not a certificate");
      WriteFile(layout.conf / "key.pem", "not a key");
      central["tlsCertFile"] = "cert.pem";
      central["tlsKeyFile"] = "key.pem";
    }
    layout.Write(central, {{"g1.json", Game("g1", "bb")}});
    auto child = Start(layout, Env(db_->url()));
    std::optional<Exit> exit = child->Wait(kExitTimeout);
    ASSERT_TRUE(exit.has_value());
    EXPECT_TRUE(exit->exited && exit->code == 1);
    const std::string got = StoppedError(child->Stderr(), false);
    EXPECT_TRUE(RE2::FullMatch(got, c.error)) << got;
  }
}

// SIGTERM while a request's body is still on its way: no handler has started,
// so the request is not in flight and its connection is closed at once
// without an answer; a second signal is absorbed, and the program ends with
// 0. (A request whose handler runs is waited for: see the next test.)
TEST_F(PublicServiceDB, StopClosesARequestStillSendingItsBody) {
  TempDir root;
  Layout layout(root.path());
  const uint16_t port = FreePort();
  layout.Write(Central(port), {{"g1.json", Game("g1", "bb")}});
  auto child = Start(layout, Env(db_->url()));
  ASSERT_TRUE(child->WaitListening(port, kStartTimeout)) << child->Stderr();
  ASSERT_EQ(Call(port, "GET", "/v1/games/g1/capabilities", {kAuth}).status, 200);

  // "100 Continue" tells that the server reads the body, ahead of the
  // game's handler.
  const std::string body = R"({"eventId":"e1"})";
  asio::io_context io;
  asio::ip::tcp::socket conn(io);
  conn.connect({asio::ip::make_address("127.0.0.1"), port});
  const std::string head =
      std::string("POST /v1/games/g1/events HTTP/1.1\r\nHost: x\r\n") + kAuth +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nExpect: 100-continue\r\n\r\n";
  asio::write(conn, asio::buffer(head));
  std::string answer;
  boost::system::error_code ec;
  asio::read_until(conn, asio::dynamic_buffer(answer), "\r\n\r\n", ec);
  ASSERT_TRUE(answer.starts_with("HTTP/1.1 100 ")) << answer;
  const auto signalled = std::chrono::steady_clock::now();
  child->Signal(SIGTERM);
  child->Signal(SIGTERM);
  answer.clear();
  asio::read(conn, asio::dynamic_buffer(answer), ec);
  EXPECT_TRUE(ec) << "connection still open";
  EXPECT_EQ(answer, "");
  std::optional<Exit> exit = child->Wait(kExitTimeout);
  ASSERT_TRUE(exit.has_value());
  EXPECT_TRUE(exit->exited && exit->code == 0) << child->Stderr();
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 5s);
}

// A request still running when the 15-second shutdown deadline passes is
// dropped without an answer and the exit is 1. The database URL names a
// refused address before the cluster (libpq goes on to the next one); once
// that address listens and never answers, the game's first build hangs in
// its connect, bounded only by the request's context.
TEST_F(PublicServiceDB, RequestHeldPastTheDeadlineIsDroppedAndExitsOne) {
  // The held request's own context ends 20 s after its headers, so the
  // signal must follow them within 5 s or the request answers before the
  // forced close. On a loaded machine the build may reach its connect late:
  // such a run proves nothing and is tried again.
  constexpr auto kHeldWithin = 3s;
  for (int attempt = 1;; ++attempt) {
    asio::io_context io;
    asio::ip::tcp::acceptor silent(io);
    silent.open(asio::ip::tcp::v4());
    silent.bind({asio::ip::make_address("127.0.0.1"), 0});
    auto parsed = boost::urls::parse_uri(db_->url());
    ASSERT_TRUE(parsed.has_value());
    boost::urls::url url(*parsed);
    const std::string host(url.host());
    const std::string cluster_port(url.port());
    url.params().set("host", "127.0.0.1," + host);
    url.params().set("port", std::to_string(silent.local_endpoint().port()) + "," + cluster_port);

    TempDir root;
    Layout layout(root.path());
    const uint16_t port = FreePort();
    layout.Write(Central(port), {{"g1.json", Game("g1", "bb")}});
    auto child = Start(layout, Env(std::string(url.buffer())));
    ASSERT_TRUE(child->WaitListening(port, kStartTimeout)) << child->Stderr();
    silent.listen();

    asio::ip::tcp::socket held(io);
    held.connect({asio::ip::make_address("127.0.0.1"), port});
    timeval tv{.tv_sec = 60, .tv_usec = 0};
    ::setsockopt(held.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const auto sent = std::chrono::steady_clock::now();
    asio::write(held, asio::buffer("GET /v1/games/g1/capabilities HTTP/1.1\r\nHost: x\r\n" + kAuth +
                                   "\r\n\r\n"));
    // The build's connection reaching the silent address: the request runs.
    silent.non_blocking(true);
    asio::ip::tcp::socket stuck(io);
    ASSERT_TRUE(Eventually(
        [&] {
          boost::system::error_code ec;
          silent.accept(stuck, ec);
          return !ec;
        },
        30s));
    if (std::chrono::steady_clock::now() - sent > kHeldWithin && attempt < 6) {
      child->Signal(SIGKILL);
      child->Wait(kExitTimeout);
      continue;
    }

    const ForcedStop stop = StopWithRepeatedSignals(*child, port, kExitTimeout);
    ASSERT_TRUE(stop.exit.has_value());
    EXPECT_TRUE(stop.exit->exited) << "ended by signal " << stop.exit->code;
    EXPECT_EQ(stop.exit->code, 1);
    EXPECT_GE(stop.after_signal, 14s);
    // The dropped build's store failure may be reported on its way out.
    std::string err;
    for (const std::string& line : Lines(child->Stderr())) {
      if (line.find(" WARN game storage unavailable game=g1 reason=") == std::string::npos) {
        err += line + "\n";
      }
    }
    EXPECT_EQ(StoppedError(err, true), "\"graceful shutdown deadline exceeded\"");
    std::string got;
    boost::system::error_code ec;
    asio::read(held, asio::dynamic_buffer(got), ec);
    EXPECT_TRUE(ec) << "connection still open";
    EXPECT_EQ(got, "");
    return;
  }
}

TEST_F(PublicServiceDB, AnotherProcessesConfigurationChangesTheGameForTheFirst) {
  TempDir root_a;
  TempDir root_b;
  Layout a(root_a.path());
  Layout b(root_b.path());
  const uint16_t port_a = FreePort();
  const uint16_t port_b = FreePort();
  a.Write(Central(port_a), {{"g1.json", Game("g1", "bb")}});
  json::object changed = Game("g1", "bb");
  changed["sessionHours"] = 48;
  b.Write(Central(port_b), {{"g1.json", changed}});

  auto first = Start(a, Env(db_->url()));
  ASSERT_TRUE(first->WaitListening(port_a, kStartTimeout)) << first->Stderr();
  EXPECT_EQ(Call(port_a, "GET", "/v1/games/g1/capabilities", {kAuth}).status, 200);
  auto second = Start(b, Env(db_->url()));
  ASSERT_TRUE(second->WaitListening(port_b, kStartTimeout)) << second->Stderr();

  Reply stale = Call(port_a, "GET", "/v1/games/g1/capabilities", {kAuth});
  EXPECT_EQ(stale.status, 503);
  EXPECT_EQ(stale.body, "{\"code\":\"CONFIGURATION_CHANGED\"}\n");
  EXPECT_EQ(Call(port_b, "GET", "/v1/games/g1/capabilities", {kAuth}).status, 200);

  for (Child* c : {first.get(), second.get()}) {
    StopCleanly(*c);
  }
}

TEST_F(PublicServiceDB, RelayCyclesDeliverTheGamesEvents) {
  fakes::FakeRelay relay("g1", kRelayToken);
  TempDir root;
  Layout layout(root.path());
  const uint16_t port = FreePort();
  json::object game = Game("g1", "bb");
  game["sync"] = {
      {"relayUrl", relay.URL()}, {"tokenEnv", "BB_RELAY_TOKEN"}, {"allowPrivateHttp", true}};
  layout.Write(Central(port), {{"g1.json", game}});
  auto child = Start(layout, Env(db_->url()));
  ASSERT_TRUE(child->WaitListening(port, kStartTimeout)) << child->Stderr();
  // The first admitted request builds the game; its cycles start after.
  EXPECT_EQ(Call(port, "GET", "/v1/games/g1/capabilities", {kAuth}).status, 200);
  // A cycle pulls the gift-code list whether or not events are due.
  EXPECT_TRUE(relay.WaitForRequests(1, 30s));
  StopCleanly(*child);
}

// Processes started together on an empty database all register and serve.
TEST(PublicServiceConcurrentStart, ProcessesStartingTogetherOnAFreshDatabase) {
  const std::string cluster = testutil::PostgresClusterURL();
  if (cluster.empty())
    GTEST_SKIP() << "TAVRIN_TEST_POSTGRES_URL is not set: PostgreSQL tests skipped";
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto db = testutil::TestDatabase::Create(cluster);
    ASSERT_TRUE(db.has_value()) << db.error().message();
    // One game file for all, so that their digests agree: each central
    // file differs only in its port.
    TempDir root;
    Layout layout(root.path());
    layout.Write(Central(FreePort()), {{"g1.json", Game("g1", "bb")}});
    std::vector<uint16_t> ports;
    std::vector<std::unique_ptr<Child>> children;
    for (int i = 0; i < 3; ++i) {
      ports.push_back(FreePort());
      const std::string file = "central-" + std::to_string(i) + ".json";
      WriteFile(layout.conf / file, json::serialize(Central(ports.back())));
    }
    for (int i = 0; i < 3; ++i) {
      children.push_back(std::make_unique<Child>(
          kBinary,
          std::vector<std::string>{"-config", "conf/central-" + std::to_string(i) + ".json"},
          Env((*db)->url()), layout.root));
    }
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(children[i]->WaitListening(ports[i], kStartTimeout)) << children[i]->Stderr();
      EXPECT_EQ(Call(ports[i], "GET", "/v1/games/g1/capabilities", {kAuth}).status, 200);
    }
    for (auto& c : children) {
      StopCleanly(*c);
    }
  }
}

// Wrong-token GETs on one kept-alive connection until `count` are answered
// or `until` passes; how many were answered 401.
int FloodWithWrongTokens(uint16_t port, int count, std::chrono::steady_clock::time_point until) {
  asio::io_context io;
  asio::ip::tcp::socket conn(io);
  boost::system::error_code ec;
  conn.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return 0;
  const std::string request =
      "GET /v1/games/g1/capabilities HTTP/1.1\r\nHost: x\r\n"
      "Authorization: Bearer wrong-token\r\n\r\n";
  boost::beast::flat_buffer buffer;
  int answered = 0;
  for (int i = 0; i < count && std::chrono::steady_clock::now() < until; ++i) {
    asio::write(conn, asio::buffer(request), ec);
    boost::beast::http::response<boost::beast::http::string_body> reply;
    if (!ec) boost::beast::http::read(conn, buffer, reply, ec);
    if (ec || reply.result_int() != 401) break;
    ++answered;
  }
  return answered;
}

// A POST whose body the server is reading ("100 Continue" came) while the
// client has sent only part of it.
std::unique_ptr<asio::ip::tcp::socket> HoldMidBody(asio::io_context& io, uint16_t port,
                                                   const std::string& game,
                                                   const std::string& auth) {
  auto conn = std::make_unique<asio::ip::tcp::socket>(io);
  boost::system::error_code ec;
  conn->connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return nullptr;
  const std::string head = "POST /v1/games/" + game + "/events HTTP/1.1\r\nHost: x\r\n" + auth +
                           "\r\nContent-Type: application/json\r\nContent-Length: 100\r\n"
                           "Expect: 100-continue\r\n\r\n";
  asio::write(*conn, asio::buffer(head), ec);
  std::string answer;
  if (!ec) asio::read_until(*conn, asio::dynamic_buffer(answer), "\r\n\r\n", ec);
  if (ec || !answer.starts_with("HTTP/1.1 100 ")) return nullptr;
  asio::write(*conn, asio::buffer(std::string_view(R"({"eventId":)")), ec);
  if (ec) return nullptr;
  return conn;
}

// Clients stalled mid-body, after a flood has warmed the process, leave the
// front answering at once. The faults this guards against froze every answer
// for the held requests' whole deadline, and let a game's stalled uploads
// take its request slots, refusing its other requests.
TEST_F(PublicServiceDB, ClientsStalledMidBodyAfterAFloodLeaveTheFrontAnswering) {
  // Seconds, not milliseconds: these answer in a few milliseconds, and the
  // stall took the held requests' 15-s deadline.
  constexpr auto kPrompt = 1s;
  constexpr int kGameSlots = 16;
  const int processors = static_cast<int>(thread::UsableCpus());
  TempDir root;
  Layout layout(root.path());
  const uint16_t port = FreePort();
  // A second game takes the held requests past one game's slots.
  json::object g2 = Game("g2", "bc");
  g2["game"].as_object()["tokenEnv"] = "BB_TOKEN_2";
  const std::string g2_auth = kAuth + "-2";
  std::map<std::string, std::string> env = Env(db_->url());
  env["BB_TOKEN_2"] = std::string(kToken) + "-2";
  layout.Write(Central(port, json::array{json::object{{"configFile", "g1.json"}},
                                         json::object{{"configFile", "g2.json"}}}),
               {{"g1.json", Game("g1", "bb")}, {"g2.json", g2}});
  auto child = Start(layout, env);
  ASSERT_TRUE(child->WaitListening(port, kStartTimeout)) << child->Stderr();
  ASSERT_EQ(Call(port, "GET", "/v1/games/g1/capabilities", {kAuth}).status, 200);
  ASSERT_EQ(Call(port, "GET", "/v1/games/g2/capabilities", {g2_auth}).status, 200);

  constexpr int kFlood = 100000;
  const int flooders = std::max(2, std::min(processors, 8));
  const auto flood_until = std::chrono::steady_clock::now() + 120s;
  std::atomic<int> answered{0};
  {
    std::vector<thread::Thread> threads;
    for (int i = 0; i < flooders; ++i) {
      threads.emplace_back(
          [&] { answered += FloodWithWrongTokens(port, kFlood / flooders, flood_until); });
    }
    for (auto& t : threads) t.join();
  }
  ASSERT_GT(answered.load(), kFlood / 10) << "the flood did not get through";

  auto timed = [&](const char* what, int status, const std::string& target,
                   const std::vector<std::string>& headers, const std::string& code) {
    SCOPED_TRACE(what);
    const auto start = std::chrono::steady_clock::now();
    Reply r = Call(port, "GET", target, headers);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kPrompt);
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.body, "{\"code\":\"" + code + "\"}\n");
  };

  // One held per processor, the game slots of g1 first; the rest of g1's
  // slots are filled after the probes.
  asio::io_context io;
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> held;
  for (int i = 0; i < processors; ++i) {
    const bool first = i < kGameSlots - 1;
    held.push_back(HoldMidBody(io, port, first ? "g1" : "g2", first ? kAuth : g2_auth));
    ASSERT_NE(held.back(), nullptr) << "held request " << i;
  }
  timed("health", 200, "/healthz", {}, "READY");
  timed("readiness", 200, "/readyz", {}, "READY");
  timed("unrouted", 404, "/nowhere", {}, "NOT_FOUND");
  timed("wrong token", 401, "/v1/games/g1/capabilities", {"Authorization: Bearer wrong-token"},
        "UNAUTHORIZED");

  // More of g1's uploads stalled than the game has slots: none holds one.
  const int on_g1 = std::min(processors, kGameSlots - 1);
  for (int i = on_g1; i < kGameSlots + 4; ++i) {
    held.push_back(HoldMidBody(io, port, "g1", kAuth));
    ASSERT_NE(held.back(), nullptr) << "held request of g1 " << i;
  }
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    Reply r = Call(port, "GET", "/v1/games/g1/capabilities", {kAuth});
    EXPECT_LT(std::chrono::steady_clock::now() - start, kPrompt);
    EXPECT_EQ(r.status, 200) << r.body;
  }

  held.clear();
  StopCleanly(*child);
}

// HTTPS on a certificate made here: TLS 1.2 and 1.3 served, 1.1 refused, and
// a failed handshake is a plain line while serving goes on.
TEST_F(PublicServiceDB, ServesHTTPSFromTwelveOn) {
  testutil::CertAuthority authority;
  testutil::CertifiedKey leaf = authority.Issue({"IP:127.0.0.1"});
  TempDir root;
  Layout layout(root.path());
  fs::create_directories(layout.conf / "tls");
  testutil::WriteFileOrDie(layout.conf / "tls" / "cert.pem", leaf.cert_pem);
  testutil::WriteFileOrDie(layout.conf / "tls" / "key.pem", leaf.key_pem);
  const uint16_t port = FreePort();
  json::object central = Central(port);
  central["tlsCertFile"] = "tls/cert.pem";
  central["tlsKeyFile"] = "tls/key.pem";
  layout.Write(central, {{"g1.json", Game("g1", "bb")}});
  auto child = Start(layout, Env(db_->url()));
  ASSERT_TRUE(child->WaitListening(port, kStartTimeout)) << child->Stderr();

  auto get = [&](int version) -> std::string {
    asio::io_context io;
    ssl::context ctx(ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(ctx.native_handle(), version);
    SSL_CTX_set_max_proto_version(ctx.native_handle(), version);
    SSL_CTX_set_security_level(ctx.native_handle(), 0);
    ctx.add_certificate_authority(asio::buffer(authority.cert_pem()));
    ctx.set_verify_mode(ssl::verify_peer);
    ssl::stream<asio::ip::tcp::socket> stream(io, ctx);
    boost::system::error_code ec;
    stream.lowest_layer().connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (ec) return "connect: " + ec.message();
    stream.handshake(ssl::stream_base::client, ec);
    if (ec) return "handshake failed";
    const std::string req = "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    asio::write(stream, asio::buffer(req), ec);
    std::string out;
    asio::read(stream, asio::dynamic_buffer(out), ec);
    return out.substr(0, out.find("\r\n"));
  };
  EXPECT_EQ(get(TLS1_3_VERSION), "HTTP/1.1 200 OK");
  EXPECT_EQ(get(TLS1_2_VERSION), "HTTP/1.1 200 OK");
  EXPECT_EQ(get(TLS1_1_VERSION), "handshake failed");
  EXPECT_EQ(get(TLS1_3_VERSION), "HTTP/1.1 200 OK");

  StopCleanly(*child);
  // The start line, then the failed handshakes' plain line, rate-limited
  // (the readiness probe's bare connect never began one).
  std::vector<std::string> lines = Lines(child->Stderr());
  ASSERT_GE(lines.size(), 2u) << child->Stderr();
  bool refused_version = false;
  for (size_t i = 1; i < lines.size(); ++i) {
    EXPECT_TRUE(RE2::FullMatch(
        lines[i], kLogPrefix + "http: TLS handshake error from 127\\.0\\.0\\.1:\\d+: .*"))
        << lines[i];
    refused_version = refused_version || lines[i].find("unsupported protocol") != std::string::npos;
  }
  EXPECT_TRUE(refused_version) << child->Stderr();
}

TEST_F(PublicServiceDB, ShippedSampleServesBothGames) {
  const fs::path examples = fs::path(TAVRIN_SOURCE_DIR) / "examples";
  TempDir root;
  Layout layout(root.path());
  json::object central = json::parse(ReadFile(examples / "config.central.json")).as_object();
  const uint16_t port = FreePort();
  central["listen"] = "127.0.0.1:" + std::to_string(port);
  for (const char* file : {"config.local.json", "second-game.json"}) {
    WriteFile(layout.conf / file, ReadFile(examples / file));
  }
  WriteFile(layout.conf / "central.json", json::serialize(central));
  std::map<std::string, std::string> env;
  for (const std::string& line : Lines(ReadFile(examples / "central.env"))) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  ASSERT_TRUE(env.contains("TAVRIN_PUBLIC_DATABASE_URL"));
  env["TAVRIN_PUBLIC_DATABASE_URL"] = db_->url();
  auto child = Start(layout, env);
  ASSERT_TRUE(child->WaitListening(port, kStartTimeout)) << child->Stderr();
  EXPECT_EQ(Call(port, "GET", "/v1/games/sample-game/capabilities",
                 {"Authorization: Bearer " + env["TAVRIN_GAME_TOKEN"]})
                .status,
            200);
  EXPECT_EQ(Call(port, "GET", "/v1/games/second-game/capabilities",
                 {"Authorization: Bearer " + env["TAVRIN_SECOND_GAME_TOKEN"]})
                .status,
            200);
  StopCleanly(*child);
}

}  // namespace
}  // namespace tavrin::blackbox
