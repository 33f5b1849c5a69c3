// The account routes of the game API, inside package httpapi: password login
// and registration, the identity routes, code login and sessions, and the one
// mapping of account errors to answers.
//
// Handlers share the account service (read-only, may be null) and the
// router's login limiter; all are safe for concurrent use.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/httpapi/limiter.h"
#include "internal/platform/errors/error.h"
#include "internal/platform/http/handler.h"
#include "internal/platform/http/router.h"
#include "internal/users/service.h"

namespace tavrin::httpapi {

using Guard = std::function<http::Handler(http::Handler)>;

// Registers login, registration and the identity list, bind and unbind
// routes, each as guard around limitAuthentication around its handler.
// `game_id` is the configured id, passed on to the account service.
Status registerAuthentication(http::Router& router, std::shared_ptr<const users::UserService> users,
                              const Guard& guard, std::shared_ptr<limiter> login,
                              std::string game_id);

// 503 without an account service, 429 "AUTH_LIMIT" when the limiter refuses,
// else `next`, holding a limiter slot until it returns.
http::HandlerFunc limitAuthentication(std::shared_ptr<const users::UserService> users,
                                      std::shared_ptr<limiter> login, http::HandlerFunc next);

// POST .../users/{method}-login for "wechat" or "taptap"; takes the limiter
// itself.
http::HandlerFunc codeLogin(std::shared_ptr<const users::UserService> users,
                            std::shared_ptr<limiter> login, std::string game_id,
                            std::string method);
// POST .../users/sessions/{action} for "validate" or "logout"; not limited.
http::HandlerFunc sessionAction(std::shared_ptr<const users::UserService> users,
                                std::string game_id, std::string action);

// The answer for an error of the account service, by kind through wrapping.
void userError(http::Response& w, const Error& err);

// Whether some platform of the service offers `method` now; false without one.
bool authMethodEnabled(const users::UserService* users, std::string_view method);

}  // namespace tavrin::httpapi
