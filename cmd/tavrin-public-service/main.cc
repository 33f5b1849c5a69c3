// tavrin-public-service serves many games from one PostgreSQL database behind
// one HTTP or HTTPS listener, with the games' relay cycles beside it, until
// SIGINT or SIGTERM.
//
// Standard output carries only the version; log lines go to standard error,
// and no request is logged. Exit status: 0 after -version, help or a
// graceful stop; 1 after a failure, logged once as ERROR "public service
// stopped"; 2 for a bad flag or an argument that is not a flag.

#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "internal/central/service.h"
#include "internal/config/central.h"
#include "internal/platform/context/context.h"
#include "internal/platform/errors/error.h"
#include "internal/platform/flags/flags.h"
#include "internal/platform/http/handler.h"
#include "internal/platform/http/server.h"
#include "internal/platform/log/log.h"
#include "internal/platform/program/program.h"
#include "internal/platform/signals/signals.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kVersion = TAVRIN_VERSION;
constexpr auto kStartTimeout = 30s;
constexpr auto kShutdownTimeout = 15s;

struct Flags {
  std::string config = "config.central.json";
  bool version = false;
};

Status Run(const Flags& flags, const log::Logger& logger) {
  // The central loader's causes name their own files.
  TAVRIN_ASSIGN_OR_RETURN(config::Central cfg,
                          program::LoadConfiguration(logger, "", [&](const auto& env) {
                            return config::LoadCentral(flags.config, env);
                          }));
  const std::string listen = cfg.Listen;
  const size_t games = cfg.Games.size();
  std::optional<http::TLSFiles> tls;
  if (!cfg.TLSCertFile.empty()) tls = http::TLSFiles{cfg.TLSCertFile, cfg.TLSKeyFile};

  // The start-up deadline bounds registration only; the service's own
  // context ends with Close.
  TAVRIN_ASSIGN_OR_RETURN(std::unique_ptr<central::Service> service,
                          central::New(Context().WithTimeout(kStartTimeout), std::string(kVersion),
                                       std::move(cfg), central::PostgresStores(), &logger));
  // The very last step: after the server has let every handler return.
  program::Deferred close_service([&service] { (void)service->Close(); });

  const central::Front front(*service);
  http::Options server_options;
  server_options.listen = listen;
  server_options.read_header_timeout = 5s;
  server_options.request_timeout = 15s;
  server_options.write_timeout = 20s;
  server_options.idle_timeout = 60s;
  server_options.header_limit = 16384;
  server_options.tls = std::move(tls);
  TAVRIN_ASSIGN_OR_RETURN(std::unique_ptr<http::Server> server,
                          http::Server::New(std::move(server_options), front, logger));

  TAVRIN_ASSIGN_OR_RETURN(std::unique_ptr<program::Stopper> stopper, program::Stopper::Start());
  // Bound (and the certificate loaded) here, not in the listener task, so
  // that the start line below means the service listens; a taken address or
  // a bad certificate only logs the failure.
  TAVRIN_TRY(server->Listen());
  program::ListenerResult listener;
  program::Task listener_task([&] { listener.Put(server->Serve()); }, nullptr);

  logger.Info("public service started",
              {{"listen", listen}, {"games", games}, {"version", kVersion}});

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
  flags::FlagSet flag_set("tavrin-public-service");
  flag_set.String("config", &flags.config, "central service configuration");
  flag_set.Bool("version", &flags.version, "print version");
  return program::Main(argc, argv, flag_set, flags.version, kVersion, logger,
                       "public service stopped", [&] { return Run(flags, logger); });
}
