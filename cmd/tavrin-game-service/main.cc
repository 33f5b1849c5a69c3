// tavrin-game-service serves one game: its HTTP API on the game's SQLite
// database, with the relay worker and the enrollment worker beside the
// server, until SIGINT or SIGTERM. With -backup it writes a snapshot of the
// database instead and exits.
//
// Standard output carries only the version; log lines go to standard error.
// Exit status: 0 after -version, help, a backup or a graceful stop; 1 after a
// failure, logged once as ERROR "service stopped"; 2 for a bad flag or an
// argument that is not a flag.

#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/common/service.h"
#include "internal/config/config.h"
#include "internal/enrollment/worker.h"
#include "internal/gameplay/gameplay.h"
#include "internal/httpapi/server.h"
#include "internal/platform/context/context.h"
#include "internal/platform/errors/error.h"
#include "internal/platform/flags/flags.h"
#include "internal/platform/http/server.h"
#include "internal/platform/log/log.h"
#include "internal/platform/program/program.h"
#include "internal/platform/signals/signals.h"
#include "internal/platform/time/time.h"
#include "internal/storage/sqlite_store.h"
#include "internal/sync/worker.h"
#include "internal/transport/transport.h"
#include "internal/users/bindings.h"
#include "internal/users/provider.h"
#include "internal/users/service.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kVersion = TAVRIN_VERSION;
constexpr auto kOpenTimeout = 15s;
constexpr auto kBackupTimeout = 300s;
constexpr auto kShutdownTimeout = 10s;

struct Flags {
  std::string config = "config.local.json";
  bool version = false;
  std::string backup;
};

Status Run(const Flags& flags, const log::Logger& logger) {
  TAVRIN_ASSIGN_OR_RETURN(const config::Config cfg,
                          program::LoadConfiguration(logger, flags.config, [&](const auto& env) {
                            return config::Load(flags.config, env);
                          }));

  std::shared_ptr<sql::DB> db;
  {
    // A backup of a mistyped path must fail, not snapshot a new empty store.
    auto opened = storage::Open(Context().WithTimeout(kOpenTimeout), cfg.DatabasePath, cfg.Game.ID,
                                {.pin_event_plans = true, .create = flags.backup.empty()});
    if (!opened) return Fail(Error::Wrap("initialize user storage", std::move(opened).error()));
    db = std::move(*opened);
  }
  // Last of all: every task and request handler below has returned by then.
  program::Deferred close_db([&db] { db->Close(); });

  if (!flags.backup.empty()) {
    return storage::Backup(Context().WithTimeout(kBackupTimeout), *db, flags.backup);
  }

  const std::map<std::string, std::string> app_ids = {{"wechat", cfg.Game.WechatAppID},
                                                      {"taptap", cfg.Game.TapTapAppID}};
  TAVRIN_TRY(users::BindApplications(Context(), *db, app_ids));
  const users::Providers providers = users::ConfiguredProviders(
      cfg.Game.WechatAppID, cfg.Game.WechatSecret, cfg.Game.TapTapAppID, cfg.Game.TapTapSecret);
  auto accounts = std::make_shared<const users::UserService>(
      users::NewAuthService(db, cfg.Game.ID, cfg.Game.Prefix, cfg.Game.Platforms, providers,
                            app_ids, std::chrono::hours(cfg.SessionHours)));
  auto gifts =
      std::make_shared<const gameplay::Service>(gameplay::Service{.DB = db, .GameID = cfg.Game.ID});
  auto features = common::New(Context(), db, cfg.Game.ID, cfg.Features.Stamina, cfg.Features.Ads,
                              cfg.Features.Leaderboards, SystemClock());
  if (!features) {
    return Fail(Error::Wrap("initialize common features", std::move(features).error()));
  }
  auto feature_service = std::make_shared<const common::Service>(std::move(*features));
  // Built without a relay URL too: the API's retry route and capabilities use it.
  auto relay = std::make_shared<const sync::Worker>(
      sync::Worker{.DB = db,
                   .GameID = cfg.Game.ID,
                   .Config = cfg.Sync,
                   .Client = transport::Client(),
                   .Gameplay = *gifts,
                   .Reporter = std::make_shared<sync::PullReporter>(logger)});
  TAVRIN_ASSIGN_OR_RETURN(
      std::unique_ptr<http::Router> api,
      httpapi::New(
          std::string(kVersion), accounts, cfg,
          httpapi::Options{.Gameplay = gifts, .Worker = relay, .Common = feature_service}));

  // Destroyed before the database is closed: closes what is left at once and
  // waits until every request handler has returned.
  TAVRIN_ASSIGN_OR_RETURN(std::unique_ptr<http::Server> server,
                          http::Server::New(program::ServerOptions(cfg.Listen), *api, logger));

  TAVRIN_ASSIGN_OR_RETURN(std::unique_ptr<program::Stopper> stopper, program::Stopper::Start());
  const Context stop_ctx = stopper->context();
  // Ending the stop context also gives the signals back their default action,
  // so a signal during the way out ends the process.
  auto end_stop = [&stopper] { stopper->End(); };

  // Each task is stopped and awaited on the way out: the relay task first,
  // then the enrollment task.
  program::Task enrollment_task([&] { enrollment::Run(stop_ctx, cfg.Enrollment, logger); },
                                end_stop);
  program::Task relay_task([&] { relay->Run(stop_ctx); }, end_stop);
  // Bound here, not in the listener task, so that the start line below
  // means the service listens; a taken address only logs the failure.
  TAVRIN_TRY(server->Listen());
  program::ListenerResult listener;
  program::Task listener_task([&] { listener.Put(server->Serve()); }, nullptr);

  logger.Info("game public service started",
              {{"listen", cfg.Listen}, {"game", cfg.Game.ID}, {"version", kVersion}});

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
  flags::FlagSet flag_set("tavrin-game-service");
  flag_set.String("config", &flags.config, "configuration file");
  flag_set.Bool("version", &flags.version, "print build version");
  flag_set.String("backup", &flags.backup,
                  "write a consistent database snapshot to a new absolute path, then exit",
                  flags::Empty::kRefused);
  return program::Main(argc, argv, flag_set, flags.version, kVersion, logger, "service stopped",
                       [&] { return Run(flags, logger); });
}
