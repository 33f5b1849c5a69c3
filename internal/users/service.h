// The account service of one game: password, WeChat and TapTap login,
// registration, sessions and the binding and unbinding of login methods.
//
// A UserService is built once by NewAuthService from the game's database
// handle and settings and never changes afterwards; it is safe for concurrent
// use by any number of request tasks. All consistency comes from database
// transactions. The one shared limit is the process-wide pair of password
// slots: a third concurrent Argon2id computation is refused with ErrBusy,
// never queued. Argon2id work and provider exchanges never run inside a
// transaction, since a transaction holds the store's only connection.
//
// Error texts are fixed; no token, password, openid or secret appears in one.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/error.h"
#include "internal/platform/json/json.h"
#include "internal/platform/sql/sql.h"
#include "internal/platform/time/time.h"
#include "internal/users/provider.h"

namespace tavrin::users {

// The account errors, in order of declaration; tested by kind.
extern const ErrorKind ErrUnsupportedMethod;   // "unsupported login method"
extern const ErrorKind ErrMethodDisabled;      // "login method is not enabled"
extern const ErrorKind ErrInvalidCredentials;  // "invalid login credentials"
extern const ErrorKind ErrIdentityConflict;    // "login identity conflict"
extern const ErrorKind ErrRateLimited;         // "authentication rate limited"
extern const ErrorKind ErrBusy;                // "authentication busy"
extern const ErrorKind ErrTapTapUnavailable;   // "TapTap service unavailable"
extern const ErrorKind ErrPlatformDisabled;    // "login platform is not enabled"
extern const ErrorKind ErrInvalidCode;         // "invalid login code"
extern const ErrorKind ErrWechatUnavailable;   // "WeChat service unavailable"
extern const ErrorKind ErrInvalidSession;      // "invalid or expired session"

// A player as the API shows it. JSON keys: platform, playerId, gameId.
struct Player {
  std::string Platform;
  std::string PlayerID;
  std::string GameID;
};

// A login session. JSON keys: player, loginMethod, sessionToken (absent when
// empty: only the answer that opens a session carries it), expiresAt (UTC,
// RFC 3339 with as many fractional digits as the value needs).
struct Session {
  users::Player Player;
  std::string LoginMethod;
  std::string SessionToken;
  Time ExpiresAt;
};

// The credential of a request. JSON keys: loginMethod, code, loginName,
// password (the last three absent when empty).
struct Credential {
  std::string LoginMethod;
  std::string Code;
  std::string LoginName;
  std::string Password;
  // Set by ReadCredential when the password as sent was not UTF-8 (the
  // reader folded it to U+FFFD, so Password is no longer what was sent).
  bool PasswordFolded = false;
};

// Platform -> login methods.
using MethodMap = std::map<std::string, std::vector<std::string>>;

void WritePlayer(json::Writer& w, const Player& p);
void WriteSession(json::Writer& w, const Session& s);
void WriteCredential(json::Writer& w, const Credential& c);
// Keys in sorted order; an empty list is written as [].
void WriteMethods(json::Writer& w, const MethodMap& methods);
// Keys matched as json::DecodeObject does; request bodies pass
// disallow_unknown_fields. A null member leaves its field unchanged. This is
// the one reader of passwords: it keeps whether the password was folded.
// A password must be 8 to 128 bytes of UTF-8 text without NUL, exactly as
// sent; any other is refused like one of the wrong length, so that two
// different byte strings never open one account.
Status ReadCredential(const json::Value& v, Credential* out, const json::DecodeOptions& opts = {});

// Makes a player id from a prefix and a time (NewPlayerID in production).
using PlayerIDGenerator = std::function<Result<std::string>(std::string_view prefix, Time t)>;

// The clock and the id maker, replaceable by tests.
struct Seams {
  std::function<Time()> now;   // nanosecond precision; unset: the wall clock
  PlayerIDGenerator generate;  // unset: NewPlayerID
};

class UserService;

// Every new session first removes at most this many expired sessions of the
// store, the oldest first, in the login's transaction; later logins remove the
// rest. Each removed row dirties a page of the table and of each of its
// indexes (token digests scatter), so the step bounds what one login writes.
inline constexpr int64_t kPurgeStep = 64;

// Builds the service; never fails. `issuers` maps a code method to the
// application id its identities are stored under (the method's own name when
// none is given); `ttl` is the session lifetime.
UserService NewAuthService(std::shared_ptr<sql::DB> db, std::string game_id, std::string prefix,
                           const MethodMap& platforms, const Providers& providers,
                           const std::map<std::string, std::string>& issuers,
                           std::chrono::nanoseconds ttl, Seams seams = {});

class UserService {
 public:
  // Platform -> the methods usable now, each list sorted by name; a platform
  // where none is usable maps to an empty list.
  MethodMap Methods() const;
  // A ping of the database.
  Status Ready(const Context& ctx) const;

  // Logs in with any method; a code login creates the player on first use.
  Result<Session> Authenticate(const Context& ctx, std::string_view game_id,
                               std::string_view platform, const Credential& credential) const;
  // Authenticate on the platform named like the method, with only a code.
  Result<Session> LoginPlatform(const Context& ctx, std::string_view game_id,
                                std::string_view method, std::string_view code) const;
  // Creates a player with a password account.
  Result<Session> RegisterPassword(const Context& ctx, std::string_view game_id,
                                   std::string_view platform, const Credential& credential) const;

  // The live session of `token`, without the token. Every refusal is
  // ErrInvalidSession.
  Result<Session> Validate(const Context& ctx, std::string_view game_id,
                           std::string_view token) const;
  // Ends the session; a token that matches no live session succeeds too.
  Status Logout(const Context& ctx, std::string_view game_id, std::string_view token) const;
  // The login methods of the session's player, in name order.
  Result<std::vector<std::string>> IdentityMethods(const Context& ctx,
                                                   std::string_view token) const;
  // Adds a login method to the session's player and ends all its sessions;
  // an identity the player owns already succeeds without change.
  Status BindIdentity(const Context& ctx, std::string_view token,
                      const Credential& credential) const;
  // Removes `login_method` from the session's player, proven by a fresh
  // credential of the same player, and ends all its sessions.
  Status UnbindIdentity(const Context& ctx, std::string_view token, std::string_view login_method,
                        const Credential& proof) const;

 private:
  friend UserService NewAuthService(std::shared_ptr<sql::DB> db, std::string game_id,
                                    std::string prefix, const MethodMap& platforms,
                                    const Providers& providers,
                                    const std::map<std::string, std::string>& issuers,
                                    std::chrono::nanoseconds ttl, Seams seams);
  UserService() = default;

  struct Proof {
    std::string subject;
    std::string password_hash;
  };

  bool enabled(std::string_view platform, std::string_view method) const;
  std::string issuer(std::string_view method) const;
  Status admit(const Context& ctx, std::string_view platform, std::string_view method,
               std::string_view login_name) const;
  Result<Proof> proof(const Context& ctx, std::string_view platform, bool registering,
                      const Credential& credential) const;
  Result<Session> resolve(const Context& ctx, std::string_view platform, std::string_view method,
                          std::string_view subject, std::string_view password_hash,
                          bool registering) const;
  // nullopt asks for another try (the player id was taken).
  Result<std::optional<Session>> resolveAttempt(const Context& ctx, std::string_view platform,
                                                std::string_view method, std::string_view subject,
                                                std::string_view password_hash,
                                                bool registering) const;
  Status attachTx(const Context& ctx, sql::Tx& tx, std::string_view platform,
                  std::string_view method, std::string_view subject,
                  std::string_view player_id) const;
  Result<Session> sessionTx(const Context& ctx, sql::Tx& tx, std::string_view player_id,
                            std::string_view platform, std::string_view method) const;
  Status checkSessionTx(const Context& ctx, sql::Tx& tx, std::string_view token,
                        std::string_view player_id) const;
  // The owner of an identity of the game, or nullopt.
  Result<std::optional<std::string>> ownerTx(const Context& ctx, sql::Tx& tx,
                                             std::string_view platform, std::string_view method,
                                             std::string_view subject) const;
  int64_t nowMilli() const { return now_().UnixMilli(); }

  std::shared_ptr<sql::DB> db_;
  std::string gameID_;
  std::string prefix_;
  Providers providers_;
  std::map<std::string, std::string> issuers_;
  MethodMap platforms_;
  std::chrono::nanoseconds ttl_{0};
  std::function<Time()> now_;
  PlayerIDGenerator generate_;
};

}  // namespace tavrin::users
