// The relay's configuration: one JSON file naming the listen address, the
// store, the platform and the games served, with each game's relay token and
// signing secret read from the environment variables the file names.
//
// Load runs once at start-up; the Config it returns is never changed
// afterwards and is shared read-only by every handler and delivery task.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/error.h"

namespace tavrin::relay {

// One game the relay serves. JSON keys: id, tokenEnv, machineId, secretEnv,
// applicationType, applicationId; Token and Secret come only from the
// environment.
struct Game {
  std::string ID;
  std::string TokenEnv;
  std::string MachineID;  // the platform's name of the game, signed
  std::string SecretEnv;
  std::string Type;  // "self_game", "self_app" or "wechat_game"
  int64_t ApplicationID = 0;
  std::string Token;   // what game services present as "Bearer <token>"
  std::string Secret;  // the HMAC key of the platform signature
};

// JSON keys: listen, databasePath, platformUrl, games.
struct Config {
  std::string Listen;
  std::string DatabasePath;  // absolute after Load
  std::string PlatformURL;
  std::vector<Game> Games;
};

// Reads one environment variable; "" when unset.
using EnvReader = std::function<std::string(std::string_view)>;

// Reads and checks the file at `path` whole, in a fixed order; the first
// fault ends it. Failures: the file's read error; events::ErrInvalid for a
// file over 1048576 bytes, a second value, a bad listen form, a bad
// databasePath or no games; the decoder's error (naming declared keys only);
// or a plain error with a fixed text for the listen host, the platform URL
// and the games' credentials. No text ever holds a configured secret.
Result<Config> Load(std::string_view path, const EnvReader& env);

}  // namespace tavrin::relay
