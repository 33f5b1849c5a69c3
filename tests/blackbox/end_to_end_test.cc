// The road of a gift code through the built programs: the fake platform
// signs commands to the built tavrin-relay, the built tavrin-game-service
// (its relay worker pointing at the relay) applies them and serves the code,
// and a player's claim comes back to the platform as signed reports whose
// receipts the game then shows.

#include <signal.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/blackbox/relay_support.h"
#include "tests/blackbox/support.h"
#include "tests/fakes/fake_platform.h"

namespace tavrin::blackbox {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using fakes::FakePlatform;

constexpr char kGameBinary[] = TAVRIN_GAME_SERVICE_BINARY;
constexpr char kGameToken[] = "blackbox-e2e-game-token-0123456789abcdef";
const std::string kAuth = std::string("Authorization: Bearer ") + kGameToken;
const std::string kJSON = "Content-Type: application/json";

// Game "one" of the relay, served by the game service under the same id.
json::object GameConfig(uint16_t port, uint16_t relay_port) {
  return json::object{
      {"listen", "127.0.0.1:" + std::to_string(port)},
      {"databasePath", "data/game.db"},
      {"game",
       {{"platforms", {{"app", json::array{"password"}}}},
        {"id", "one"},
        {"prefix", "ee"},
        {"tokenEnv", "BB_GAME_TOKEN"}}},
      {"sync",
       {{"relayUrl", "http://127.0.0.1:" + std::to_string(relay_port)},
        {"tokenEnv", "BB_RELAY_TOKEN"},
        {"allowPrivateHttp", true}}},
  };
}

std::string G(std::string_view rest) { return "/v1/games/one" + std::string(rest); }

Reply GameGet(uint16_t port, const std::string& target) {
  return Call(port, "GET", target, {kAuth});
}
Reply GamePost(uint16_t port, const std::string& target, std::string_view body) {
  return Call(port, "POST", target, {kAuth, kJSON}, body);
}

json::object Object(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  return !ec && v.is_object() ? v.as_object() : json::object{};
}
std::string Str(const json::value* v) {
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

Reply SendCommand(uint16_t relay_port, std::string_view action, std::string_view cdkey) {
  const std::string body = Command(action, cdkey, "71");
  return Call(relay_port, "POST", R("one", "/gift-codes"),
              HeaderLines(FakePlatform::CommandHeaders(kGameOne, body)), body);
}

TEST(EndToEnd, GiftCodeFromPlatformToPlayerAndBack) {
  FakePlatform platform({kGameOne, kGameTwo});
  TempDir root;
  RelayLayout relay_layout(root.path() / "relay");
  const uint16_t relay_port = FreePort();
  std::unique_ptr<Child> relay_child = StartRelay(relay_layout, platform, relay_port);
  Child& relay = *relay_child;
  ASSERT_TRUE(relay.WaitListening(relay_port, kStartTimeout)) << relay.Stderr();

  const fs::path game_root = root.path() / "game";
  fs::create_directories(game_root);
  const uint16_t game_port = FreePort();
  WriteFile(game_root / "config.json", json::serialize(GameConfig(game_port, relay_port)));
  Child game(kGameBinary, {"-config", "config.json"},
             {{"BB_GAME_TOKEN", kGameToken}, {"BB_RELAY_TOKEN", kTokenOne}}, game_root);
  ASSERT_TRUE(game.WaitListening(game_port, kStartTimeout)) << game.Stderr();

  // A signed register command becomes a gift code in the game.
  Reply sent = SendCommand(relay_port, "register_cdkey", "E2E-GIFT");
  ASSERT_EQ(sent.status, 200) << sent.body;
  ASSERT_TRUE(
      Eventually([&] { return GameGet(game_port, G("/gift-codes/E2E-GIFT")).status == 200; }, 30s))
      << game.Stderr();
  EXPECT_EQ(GameGet(game_port, G("/gift-codes/E2E-GIFT")).body,
            "{\"cdkey\":\"E2E-GIFT\",\"enabled\":true}\n");

  // A player reserves and confirms it.
  Reply r =
      GamePost(game_port, G("/auth/app/register"),
               R"({"loginMethod":"password","loginName":"erin_e2e","password":"e2e password 1"})");
  ASSERT_EQ(r.status, 200) << r.body;
  json::object session = Object(r.body);
  const std::string player = Str(session["player"].as_object().if_contains("playerId"));
  ASSERT_FALSE(player.empty());
  r = GamePost(game_port, G("/gifts/reservations"),
               R"({"playerId":")" + player + R"(","cdkey":"E2E-GIFT","idempotencyKey":"e2e-1"})");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string claim = Str(Object(r.body).if_contains("claimId"));
  ASSERT_EQ(claim.size(), 32u);
  r = GamePost(game_port, G("/gifts/reservations/" + claim + "/confirm"), "");
  ASSERT_EQ(r.status, 200) << r.body;

  // Both events reach the platform, signed, and the game shows them
  // delivered with the platform's receipt.
  for (const std::string& id :
       std::vector<std::string>{"claim:" + claim + ":redeemed", "claim:" + claim + ":confirmed"}) {
    SCOPED_TRACE(id);
    json::object record;
    EXPECT_TRUE(Eventually(
        [&] {
          record = Object(GameGet(game_port, G("/events/" + id)).body);
          return Str(record.if_contains("state")) == "delivered";
        },
        45s))
        << json::serialize(record);
    EXPECT_EQ(json::serialize(record["result"]), FakePlatform::ValidReceiptBody());
    std::vector<fakes::PlatformReport> reports = platform.ReportsFor(id);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].fault, "");
    json::object body = Object(reports[0].request.body);
    const json::object& one = body["players"].as_array().at(0).as_object();
    EXPECT_EQ(Str(one.if_contains("cdkey")), "E2E-GIFT");
    EXPECT_EQ(Str(one.if_contains("playerId")), player);
  }

  // A disable command disables the code.
  sent = SendCommand(relay_port, "disable_cdkey", "E2E-GIFT");
  ASSERT_EQ(sent.status, 200) << sent.body;
  EXPECT_TRUE(Eventually(
      [&] {
        return GameGet(game_port, G("/gift-codes/E2E-GIFT")).body ==
               "{\"cdkey\":\"E2E-GIFT\",\"enabled\":false}\n";
      },
      30s));

  for (Child* child : {&game, &relay}) {
    child->Signal(SIGTERM);
    std::optional<Exit> exit = child->Wait(kExitTimeout);
    ASSERT_TRUE(exit.has_value());
    EXPECT_TRUE(exit->exited && exit->code == 0) << child->Stderr();
    EXPECT_EQ(Lines(child->Stderr()).size(), 1u) << child->Stderr();
  }
}

}  // namespace
}  // namespace tavrin::blackbox
