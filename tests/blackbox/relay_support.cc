/*
 * Builds what the relay's black-box tests hand the relay and send to it: a working directory with
 * conf/ and a CA file path, a JSON configuration naming two games whose credentials come from
 * environment variables, and the environment that fills them. StartRelay ties these together in a
 * fixed order: the CA file and the configuration are written before the child starts, since the
 * relay reads both when it starts. The remaining helpers check results from outside the process:
 * the pattern of the start line, the error of a stopped relay, direct SQL on the store, and a
 * lowercase hex SHA-256 for import bundles.
 */
#include "tests/blackbox/relay_support.h"

#include <openssl/sha.h>
#include <sqlite3.h>

#include <boost/json.hpp>

#include "re2/re2.h"

namespace tavrin::blackbox {

namespace json = boost::json;

// Only conf is created here; the CA file appears when a platform writes it, and conf/data is left
// for the relay itself to create.
RelayLayout::RelayLayout(const std::filesystem::path& root)
    : root(root), conf(root / "conf"), ca(root / "platform-ca.pem") {
  std::filesystem::create_directories(conf);
}

// The name is always conf/relay.json, the path every test passes with -config; writing again
// replaces the previous configuration.
void RelayLayout::Write(const json::object& config) const {
  WriteFile(conf / "relay.json", json::serialize(config));
}

// The relative databasePath resolves beside the configuration, which is where
// RelayLayout::Database() looks. Application ids 71 and 72 are the values the command tests put in
// game_id. The file names only the environment variables for tokens and secrets; RelayEnv supplies
// their values.
json::object RelayConfig(uint16_t port, const std::string& platform_url) {
  return json::object{
      {"listen", "127.0.0.1:" + std::to_string(port)},
      {"databasePath", "data/relay.db"},
      {"platformUrl", platform_url},
      {"games", json::array{json::object{{"id", "one"},
                                         {"tokenEnv", "BB_TOKEN_ONE"},
                                         {"machineId", kGameOne.machine_id},
                                         {"secretEnv", "BB_SECRET_ONE"},
                                         {"applicationType", kGameOne.type},
                                         {"applicationId", 71}},
                            json::object{{"id", "two"},
                                         {"tokenEnv", "BB_TOKEN_TWO"},
                                         {"machineId", kGameTwo.machine_id},
                                         {"secretEnv", "BB_SECRET_TWO"},
                                         {"applicationType", kGameTwo.type},
                                         {"applicationId", 72}}}},
  };
}

// SSL_CERT_FILE points at the layout's CA file so the relay trusts the fake platform's
// certificate. Tests produce credential failures by erasing or rewriting entries in this map.
std::map<std::string, std::string> RelayEnv(const RelayLayout& layout) {
  return {{"BB_TOKEN_ONE", kTokenOne},
          {"BB_TOKEN_TWO", kTokenTwo},
          {"BB_SECRET_ONE", kGameOne.secret},
          {"BB_SECRET_TWO", kGameTwo.secret},
          {"SSL_CERT_FILE", layout.ca.string()}};
}

// url_tail is appended to the platform URL as plain text, so "/" yields a URL with a trailing
// slash. The child runs in layout.root with a relative -config path.
std::unique_ptr<Child> StartRelay(const RelayLayout& layout, const fakes::FakePlatform& platform,
                                  uint16_t port, std::string_view url_tail) {
  platform.WriteCaFile(layout.ca);
  layout.Write(RelayConfig(port, platform.Url() + std::string(url_tail)));
  return std::make_unique<Child>(kRelayBinary,
                                 std::vector<std::string>{"-config", "conf/relay.json"},
                                 RelayEnv(layout), layout.root);
}

// Returns a regular expression rather than literal text: the dots are escaped, kLogPrefix matches
// the timestamp, and $ anchors the end, so callers use it with RE2::FullMatch.
std::string RelayStartedLine(uint16_t port) {
  return kLogPrefix + "INFO relay started listen=127\\.0\\.0\\.1:" + std::to_string(port) +
         " version=0\\.7\\.6$";
}

// Stderr must hold exactly one line. With any other line count or form, the returned note contains
// the whole stderr, so a comparison with an expected error fails and shows what was logged.
std::string StoppedError(const std::string& stderr_text) {
  std::vector<std::string> lines = Lines(stderr_text);
  std::string captured;
  const RE2 line(kLogPrefix + "ERROR relay stopped error=(.*)$");
  if (lines.size() != 1 || !RE2::FullMatch(lines[0], line, &captured)) {
    return "<not one ERROR line: " + stderr_text + ">";
  }
  return captured;
}

// The file is opened read-write without create, so a missing file fails instead of producing an
// empty database. The handle is closed on every path, because sqlite3_open_v2 can hand back a
// handle even when opening fails.
bool SqliteExec(const std::filesystem::path& db, const std::string& sql) {
  sqlite3* conn = nullptr;
  bool ok = sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
            sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(conn);
  return ok;
}

// Each digest byte becomes two lowercase hex digits, high nibble first, so 0xa7 becomes "a7" and
// the result is 64 characters long. This is the form an import bundle carries in its sha256 field.
std::string Sha256Hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

std::string R(std::string_view game, std::string_view rest) {
  return "/v1/relay/games/" + std::string(game) + std::string(rest);
}

// Only id, game and cdkey vary; occurredAt and redeemedAt share one timestamp. boost::json::object
// keeps insertion order, so tests can compare the relay's echo of the event against this exact
// text.
std::string EventJSON(std::string_view id, std::string_view game, std::string_view cdkey) {
  return json::serialize(json::object{{"eventId", id},
                                      {"gameId", game},
                                      {"playerId", "p-1"},
                                      {"cdkey", cdkey},
                                      {"occurredAt", "2026-01-02T03:04:05Z"},
                                      {"redeemedAt", "2026-01-02T03:04:05Z"}});
}

// game_id is written as a string. Tests that need a numeric game_id write the JSON by hand.
std::string Command(std::string_view action, std::string_view cdkey, std::string_view game_id) {
  return json::serialize(json::object{{"action", action}, {"cdkey", cdkey}, {"game_id", game_id}});
}

std::vector<std::string> HeaderLines(const std::vector<std::pair<std::string, std::string>>& h) {
  std::vector<std::string> lines;
  for (const auto& [name, value] : h) lines.push_back(name + ": " + value);
  return lines;
}

// For an accepted event, the tests expect status 202 with the event's record as the body.
Reply PostEvent(uint16_t port, std::string_view game, std::string_view token,
                std::string_view body) {
  return Call(port, "POST", R(game, "/events"),
              {"Authorization: Bearer " + std::string(token), "Content-Type: application/json"},
              body);
}

Reply GetRecord(uint16_t port, std::string_view game, std::string_view token,
                std::string_view event_id) {
  return Call(port, "GET", R(game, "/events/" + std::string(event_id)),
              {"Authorization: Bearer " + std::string(token)});
}

}  // namespace tavrin::blackbox
