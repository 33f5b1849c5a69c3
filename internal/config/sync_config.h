// The `sync` section of a game's configuration: where its relay is and how
// the relay worker authenticates there.
//
// A plain value, filled once by the configuration loader and read-only
// afterwards; safe to share between threads.
#pragma once

#include <string>

namespace tavrin::config {

// JSON keys: relayUrl, tokenEnv, allowPrivateHttp. Token is never written:
// it is the relay token read from the environment variable TokenEnv names.
struct SyncConfig {
  std::string RelayURL;  // empty: no relay
  std::string TokenEnv;
  bool AllowPrivateHTTP = false;
  std::string Token;
};

}  // namespace tavrin::config
