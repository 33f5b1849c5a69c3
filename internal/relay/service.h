// The relay between game services and the upstream platform: its HTTP
// interface (events in, their state, retries, gift-code commands, export and
// import) and its delivery tasks, which report stored events, signed, to the
// platform and record each outcome.
//
// A Service is a plain record filled once by the program and then shared
// read-only by every request handler and delivery task; it is safe for
// concurrent use. It must outlive the router Handler returns and every Run.
// The store's one connection serialises all statements; no call holds it
// across an outbound request. Nothing here logs anything.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/error.h"
#include "internal/platform/http/router.h"
#include "internal/platform/httpclient/client.h"
#include "internal/platform/sql/sql.h"
#include "internal/platform/time/time.h"
#include "internal/relay/config.h"

namespace tavrin::relay {

// The game id the relay's own store is bound to; the games' rows carry
// their own ids.
inline constexpr std::string_view kStoreGameID = "__tavrin_relay__";

// Concurrent delivery tasks, and the period of each one's attempts.
inline constexpr int kDeliveryTasks = 8;
inline constexpr std::chrono::milliseconds kDeliveryPeriod{250};

struct Service {
  std::shared_ptr<sql::DB> DB;
  relay::Config Config;
  std::shared_ptr<const httpclient::Client> Client;
  // "now" for events, leases, signatures and their checks.
  const tavrin::Clock* Clock = &SystemClock();

  // The relay's routes. Unrouted paths get the router's own 404 and 405.
  std::unique_ptr<http::Router> Handler() const;

  // The first configured game whose id is exactly `id`; nullopt when none.
  std::optional<Game> game(std::string_view id) const;

  // Runs the delivery tasks until `ctx` ends, then returns once each has
  // finished the attempt it was in.
  void Run(const Context& ctx) const;

  // One attempt for `g`: leases its oldest due event, reports it and records
  // the outcome. The error is the lease's (events::ErrNotFound when nothing
  // is due), the report body's, or the recording's; a recorded outcome, an
  // answer or not, is success.
  Status Deliver(const Context& ctx, const Game& g) const;
};

}  // namespace tavrin::relay
