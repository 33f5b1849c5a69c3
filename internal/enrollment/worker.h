// Application enrollment: the `enrollment` settings of a game, their rule,
// and the worker that keeps the game registered in the platform's
// application registry.
//
// The worker gives the game, once and for good, an identity (an external
// application id and a bearer token) kept in the identity file at
// `StatePath`; each cycle asks the registry for that application, submits the
// backend profile when the registry does not know it or has rejected it, and
// keeps the last good answer in the status file (`StatePath` + ".status.json").
// Files are written whole under a temporary name, mode 0600, in directories
// of mode 0700.
//
// `Validate`, `ReadConfig` and `WriteConfig` are pure and safe for concurrent
// use. `Sync` and `Run` are meant for one task per state path in a process;
// two processes sharing a state path still end up with one identity.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/error.h"
#include "internal/platform/json/json.h"

namespace tavrin::log {
class Logger;
}
namespace tavrin::httpclient {
class Client;
}

namespace tavrin::enrollment {

// JSON keys: category (left out when empty), url, profilePath. StatePath is
// never read from or written to JSON; the configuration loader sets it.
struct Config {
  std::string Category;
  std::string URL;
  std::string ProfilePath;
  std::string StatePath;
};

// Reads the section, refusing undeclared keys when `opts` says so.
Status ReadConfig(const json::Value& v, Config* out, const json::DecodeOptions& opts);
void WriteConfig(json::Writer& w, const Config& c);

// The first broken rule as a plain error with its message; OK when the
// section is usable or enrollment is off.
Status Validate(const Config& c);

// The identity file. JSON keys: category (left out when empty),
// externalApplicationId, token, platformUrl.
struct Identity {
  std::string Category;
  std::string ID;     // UUID, 36-character lower-case form when made here
  std::string Token;  // 64 lower-case hexadecimal characters
  std::string URL;    // the registry URL without trailing "/"
};

// One answer of the registry, also the status file. JSON keys in this order:
// applicationCategoryCode, externalApplicationId, enrollmentStatus,
// enrollmentRevision, integratedApplicationId (left out when empty),
// feedback, sdkPath and sdkUrl (each left out when empty).
struct Result {
  std::string ApplicationCategoryCode;
  std::string ExternalApplicationID;
  std::string EnrollmentStatus;
  int64_t EnrollmentRevision = 0;
  std::string IntegratedApplicationID;
  std::string Feedback;
  std::string SDKPath;
  std::string SDKURL;

  friend bool operator==(const Result&, const Result&) = default;
};

void WriteIdentity(json::Writer& w, const Identity& id);
void WriteResult(json::Writer& w, const Result& r);
// Lenient: keys matched ignoring ASCII case, undeclared keys skipped, null
// leaves a field as it was; a wrong type is json::kTypeError.
Status ReadIdentity(const json::Value& v, Identity* out);
Status ReadResult(const json::Value& v, Result* out);

// One cycle: loads or creates the identity, asks the registry, submits the
// profile when due and writes the status file. The requests use a copy of
// `client`'s settings with a 15-second time-out (redirects are never
// followed); cancelling `ctx` cancels the request in flight. Errors are plain
// texts meant for the log line; none holds the token or a URL. On failure no
// status file is written.
tavrin::Result<Result> Sync(const Context& ctx, const httpclient::Client& client, const Config& c);

// The worker's loop: a cycle at once, then one every 60 seconds, until `ctx`
// ends. Logs INFO "App enrollment status" when status, revision or integrated
// id differ from the last line logged, and WARN "App enrollment
// synchronization failed" for a failed cycle; nothing for a cycle cut short by
// the end of `ctx`. Returns at once, touching nothing, when `c.URL` is empty.
// `logger` must outlive the call.
void Run(const Context& ctx, const Config& c, const log::Logger& logger);

// Run with the caller's client and period; for tests that run several cycles.
void RunEvery(const Context& ctx, const httpclient::Client& client, const Config& c,
              const log::Logger& logger, std::chrono::steady_clock::duration period);

}  // namespace tavrin::enrollment
