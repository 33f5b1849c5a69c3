// The HTTP JSON API of one game.
//
// New builds the game's router: health and readiness, the guarded
// capabilities, account, business and feature routes under
// "/v1/games/{gameID}", the login limiter they share and the 501 answers of an
// absent business module. The router is the whole HTTP handler: the game
// service serves it directly, the public service passes each admitted request
// of the game to it (Router::Serve).
//
// The router keeps a copy of the Config and shares the services; the services
// are read-only and outlive nothing but themselves (shared ownership). The
// router is safe for concurrent use once New has returned.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/common/service.h"
#include "internal/config/config.h"
#include "internal/gameplay/gameplay.h"
#include "internal/platform/errors/error.h"
#include "internal/platform/http/router.h"
#include "internal/sync/worker.h"
#include "internal/users/service.h"

namespace tavrin::httpapi {

// The optional modules of a game; each may be absent (null).
struct Options {
  std::shared_ptr<const gameplay::Service> Gameplay{};
  std::shared_ptr<const sync::Worker> Worker{};
  std::shared_ptr<const common::Service> Common{};
};

// Builds the game's router. `users` may be null (the account routes then
// answer 503); `config` is copied. Fails only when two routes clash
// (http::kBadPattern), a fault of the build, never of the input.
Result<std::unique_ptr<http::Router>> New(std::string version,
                                          std::shared_ptr<const users::UserService> users,
                                          const config::Config& config, Options options = {});

// The body caps its routes are registered with (http::Handler::body_cap),
// smallest first; the last is the most any route reads. For a front that
// reads a body before the game's router is built.
std::vector<size_t> BodyCaps();

}  // namespace tavrin::httpapi
