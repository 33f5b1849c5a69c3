// What the black-box tests of tavrin-relay share, the end-to-end test
// included: the binaries, two relay games as the relay's file and the fake
// platform know them, the layout of a relay's working directory, and the
// requests of the relay's game routes.
//
// Test-only code.
#pragma once

#include <boost/json/object.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/blackbox/support.h"
#include "tests/fakes/fake_platform.h"

namespace tavrin::blackbox {

inline constexpr char kRelayBinary[] = TAVRIN_RELAY_BINARY;
// Generous: sanitizer builds start slowly.
inline constexpr auto kStartTimeout = std::chrono::seconds(30);
inline constexpr auto kExitTimeout = std::chrono::seconds(30);
inline const std::string kLogPrefix = R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";

// Game "one" (application 71) and game "two" (application 72).
inline const fakes::PlatformGame kGameOne{"machine-one", "self_game", "one signing secret"};
inline const fakes::PlatformGame kGameTwo{"machine-two", "wechat_game", "two signing secret"};
inline constexpr char kTokenOne[] = "blackbox-relay-one-token-0123456789abcdef";
inline constexpr char kTokenTwo[] = "blackbox-relay-two-token-0123456789abcdef";

// A working directory `root` with the configuration in root/conf (so the
// database lands in root/conf/data) and the platform's CA file in root.
struct RelayLayout {
  explicit RelayLayout(const std::filesystem::path& root);
  void Write(const boost::json::object& config) const;
  std::filesystem::path Database() const { return conf / "data" / "relay.db"; }
  std::filesystem::path root;
  std::filesystem::path conf;
  std::filesystem::path ca;
};

// Both games, "databasePath" "data/relay.db".
boost::json::object RelayConfig(uint16_t port, const std::string& platform_url);
// Tokens, secrets, and SSL_CERT_FILE naming the layout's CA file.
std::map<std::string, std::string> RelayEnv(const RelayLayout& layout);

// Writes `platform`'s CA file and a configuration on `port` whose
// platformUrl is the platform's URL followed by `url_tail`, then starts the
// relay in the layout; the caller waits for it to listen.
std::unique_ptr<Child> StartRelay(const RelayLayout& layout, const fakes::FakePlatform& platform,
                                  uint16_t port, std::string_view url_tail = "");

// The pattern of the start line on `port`.
std::string RelayStartedLine(uint16_t port);
// The value of `error=` on the one ERROR "relay stopped" line, or a note of
// what was found instead.
std::string StoppedError(const std::string& stderr_text);

// Runs `sql` on the SQLite file at `db`; false on failure.
bool SqliteExec(const std::filesystem::path& db, const std::string& sql);
std::string Sha256Hex(std::string_view data);

// "/v1/relay/games/<game><rest>".
std::string R(std::string_view game, std::string_view rest);
// A redemption event of `game` in the form a game service posts it.
std::string EventJSON(std::string_view id, std::string_view game, std::string_view cdkey = "GOLD");
// A gift-code command body.
std::string Command(std::string_view action, std::string_view cdkey, std::string_view game_id);
// "Name: value" lines.
std::vector<std::string> HeaderLines(const std::vector<std::pair<std::string, std::string>>& h);

Reply PostEvent(uint16_t port, std::string_view game, std::string_view token,
                std::string_view body);
Reply GetRecord(uint16_t port, std::string_view game, std::string_view token,
                std::string_view event_id);

}  // namespace tavrin::blackbox
