// The central configuration of the public service: where it listens, the
// variable that holds the PostgreSQL URL, and the games it serves, each with
// its own single-game file loaded by Load.
//
// LoadCentral reads the central file and every game file once and checks
// them in a fixed order; the first failing rule is the error, a plain text
// that never holds file content, a token or the URL. It also makes every
// identity and credential unique across the games. The caller keeps the
// result as a const value; nothing changes it afterwards.
//
// A Central holds the database URL and every game's secrets: do not print
// or log one.
//
// Pure apart from reading the files and the environment; safe for
// concurrent use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/config.h"

namespace tavrin::config {

// One served game. JSON keys: configFile, enabled, previousTokenEnv,
// requestsPerMinute. Config and PreviousToken never enter JSON.
struct CentralGame {
  std::string ConfigFile;       // as written; relative to the central file's directory
  std::optional<bool> Enabled;  // absent (or null) means enabled
  std::string PreviousTokenEnv;
  int64_t RequestsPerMinute = 0;  // per fixed 60-s window; 6000 after LoadCentral when 0
  config::Config Config;          // the game file as Load completed it
  std::string PreviousToken;      // callers may still present it during a token rotation
};

// The central file. JSON keys: listen, databaseUrlEnv, tlsCertFile,
// tlsKeyFile, allowPrivateHttp, games. DatabaseURL never enters JSON.
struct Central {
  std::string Listen;  // loopback or private IP literal and port; no default
  std::string DatabaseURLEnv;
  std::string TLSCertFile;  // relative paths resolved against the central file's directory
  std::string TLSKeyFile;
  bool AllowPrivateHTTP = false;   // plain HTTP on a private, not loopback, address
  std::vector<CentralGame> Games;  // 1..20000, in file order
  std::string DatabaseURL;
};

// Loads the central file at `path` and every game file it lists, handing
// `getenv` to Load for each. A failure to open or read the central file is
// the system's message; every other failure is one of the fixed texts.
Result<Central> LoadCentral(std::string_view path, const EnvReader& getenv);

}  // namespace tavrin::config
