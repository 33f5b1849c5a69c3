// The feature routes of the game API: stamina with its logs and purchases,
// rewarded-ad contexts, splash events, the ad provider's callback and
// leaderboards. Each handler parses its path, query or body, calls one
// method of the feature service and writes its result; every rule on the
// values is the service's.
//
// Package-internal. registerFeatures (frame.h) calls registerCommon with the
// frame's feature service and the game guard. The handlers hold no state and
// share the service, which is read-only.
#pragma once

#include <functional>
#include <memory>

#include "internal/common/service.h"
#include "internal/platform/errors/error.h"
#include "internal/platform/http/handler.h"
#include "internal/platform/http/router.h"

namespace tavrin::httpapi {

// Wraps a handler in the game guard (the same alias as auth.h's).
using Guard = std::function<http::Handler(http::Handler)>;

// Registers, inside `guard`, the stamina routes when `features` has stamina
// settings, the ads routes when it has ads settings and the leaderboard
// routes when at least one board is configured; a block left out has no
// routes at all. `features` must not be null.
Status registerCommon(http::Router& router, std::shared_ptr<const common::Service> features,
                      const Guard& guard);

}  // namespace tavrin::httpapi
