// tavrin-relay stores the games' events in its own SQLite database, reports
// them signed to the upstream platform from 8 delivery tasks, and keeps the
// platform's signed gift-code commands for the game services, serving its
// HTTP interface on plain HTTP until SIGINT or SIGTERM. With -backup it
// writes a snapshot of the database instead and exits.
//
// Standard output carries only the version; log lines go to standard error.
// Exit status: 0 after -version, help, a backup or a graceful stop; 1 after a
// failure, logged once as ERROR "relay stopped"; 2 for a bad flag or an
// argument that is not a flag.

#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/error.h"
#include "internal/platform/flags/flags.h"
#include "internal/platform/http/server.h"
#include "internal/platform/log/log.h"
#include "internal/platform/program/program.h"
#include "internal/platform/signals/signals.h"
#include "internal/relay/config.h"
#include "internal/relay/service.h"
#include "internal/storage/sqlite_store.h"
#include "internal/transport/transport.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kVersion = TAVRIN_VERSION;
constexpr auto kOpenTimeout = 15s;
constexpr auto kBackupTimeout = 300s;
constexpr auto kShutdownTimeout = 10s;

struct Flags {
  std::string config = "relay.local.json";
  std::string backup;
  bool version = false;
};

Status Run(const Flags& flags, const log::Logger& logger) {
  TAVRIN_ASSIGN_OR_RETURN(const relay::Config cfg,
                          program::LoadConfiguration(logger, flags.config, [&](const auto& env) {
                            return relay::Load(flags.config, env);
                          }));

  std::shared_ptr<sql::DB> db;
  {
    // A backup of a mistyped path must fail, not snapshot a new empty store.
    auto opened =
        storage::Open(Context().WithTimeout(kOpenTimeout), cfg.DatabasePath, relay::kStoreGameID,
                      {.pin_event_plans = true, .create = flags.backup.empty()});
    if (!opened) return Fail(std::move(opened).error());
    db = std::move(*opened);
  }
  // Last of all: the delivery tasks and every request handler have returned
  // by then.
  program::Deferred close_db([&db] { db->Close(); });

  if (!flags.backup.empty()) {
    return storage::Backup(Context().WithTimeout(kBackupTimeout), *db, flags.backup);
  }

  const relay::Service service{.DB = db, .Config = cfg, .Client = transport::Client()};
  const std::unique_ptr<http::Router> handler = service.Handler();

  // Destroyed before the database is closed: closes what is left at once and
  // waits until every request handler has returned.
  TAVRIN_ASSIGN_OR_RETURN(std::unique_ptr<http::Server> server,
                          http::Server::New(program::ServerOptions(cfg.Listen), *handler, logger));

  TAVRIN_ASSIGN_OR_RETURN(std::unique_ptr<program::Stopper> stopper, program::Stopper::Start());
  const Context stop_ctx = stopper->context();

  // On the way out the stop context ends (which also gives the signals back
  // their default action) and every delivery task finishes its attempt.
  program::Task delivery_task([&] { service.Run(stop_ctx); }, [&stopper] { stopper->End(); });
  // Bound here, not in the listener task, so that the start line below
  // means the relay listens; a taken address only logs the failure.
  TAVRIN_TRY(server->Listen());
  program::ListenerResult listener;
  program::Task listener_task([&] { listener.Put(server->Serve()); }, nullptr);

  logger.Info("relay started", {{"listen", cfg.Listen}, {"version", kVersion}});

  return program::ServeUntilStopped(*server, listener, stopper->token(), kShutdownTimeout);
}

}  // namespace
}  // namespace tavrin

int main(int argc, char** argv) {
  using namespace tavrin;
  signals::IgnoreSigpipe();
  program::TuneAllocator();
  program::RaiseOpenFileLimit();
  log::FdSink sink(STDERR_FILENO);
  const log::Logger logger(sink);

  Flags flags;
  flags::FlagSet flag_set("tavrin-relay");
  flag_set.String("config", &flags.config, "relay configuration");
  flag_set.String("backup", &flags.backup, "consistent database snapshot output",
                  flags::Empty::kRefused);
  flag_set.Bool("version", &flags.version, "show version");
  if (std::optional<int> exit =
          program::ParseFlags(flag_set, argc, argv, flags.version, kVersion)) {
    return *exit;
  }
  return program::Finish(logger, "relay stopped", [&] { return Run(flags, logger); });
}
