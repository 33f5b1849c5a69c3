#include "internal/httpapi/server.h"

#include <chrono>
#include <utility>

#include "internal/httpapi/auth.h"
#include "internal/httpapi/business.h"
#include "internal/httpapi/frame.h"
#include "internal/httpapi/limiter.h"

namespace tavrin::httpapi {

namespace {

// Used when the config's LoginPerMinute is zero: 0 gives 120 logins a minute, while 30 gives 30.
constexpr int64_t kDefaultLoginPerMinute = 120;
constexpr std::chrono::seconds kReadyDeadline{1};

using http::Execution;

http::Response notImplemented(http::Request&) {
  http::Response w;
  writeError(w, 501, "NOT_IMPLEMENTED", "This business module is not implemented");
  return w;
}

// Health touches nothing and never changes, so it is written once.
http::HandlerFunc health(const Frame& frame) {
  // The frame is read only while the body is written, so the returned handler captures the
  // finished answer alone and hands out a copy of it on each request.
  http::Response answer;
  write(answer, 200, [&](json::Writer& jw) {
    jw.BeginObject().Key("status").String("alive").Key("version").String(frame.version).EndObject();
  });
  return [answer = std::move(answer)](http::Request&) { return answer; };
}

http::HandlerFunc readiness(std::shared_ptr<const Frame> frame) {
  // Holding the shared pointer keeps the Frame alive for as long as the router keeps this handler.
  return [frame = std::move(frame)](http::Request& r) -> http::Response {
    http::Response w;
    // The deadline also bounds the wait for the store's one connection.
    const Context ctx = r.context.WithTimeout(kReadyDeadline);
    // A null user service answers 503 without touching any store, and so does a Ready check that
    // fails or runs past the one-second deadline.
    if (!frame->users || !frame->users->Ready(ctx)) {
      writeError(w, 503, "NOT_READY", "User storage is unavailable");
      return w;
    }
    write(w, 200,
          [](json::Writer& jw) { jw.BeginObject().Key("status").String("ready").EndObject(); });
    return w;
  };
}

http::HandlerFunc capabilities(std::shared_ptr<const Frame> frame) {
  return [frame = std::move(frame)](http::Request&) -> http::Response {
    const Frame& f = *frame;
    const common::Config& features = f.config.Features;
    const bool has_common = f.common != nullptr;
    const bool has_gameplay = f.gameplay != nullptr;
    const users::UserService* users = f.users.get();
    http::Response w;
    write(w, 200, [&](json::Writer& jw) {
      jw.BeginObject();
      jw.Key("apiVersion").String("v1");
      jw.Key("capabilities").BeginObject();
      // A feature counts only when the common service exists and the feature is configured. For
      // example, common present but Ads unset gives "ads": false.
      jw.Key("ads").Bool(has_common && features.Ads.has_value());
      jw.Key("archives").Bool(has_gameplay);
      jw.Key("gifts").Bool(has_gameplay);
      jw.Key("leaderboards").Bool(has_common && !features.Leaderboards.empty());
      jw.Key("stamina").Bool(has_common && features.Stamina.has_value());
      // sync follows the worker's presence alone, while transportEnabled follows a non-empty
      // RelayURL; the two are independent.
      jw.Key("sync").Bool(f.worker != nullptr);
      jw.Key("taptapLogin").Bool(authMethodEnabled(users, "taptap"));
      jw.Key("users").Bool(users != nullptr);
      jw.Key("wechatLogin").Bool(authMethodEnabled(users, "wechat"));
      jw.EndObject();
      jw.Key("gameId").String(f.config.Game.ID);
      jw.Key("platformLoginMethods");
      // With no user service an empty map is written, which comes out as {} in the body.
      users::WriteMethods(jw, users != nullptr ? users->Methods() : users::MethodMap{});
      jw.Key("serviceVersion").String(f.version);
      jw.Key("transportEnabled").Bool(!f.config.Sync.RelayURL.empty());
      jw.EndObject();
    });
    return w;
  };
}

}  // namespace

Result<std::unique_ptr<http::Router>> New(std::string version,
                                          std::shared_ptr<const users::UserService> users,
                                          const config::Config& config, Options options) {
  auto frame = std::make_shared<Frame>();
  frame->version = std::move(version);
  frame->config = config;
  frame->users = std::move(users);
  frame->gameplay = std::move(options.Gameplay);
  frame->worker = std::move(options.Worker);
  frame->common = std::move(options.Common);
  std::shared_ptr<const Frame> f = frame;
  // Refers into the frame's own copy of the config, not the caller's config.
  const std::string& game_id = f->config.Game.ID;

  auto router = std::make_unique<http::Router>();
  // Health runs inline because it only copies a prepared answer; readiness is registered without
  // kInline because it may wait on the store.
  TAVRIN_TRY(router->Handle("GET", "/healthz", health(*f), Execution::kInline));
  TAVRIN_TRY(router->Handle("GET", "/readyz", readiness(f)));
  TAVRIN_TRY(handleGame(*router, *f, "GET", "/capabilities", capabilities(f), Execution::kInline));

  const int64_t budget =
      f->config.LoginPerMinute == 0 ? kDefaultLoginPerMinute : f->config.LoginPerMinute;
  // One limiter serves both the authentication routes and the two code logins, so all of them
  // share the same per-minute budget.
  auto login = std::make_shared<limiter>(budget);

  // The guard wraps an inner handler in requireGame, which checks the game's token before the
  // handler runs.
  const Guard guard = [f](http::Handler inner) { return requireGame(*f, std::move(inner)); };
  TAVRIN_TRY(registerAuthentication(*router, f->users, guard, login, game_id));
  // Registers /users/wechat-login and /users/taptap-login.
  for (const char* method : {"wechat", "taptap"}) {
    TAVRIN_TRY(handleGame(*router, *f, "POST", std::string("/users/") + method + "-login",
                          codeLogin(f->users, login, game_id, method)));
  }
  // Registers /users/sessions/validate and /users/sessions/logout.
  for (const char* action : {"validate", "logout"}) {
    TAVRIN_TRY(handleGame(*router, *f, "POST", std::string("/users/sessions/") + action,
                          sessionAction(f->users, game_id, action)));
  }

  if (f->gameplay) {
    TAVRIN_TRY(registerBusiness(*router, f));
  } else {
    // Without the module five routes answer 501; the other seven do not exist.
    static constexpr std::pair<std::string_view, std::string_view> kAbsent[] = {
        {"POST", "/gifts/reservations"},
        {"POST", "/gifts/reservations/{claimID}/confirm"},
        {"GET", "/archives/{playerID}/{slot}"},
        {"PUT", "/archives/{playerID}/{slot}"},
        {"POST", "/events"},
    };
    // These routes go through handleGame, so the game guard still answers first, and a request
    // without the token gets 401 rather than 501.
    for (const auto& [method, suffix] : kAbsent) {
      TAVRIN_TRY(handleGame(*router, *f, method, suffix, notImplemented, Execution::kInline));
    }
  }
  // Without the common service the feature paths are never registered, so they answer 404.
  if (f->common) TAVRIN_TRY(registerFeatures(*router, f));
  return router;
}

// The list must stay smallest first, because the last entry is read as the largest body any route
// accepts.
std::vector<size_t> BodyCaps() {
  return {static_cast<size_t>(kDefaultBodyCap), static_cast<size_t>(kEventBodyCap),
          static_cast<size_t>(kArchiveBodyCap), static_cast<size_t>(kImportBodyCap)};
}

}  // namespace tavrin::httpapi
