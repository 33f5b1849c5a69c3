// tavrin-relay stores the games' events in its own SQLite database, reports
// them signed to the upstream platform from 8 delivery tasks, and keeps the
// platform's signed gift-code commands for the game services, serving its
// HTTP interface on plain HTTP until SIGINT or SIGTERM. With -backup it
// writes a snapshot of the database instead and exits.
//
// Standard output carries only the version; log lines go to standard error.
// Exit status: 0 after -version, help, a backup or a graceful stop; 1 after a
// failure, logged once as ERROR "relay stopped"; 2 for a bad flag.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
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
  TAVRIN_ASSIGN_OR_RETURN(const relay::Config cfg, relay::Load(flags.config, program::Getenv));

  std::shared_ptr<sql::DB> db;
  {
    auto opened =
        storage::Open(Context().WithTimeout(kOpenTimeout), cfg.DatabasePath, relay::kStoreGameID);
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

  http::Options server_options;
  server_options.listen = cfg.Listen;
  server_options.read_header_timeout = 5s;
  server_options.request_timeout = 15s;
  server_options.write_timeout = 15s;
  server_options.idle_timeout = 60s;
  server_options.header_limit = 16384;
  // Destroyed before the database is closed: closes what is left at once and
  // waits until every request handler has returned.
  TAVRIN_ASSIGN_OR_RETURN(std::unique_ptr<http::Server> server,
                          http::Server::New(std::move(server_options), *handler, logger));

  TAVRIN_ASSIGN_OR_RETURN(std::unique_ptr<program::Stopper> stopper, program::Stopper::Start());
  const Context stop_ctx = stopper->context();

  // On the way out the stop context ends (which also gives the signals back
  // their default action) and every delivery task finishes its attempt.
  program::Task delivery_task([&] { service.Run(stop_ctx); }, [&stopper] { stopper->End(); });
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
  log::FdSink sink(STDERR_FILENO);
  const log::Logger logger(sink);

  Flags flags;
  flags::FlagSet flag_set("tavrin-relay");
  flag_set.String("config", &flags.config, "relay configuration");
  flag_set.String("backup", &flags.backup, "consistent database snapshot output");
  flag_set.Bool("version", &flags.version, "show version");
  const flags::ParseResult parsed = flag_set.Parse(argc, argv);
  if (parsed.outcome != flags::Outcome::kParsed) {
    std::fputs(parsed.output.c_str(), stderr);
    return parsed.ExitCode();
  }
  if (flags.version) {
    // A failed write changes nothing: there is nowhere to report it.
    std::fputs((std::string(kVersion) + "\n").c_str(), stdout);
    return 0;
  }

  const Status status = program::RunOnThread([&] { return Run(flags, logger); });
  if (!status) {
    logger.Error("relay stopped", {{"error", status.error().message()}});
    return 1;
  }
  return 0;
}
