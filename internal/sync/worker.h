// The relay worker of one game: delivers the game's events from its event
// log to the relay one at a time, keeps each event's delivery state in step
// with the relay's answer, pulls the gift-code commands the relay holds for
// the game into the gift-code service, and passes a manual retry of a failed
// event on to the relay.
//
// A Worker is a plain record: the caller fills its fields once and never
// changes them. It keeps no state and no lock: delivery state lives in the
// event log and the gift-code cursor in `sync_cursors`. Deliver, PullCodes
// and Retry are safe to call concurrently (the log leases each event to one
// caller); one task at a time runs Run. Only a failed gift-code pull is
// logged, through the worker's PullReporter.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/config/sync_config.h"
#include "internal/gameplay/gameplay.h"
#include "internal/platform/context/context.h"
#include "internal/platform/errors/error.h"
#include "internal/platform/httpclient/client.h"
#include "internal/platform/log/log.h"
#include "internal/platform/sql/sql.h"
#include "internal/platform/time/time.h"

namespace tavrin::sync {

// An answer over 4194304 bytes.
extern const ErrorKind kResponseTooLarge;  // "relay response too large"
// A gift-code list of more than 100 commands; nothing of it is applied.
extern const ErrorKind kBatchTooLarge;  // "code batch too large"
// The gift-code list was answered with a status other than 200.
extern const ErrorKind kCodeSyncUnavailable;  // "code sync unavailable"
// The relay answered a retry with a status other than 200, 404 or 409.
extern const ErrorKind kRetryFailed;  // "relay retry failed"

inline constexpr std::chrono::seconds kCyclePeriod{3};
// The least time between two reports of one game's failed pulls.
inline constexpr std::chrono::minutes kPullReportGap{1};

// Reports the failed gift-code pulls of one game as WARN lines with the game,
// the cursor and the cause, at most one per kPullReportGap: a page the store
// refuses fails on every cycle, and must show without flooding the log. One
// per game; safe for concurrent use. The logger must outlive it.
class PullReporter {
 public:
  explicit PullReporter(const log::Logger& logger) : logger_(&logger) {}
  void Failed(std::chrono::system_clock::time_point now, std::string_view game, int64_t cursor,
              const Error& cause);

 private:
  const log::Logger* logger_;
  std::mutex mu_;
  std::optional<std::chrono::system_clock::time_point> last_;  // guarded by mu_
};

struct Worker {
  std::shared_ptr<sql::DB> DB;
  std::string GameID;
  config::SyncConfig Config;
  // The relay client (transport::Client()); shared with the API's retry route.
  std::shared_ptr<httpclient::Client> Client;
  gameplay::Service Gameplay;
  // "now" of the event log's leases and retry delays, and of the pull
  // reports; programs keep the default.
  const tavrin::Clock* clock = &SystemClock();
  // Where failed pulls are reported; null reports nothing.
  std::shared_ptr<PullReporter> Reporter;

  struct Answer {
    int status = 0;
    std::string body;
  };
  // One request to the relay: `path` follows "/v1/relay/games/" and the
  // escaped game id; `body` empty sends none. Fails without a status when
  // nothing (or more than 4194304 bytes) came back.
  Result<Answer> Call(const Context& ctx, std::string_view method, std::string_view path,
                      std::string_view body) const;

  // Leases the oldest due event and delivers it; the relay's answer, or the
  // failure to get one, becomes the event's new state. ErrNotFound when no
  // event is due. When `ctx` ends during the request the event keeps its
  // lease and the context's error is returned.
  Status Deliver(const Context& ctx) const;
  // Fetches the commands after the stored cursor and applies them. A
  // failure changes nothing (the page is applied whole or not at all) and
  // goes to the Reporter too.
  Status PullCodes(const Context& ctx) const;
  // Sends a failed event around again: ErrConflict unless it is "failed",
  // ErrNotFound for an event the log does not hold.
  Status Retry(const Context& ctx, std::string_view event_id) const;

  // Cycles until `ctx` ends: the first at once, then one per period, each
  // pulling gift codes once and delivering up to 10 events. Returns at once
  // when no relay URL is configured.
  void Run(const Context& ctx) const { RunEvery(ctx, kCyclePeriod); }
  // Run with another period (tests).
  void RunEvery(const Context& ctx, std::chrono::steady_clock::duration period) const;

 private:
  // PullCodes without the report; `cursor` is the one read (0 before).
  Status pull(const Context& ctx, int64_t* cursor) const;
};

// Percent-encodes `segment` as one URL path segment (":" and "@" kept).
std::string EscapeSegment(std::string_view segment);

}  // namespace tavrin::sync
