/*
 * Builds the account HTTP handlers: password login and registration, the identity list, bind and
 * unbind routes, platform code login, and session validate and logout. Each handler is a closure
 * holding the shared account service. registerAuthentication wraps the first five in the caller's
 * guard around limitAuthentication, which checks for a service and takes a login-limiter slot
 * before the inner handler parses its body. codeLogin takes the same limiter itself, and
 * sessionAction takes none. Each handler reads a strict JSON body, calls one service method and
 * writes a session, a flag object or an error. Service errors pass through userError's ordered
 * table, and loginError answers a refused TapTap code on its own.
 */
#include "internal/httpapi/auth.h"

#include <utility>
#include <vector>

#include "internal/httpapi/frame.h"
#include "internal/platform/text/text.h"

namespace tavrin::httpapi {

namespace {

// codeLogin refuses longer codes before any provider call, so a 513-byte code gets
// INVALID_REQUEST.
constexpr size_t kMaxCodeBytes = 512;
// sessionAction answers a token of any other length as an invalid session without calling the
// service; 64 hex characters carry 32 bytes.
constexpr size_t kTokenBytes = 64;  // a session token in hexadecimal

// Every successful login, registration and validation answers 200 with the service's own session
// encoding.
void writeSession(http::Response& w, const users::Session& s) {
  write(w, 200, [&](json::Writer& jw) { users::WriteSession(jw, s); });
}

// {key: true, ...}; keys given in sorted order.
void writeFlags(http::Response& w, std::initializer_list<std::string_view> keys) {
  // Keys are written in the order given, so {"bound","reauthenticate"} becomes
  // {"bound":true,"reauthenticate":true}.
  write(w, 200, [&](json::Writer& jw) {
    jw.BeginObject();
    for (std::string_view k : keys) jw.Key(k).Bool(true);
    jw.EndObject();
  });
}

// Both limiter refusals use this; userError adds the same header only to its 429 row.
void limited(http::Response& w, std::string_view code, std::string_view message) {
  w.headers.Set("Retry-After", "60");
  writeError(w, 429, code, message);
}

// TapTap's refusal of a code has its own answer where the request says taptap.
void loginError(http::Response& w, std::string_view method, const Error& err) {
  // The method comes from the parsed credential, or from codeLogin's configured method. Any other
  // error, including a refused code for wechat, goes to userError, whose table answers
  // ErrInvalidCode as INVALID_WECHAT_CODE.
  if (method == "taptap" && err.Is(users::ErrInvalidCode)) {
    writeError(w, 400, "INVALID_TAPTAP_CODE", "Login code is invalid or already used");
    return;
  }
  userError(w, err);
}

// The decoder writes through `out`, which must outlive the DecodeObject call; every caller passes
// a local of the same handler.
json::Field stringField(std::string_view key, std::string* out) {
  return {key, [out](const json::Value& v) { return json::ReadString(v, out); }};
}

// The nested credential is decoded with kStrict, so an undeclared key inside it is refused as a
// bad request, just as one at the top level is.
json::Field credentialField(std::string_view key, users::Credential* out) {
  return {key, [out](const json::Value& v) { return users::ReadCredential(v, out, kStrict); }};
}

using UsersPtr = std::shared_ptr<const users::UserService>;

// Login (registering false) and registration.
http::HandlerFunc passwordRoute(UsersPtr users, std::string game_id, bool registering) {
  // game_id is the configured id, not the path's {gameID}; the platform is read from the path on
  // each request.
  return [users = std::move(users), game_id = std::move(game_id),
          registering](http::Request& r) -> http::Response {
    http::Response w;
    users::Credential credential;
    // The whole body is the credential. When readJSON returns false it has already written the
    // error answer, so the handler only returns w.
    if (!readJSON(w, r, [&](const json::Value& v, std::string_view) {
          return users::ReadCredential(v, &credential, kStrict);
        })) {
      return w;
    }
    // The view points into the request, which lives for the whole call.
    const std::string_view platform = r.PathValue("platform");
    Result<users::Session> session =
        registering ? users->RegisterPassword(r.context, game_id, platform, credential)
                    : users->Authenticate(r.context, game_id, platform, credential);
    if (!session) {
      // credential.LoginMethod is filled by the read above, so a refused TapTap code sent to login
      // or register gets INVALID_TAPTAP_CODE.
      loginError(w, credential.LoginMethod, session.error());
      return w;
    }
    writeSession(w, *session);
    return w;
  };
}

http::HandlerFunc identityList(UsersPtr users) {
  return [users = std::move(users)](http::Request& r) -> http::Response {
    http::Response w;
    std::string token;
    // Only sessionToken is accepted; any other key fails the strict read.
    const json::Field fields[] = {stringField("sessionToken", &token)};
    if (!readJSON(w, r, fields)) return w;
    Result<std::vector<std::string>> methods = users->IdentityMethods(r.context, token);
    if (!methods) {
      userError(w, methods.error());
      return w;
    }
    // Methods are written in the service's order, e.g. {"loginMethods":["password","wechat"]}.
    write(w, 200, [&](json::Writer& jw) {
      jw.BeginObject().Key("loginMethods").BeginArray();
      for (const std::string& m : *methods) jw.String(m);
      jw.EndArray().EndObject();
    });
    return w;
  };
}

http::HandlerFunc bindRoute(UsersPtr users) {
  return [users = std::move(users)](http::Request& r) -> http::Response {
    http::Response w;
    std::string token;
    users::Credential credential;
    const json::Field fields[] = {stringField("sessionToken", &token),
                                  credentialField("credential", &credential)};
    if (!readJSON(w, r, fields)) return w;
    // Bind errors go straight to userError, without loginError's TapTap case.
    if (Status s = users->BindIdentity(r.context, token, credential); !s) {
      userError(w, s.error());
      return w;
    }
    // reauthenticate tells the client its session is gone; the tests find the old token invalid
    // after a bind.
    writeFlags(w, {"bound", "reauthenticate"});
    return w;
  };
}

http::HandlerFunc unbindRoute(UsersPtr users) {
  return [users = std::move(users)](http::Request& r) -> http::Response {
    http::Response w;
    std::string token;
    std::string method;
    users::Credential proof;
    const json::Field fields[] = {stringField("sessionToken", &token),
                                  stringField("loginMethod", &method),
                                  credentialField("proof", &proof)};
    if (!readJSON(w, r, fields)) return w;
    // The method to drop is a bare string, while the proof is a full credential checked by the
    // service.
    if (Status s = users->UnbindIdentity(r.context, token, method, proof); !s) {
      userError(w, s.error());
      return w;
    }
    writeFlags(w, {"reauthenticate", "unbound"});
    return w;
  };
}

void moduleUnavailable(http::Response& w) {
  writeError(w, 503, "NOT_READY", "User module is unavailable");
}

}  // namespace

http::HandlerFunc limitAuthentication(UsersPtr users, std::shared_ptr<limiter> login,
                                      http::HandlerFunc next) {
  return [users = std::move(users), login = std::move(login),
          next = std::move(next)](http::Request& r) -> http::Response {
    http::Response w;
    // The service is checked before the limiter, so a missing service spends no budget.
    if (!users) {
      writeError(w, 503, "NOT_READY", "User storage unavailable");
      return w;
    }
    // The slot is a local that lives until next(r) returns, so it counts running handlers; a slot
    // refused here never reaches the inner handler.
    limiter::Slot slot = login->enter();
    if (!slot) {
      limited(w, "AUTH_LIMIT", "Authentication rate or concurrency limit exceeded");
      return w;
    }
    return next(r);
  };
}

Status registerAuthentication(http::Router& router, UsersPtr users, const Guard& guard,
                              std::shared_ptr<limiter> login, std::string game_id) {
  // Pairs a path pattern with its inner handler until each handler is wrapped below.
  struct Route {
    std::string_view pattern;
    http::HandlerFunc handler;
  };
  // Without a service the inner handlers are never reached: the wrapper
  // answers first.
  Route routes[] = {
      {"/v1/games/{gameID}/auth/{platform}/login", passwordRoute(users, game_id, false)},
      {"/v1/games/{gameID}/auth/{platform}/register", passwordRoute(users, game_id, true)},
      {"/v1/games/{gameID}/users/identities/list", identityList(users)},
      {"/v1/games/{gameID}/users/identities/bind", bindRoute(users)},
      {"/v1/games/{gameID}/users/identities/unbind", unbindRoute(users)},
  };
  // Every route is wrapped around the one `login` limiter, which codeLogin also uses, so all of
  // these draw on a single budget.
  for (Route& route : routes) {
    // Each route takes the default body cap and POST only; the guard wraps the limited handler
    // from outside.
    TAVRIN_TRY(router.Handle(
        "POST", route.pattern,
        guard(http::Handler{.serve = limitAuthentication(users, login, std::move(route.handler)),
                            .body_cap = static_cast<size_t>(kDefaultBodyCap)})));
  }
  return OkStatus();
}

http::HandlerFunc codeLogin(UsersPtr users, std::shared_ptr<limiter> login, std::string game_id,
                            std::string method) {
  return [users = std::move(users), login = std::move(login), game_id = std::move(game_id),
          method = std::move(method)](http::Request& r) -> http::Response {
    http::Response w;
    // The order is: service, then limiter, then body. A malformed body or a bad code therefore
    // still spends a limiter slot.
    if (!users) {
      moduleUnavailable(w);
      return w;
    }
    limiter::Slot slot = login->enter();
    if (!slot) {
      limited(w, "LOGIN_LIMIT", "Login rate or concurrency limit exceeded");
      return w;
    }
    std::string code;
    const json::Field fields[] = {stringField("code", &code)};
    if (!readJSON(w, r, fields)) return w;
    // "" fails the empty test and "abc " fails the edge-space test. Both get the same 400 answer
    // without a provider call.
    if (code.empty() || code.size() > kMaxCodeBytes || text::HasEdgeSpace(code)) {
      writeError(w, 400, "INVALID_REQUEST", "A valid platform login code is required");
      return w;
    }
    // method is fixed when the handler is built, e.g. "wechat" for .../users/wechat-login.
    Result<users::Session> session = users->LoginPlatform(r.context, game_id, method, code);
    if (!session) {
      loginError(w, method, session.error());
      return w;
    }
    writeSession(w, *session);
    return w;
  };
}

http::HandlerFunc sessionAction(UsersPtr users, std::string game_id, std::string action) {
  // Computed once; any action other than "logout" validates the token.
  const bool logout = action == "logout";
  return [users = std::move(users), game_id = std::move(game_id),
          logout](http::Request& r) -> http::Response {
    http::Response w;
    if (!users) {
      moduleUnavailable(w);
      return w;
    }
    std::string token;
    const json::Field fields[] = {stringField("sessionToken", &token)};
    if (!readJSON(w, r, fields)) return w;
    // No token of another length was ever issued: spare the database.
    if (token.size() != kTokenBytes) {
      userError(w, Error(users::ErrInvalidSession));
      return w;
    }
    // A logout answers {"loggedOut":true} whenever the service reports no error.
    if (logout) {
      if (Status s = users->Logout(r.context, game_id, token); !s) {
        userError(w, s.error());
        return w;
      }
      writeFlags(w, {"loggedOut"});
      return w;
    }
    // The validate answer is the session as the service returns it.
    Result<users::Session> session = users->Validate(r.context, game_id, token);
    if (!session) {
      userError(w, session.error());
      return w;
    }
    writeSession(w, *session);
    return w;
  };
}

void userError(http::Response& w, const Error& err) {
  // One row of the table: an error kind with its status, code and message.
  struct Row {
    const ErrorKind* kind;
    int status;
    std::string_view code;
    std::string_view message;
  };
  // Rows are tried in order and the first kind that err Is wins, through wrapping and causes. So
  // an ErrInvalidCredentials caused by ErrInvalidCode answers INVALID_WECHAT_CODE.
  static constexpr Row kTable[] = {
      {&users::ErrInvalidCode, 400, "INVALID_WECHAT_CODE", "Login code is invalid or already used"},
      {&users::ErrUnsupportedMethod, 400, "UNSUPPORTED_LOGIN_METHOD",
       "Only password, wechat and taptap are supported"},
      {&users::ErrMethodDisabled, 503, "LOGIN_METHOD_DISABLED",
       "Login method is not configured for this platform"},
      {&users::ErrInvalidCredentials, 401, "INVALID_CREDENTIALS", "Invalid login credentials"},
      {&users::ErrIdentityConflict, 409, "IDENTITY_CONFLICT",
       "Login identity conflict or last available method"},
      {&users::ErrRateLimited, 429, "AUTH_LIMIT", "Authentication rate exceeded"},
      {&users::ErrBusy, 503, "AUTH_BUSY", "Authentication is busy"},
      {&users::ErrPlatformDisabled, 503, "PLATFORM_DISABLED", "Login platform is not configured"},
      {&users::ErrTapTapUnavailable, 502, "TAPTAP_UNAVAILABLE",
       "TapTap login is temporarily unavailable"},
      {&users::ErrWechatUnavailable, 502, "WECHAT_UNAVAILABLE",
       "WeChat login is temporarily unavailable"},
      {&users::ErrInvalidSession, 401, "INVALID_SESSION", "Session is invalid or expired"},
  };
  for (const Row& row : kTable) {
    if (!err.Is(*row.kind)) continue;
    // Only the ErrRateLimited row has 429, and it is the only row that sets Retry-After.
    if (row.status == 429) w.headers.Set("Retry-After", "60");
    writeError(w, row.status, row.code, row.message);
    return;
  }
  // Any kind outside the table, such as a failure of a closed database, ends here.
  writeError(w, 503, "STORAGE_UNAVAILABLE", "User storage is temporarily unavailable");
}

bool authMethodEnabled(const users::UserService* users, std::string_view method) {
  if (users == nullptr) return false;
  // Scans every platform's list and returns true at the first match: "taptap" is enabled if any
  // one platform lists it.
  for (const auto& [platform, methods] : users->Methods()) {
    for (const std::string& m : methods) {
      if (m == method) return true;
    }
  }
  return false;
}

}  // namespace tavrin::httpapi
