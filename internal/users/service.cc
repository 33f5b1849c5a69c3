/*
 * Implements one game's account service: JSON reading and writing of its records, construction
 * from settings, and login and password registration. Construction keeps only known platforms and
 * methods, and only code methods that have a provider, so later checks need no config validation.
 * A login first runs proof outside any transaction: checks, rate counting and the Argon2id work or
 * provider exchange. It then runs resolve, which in one transaction finds or creates the player,
 * identity and account, writes a session and commits. When a generated player id is already taken,
 * resolve retries the whole transaction.
 */
#include "internal/users/service.h"

#include <algorithm>
#include <utility>

#include "internal/platform/crypto/crypto.h"
#include "internal/platform/text/text.h"
#include "internal/users/password.h"
#include "internal/users/playerid.h"
#include "internal/users/statements.h"

namespace tavrin::users {

const ErrorKind ErrUnsupportedMethod{"unsupported login method"};
const ErrorKind ErrMethodDisabled{"login method is not enabled"};
const ErrorKind ErrInvalidCredentials{"invalid login credentials"};
const ErrorKind ErrIdentityConflict{"login identity conflict"};
const ErrorKind ErrRateLimited{"authentication rate limited"};
const ErrorKind ErrBusy{"authentication busy"};
const ErrorKind ErrTapTapUnavailable{"TapTap service unavailable"};
const ErrorKind ErrPlatformDisabled{"login platform is not enabled"};
const ErrorKind ErrInvalidCode{"invalid login code"};
const ErrorKind ErrWechatUnavailable{"WeChat service unavailable"};
const ErrorKind ErrInvalidSession{"invalid or expired session"};

namespace {

// Fixed-window counter per bucket, bound as (bucket, now, now-window, now-window). If the stored
// window began before now-window, the count restarts at 1 and the window restarts at now;
// otherwise the count grows by one. RETURNING gives the count including this attempt. Example:
// with the window starting at t0, the 31st attempt before t0+900000 returns 31, while an attempt
// at t0+900001 returns 1.
constexpr std::string_view kAdmit =
    "INSERT INTO auth_buckets(bucket,window_at,attempts) VALUES(?,?,1) ON CONFLICT(bucket) DO "
    "UPDATE SET attempts=CASE WHEN auth_buckets.window_at<? THEN 1 ELSE auth_buckets.attempts+1 "
    "END,window_at=CASE WHEN auth_buckets.window_at<? THEN excluded.window_at ELSE "
    "auth_buckets.window_at END RETURNING attempts";
// Looked up by the normalized login name, so the name as typed never reaches the query.
constexpr std::string_view kAccountByName =
    "SELECT password_hash FROM password_accounts WHERE game_id=? AND platform=? AND login_name=?";
// A taken player id inserts nothing and reports zero rows instead of failing, which resolveAttempt
// reads as a request to retry.
constexpr std::string_view kInsertPlayer =
    "INSERT INTO players(player_id,game_id,platform,created_at) VALUES(?,?,?,?) ON CONFLICT DO "
    "NOTHING";
// Has no conflict clause, so a failure of this insert returns an error from attachTx rather than
// being skipped.
constexpr std::string_view kInsertIdentity =
    "INSERT INTO login_identities(game_id,platform,login_method,issuer,subject_hash,player_id,"
    "created_at) VALUES(?,?,?,?,?,?,?)";
// The oldest expired sessions first, a bounded number per login: a purge of
// every one would hold the writer for seconds after a mass expiry. Validation
// checks the expiry itself, so a row left here never validates.
constexpr std::string_view kDeleteExpired =
    "DELETE FROM sessions WHERE token_hash IN (SELECT token_hash FROM sessions WHERE "
    "expires_at<=? ORDER BY expires_at LIMIT ?)";
// Stores only the hash of the token; the token itself leaves in the Session only.
constexpr std::string_view kInsertSession =
    "INSERT INTO sessions(token_hash,player_id,game_id,login_method,expires_at,created_at) "
    "VALUES(?,?,?,?,?,?)";

// 15 minutes in milliseconds (15 × 60 × 1000).
constexpr int64_t kWindowMillis = 900000;
// Compared with >, so 30 attempts per window pass and the 31st is refused.
constexpr int64_t kMaxAttempts = 30;
// Password bounds count bytes, not characters: four two-byte UTF-8 characters make 8 and pass.
constexpr size_t kMinPassword = 8;
constexpr size_t kMaxPassword = 128;
// Caps a code before it is sent to a provider.
constexpr size_t kMaxCode = 512;
constexpr size_t kMaxSubject = 256;
// Only player-id collisions use these tries; any other failure ends resolve at once.
constexpr int kResolveTries = 32;

bool ValidMethod(std::string_view m) { return m == "password" || m == "wechat" || m == "taptap"; }
bool ValidPlatform(std::string_view p) { return p == "app" || p == "wechat" || p == "taptap"; }
// The methods proven by exchanging a provider code rather than a password.
bool CodeMethod(std::string_view m) { return m == "wechat" || m == "taptap"; }

// Hashing text the reader folded would let other bytes open the account;
// a NUL cuts the text short in C-string clients, so what a player types
// would not be what was hashed.
bool UsablePassword(const Credential& c) {
  return c.Password.size() >= kMinPassword && c.Password.size() <= kMaxPassword &&
         !c.PasswordFolded && text::Storable(c.Password);
}

}  // namespace

// ---- Records ----

void WritePlayer(json::Writer& w, const Player& p) {
  w.BeginObject();
  w.Key("platform").String(p.Platform);
  w.Key("playerId").String(p.PlayerID);
  w.Key("gameId").String(p.GameID);
  w.EndObject();
}

void WriteSession(json::Writer& w, const Session& s) {
  w.BeginObject();
  w.Key("player");
  WritePlayer(w, s.Player);
  w.Key("loginMethod").String(s.LoginMethod);
  // Omitted when empty, which is how an answer without a live token leaves it out.
  if (!s.SessionToken.empty()) w.Key("sessionToken").String(s.SessionToken);
  w.Key("expiresAt").String(s.ExpiresAt.UTC().RFC3339());
  w.EndObject();
}

void WriteCredential(json::Writer& w, const Credential& c) {
  w.BeginObject();
  w.Key("loginMethod").String(c.LoginMethod);
  if (!c.Code.empty()) w.Key("code").String(c.Code);
  if (!c.LoginName.empty()) w.Key("loginName").String(c.LoginName);
  if (!c.Password.empty()) w.Key("password").String(c.Password);
  w.EndObject();
}

void WriteMethods(json::Writer& w, const MethodMap& methods) {
  w.BeginObject();
  for (const auto& [platform, list] : methods) {
    w.Key(platform).BeginArray();
    for (const auto& m : list) w.String(m);
    w.EndArray();
  }
  w.EndObject();
}

Status ReadCredential(const json::Value& v, Credential* out, const json::DecodeOptions& opts) {
  const json::Field fields[] = {
      {"loginMethod",
       [out](const json::Value& f) { return json::ReadString(f, &out->LoginMethod); }},
      {"code", [out](const json::Value& f) { return json::ReadString(f, &out->Code); }},
      {"loginName", [out](const json::Value& f) { return json::ReadString(f, &out->LoginName); }},
      {"password",
       [out](const json::Value& f) {
         // Read before the string itself; a member that is not a string leaves the flag as it was.
         if (f.is_string()) out->PasswordFolded = f.folded();
         return json::ReadString(f, &out->Password);
       }},
  };
  return json::DecodeObject(v, fields, opts);
}

// ---- Construction ----

UserService NewAuthService(std::shared_ptr<sql::DB> db, std::string game_id, std::string prefix,
                           const MethodMap& platforms, const Providers& providers,
                           const std::map<std::string, std::string>& issuers,
                           std::chrono::nanoseconds ttl, Seams seams) {
  UserService s;
  s.db_ = std::move(db);
  s.gameID_ = std::move(game_id);
  s.prefix_ = std::move(prefix);
  s.ttl_ = ttl;
  s.now_ = seams.now ? std::move(seams.now) : [] { return SystemClock().NowTime(); };
  s.generate_ = seams.generate ? std::move(seams.generate)
                               : [](std::string_view p, Time t) { return NewPlayerID(p, t); };
  for (const auto& [method, provider] : providers) {
    // A provider under "password" or any unknown method is dropped, and a null provider counts as
    // none.
    if (!CodeMethod(method) || provider == nullptr) continue;
    s.providers_[method] = provider;
    auto it = issuers.find(method);
    // A missing or empty issuer falls back to the method's name: {"wechat": ""} stores "wechat".
    s.issuers_[method] = (it == issuers.end() || it->second.empty()) ? method : it->second;
  }
  // Set after the loop, so password always uses this fixed issuer.
  s.issuers_["password"] = "local-password";
  for (const auto& [platform, list] : platforms) {
    // An unknown platform is dropped whole; a platform left with no valid method is omitted
    // entirely, so proof answers ErrPlatformDisabled for it.
    if (!ValidPlatform(platform)) continue;
    std::vector<std::string> kept;
    for (const auto& m : list) {
      if (ValidMethod(m)) kept.push_back(m);
    }
    if (!kept.empty()) s.platforms_[platform] = std::move(kept);
  }
  return s;
}

// ---- Methods ----

bool UserService::enabled(std::string_view platform, std::string_view method) const {
  auto it = platforms_.find(std::string(platform));
  if (it == platforms_.end()) return false;
  if (std::find(it->second.begin(), it->second.end(), method) == it->second.end()) return false;
  // A code method listed for the platform still counts as disabled when no provider was kept for
  // it.
  return method == "password" || providers_.contains(std::string(method));
}

std::string UserService::issuer(std::string_view method) const {
  auto it = issuers_.find(std::string(method));
  // Empty for a method without an issuer; callers only reach this after enabled has passed.
  return it == issuers_.end() ? std::string() : it->second;
}

MethodMap UserService::Methods() const {
  MethodMap out;
  for (const auto& [platform, list] : platforms_) {
    // operator[] creates the entry first, so a platform with no usable method still appears, with
    // an empty list.
    std::vector<std::string>& usable = out[platform];
    for (const auto& m : list) {
      if (enabled(platform, m)) usable.push_back(m);
    }
    std::sort(usable.begin(), usable.end());
  }
  return out;
}

Status UserService::Ready(const Context& ctx) const { return db_->Ping(ctx); }

// ---- Proof ----

Status UserService::admit(const Context& ctx, std::string_view platform, std::string_view method,
                          std::string_view login_name) const {
  const int64_t t = nowMilli();
  const int64_t limit = t - kWindowMillis;
  // The bucket joins game, platform, method and normalized name, so spellings that normalize alike
  // share one count across all callers.
  std::string bucket = hashToken(gameID_ + ":" + std::string(platform) + ":" + std::string(method) +
                                 ":" + std::string(login_name));
  // One statement outside any transaction: a count once stored stays, and
  // concurrent attempts each get their own number. QueryRow finishes the
  // statement, so the autocommit write does not stay open.
  TAVRIN_ASSIGN_OR_RETURN(auto row, db_->QueryRow(ctx, kAdmit, {bucket, t, limit, limit}));
  // No returned row means the attempt went uncounted, and it is refused rather than let through.
  if (!row) return Fail(Error("authentication attempt was not counted"));
  int64_t attempts = 0;
  TAVRIN_TRY(row->Scan(&attempts));
  if (attempts > kMaxAttempts) return Fail(ErrRateLimited);
  return OkStatus();
}

Result<UserService::Proof> UserService::proof(const Context& ctx, std::string_view platform,
                                              bool registering,
                                              const Credential& credential) const {
  const std::string& method = credential.LoginMethod;
  // Checked in this order so each refusal names the first thing wrong: method, then platform, then
  // method on that platform.
  if (!ValidMethod(method)) return Fail(ErrUnsupportedMethod);
  if (!platforms_.contains(std::string(platform))) return Fail(ErrPlatformDisabled);
  if (!enabled(platform, method)) return Fail(ErrMethodDisabled);

  if (method == "password") {
    if (!credential.Code.empty() || !UsablePassword(credential)) {
      return Fail(ErrInvalidCredentials);
    }
    // Counting follows normalization and precedes the slot, so a rate-limited attempt never takes
    // a password slot and every attempt is counted.
    TAVRIN_ASSIGN_OR_RETURN(std::string subject, normalizeLogin(credential.LoginName));
    TAVRIN_TRY(admit(ctx, platform, "password", subject));
    std::optional<PasswordSlot> slot = TryPasswordSlot();
    // With no free slot the request is refused at once and never waits.
    if (!slot) return Fail(ErrBusy);
    // Registration hashes without a name lookup; a taken name surfaces later as
    // ErrIdentityConflict, inside the transaction.
    if (registering) {
      TAVRIN_ASSIGN_OR_RETURN(std::string hash, passwordHash(credential.Password));
      return Proof{std::move(subject), std::move(hash)};
    }
    TAVRIN_ASSIGN_OR_RETURN(auto row,
                            db_->QueryRow(ctx, kAccountByName, {gameID_, platform, subject}));
    std::string stored;
    if (row) TAVRIN_TRY(row->Scan(&stored));
    // Checked against the empty text when there is no account, so a missing
    // name costs the same Argon2id work as a wrong password.
    bool match = passwordMatches(credential.Password, stored);
    // A missing account and a wrong password give the same error.
    if (!row || !match) return Fail(ErrInvalidCredentials);
    // Returns the stored hash so resolveAttempt can compare it with the account inside its
    // transaction; a password changed in between is refused there.
    return Proof{std::move(subject), std::move(stored)};
  }

  const std::string& code = credential.Code;
  // A code credential must carry no name or password, and its code must be 1 to 512 bytes with no
  // space at either end.
  if (!credential.LoginName.empty() || !credential.Password.empty() || code.empty() ||
      code.size() > kMaxCode || text::HasEdgeSpace(code)) {
    return Fail(ErrInvalidCode);
  }
  // at() cannot miss here: enabled has already required a provider for this method.
  TAVRIN_ASSIGN_OR_RETURN(std::string subject, providers_.at(method)->Exchange(ctx, code));
  if (subject.empty() || subject.size() > kMaxSubject) return Fail(ErrInvalidCode);
  return Proof{std::move(subject), std::string()};
}

// ---- Login and registration ----

Result<Session> UserService::Authenticate(const Context& ctx, std::string_view game_id,
                                          std::string_view platform,
                                          const Credential& credential) const {
  // A request for another game is refused before any counting or proof work.
  if (game_id != gameID_) return Fail(ErrInvalidCode);
  TAVRIN_ASSIGN_OR_RETURN(Proof p, proof(ctx, platform, false, credential));
  // Passes the proven hash so resolveAttempt can compare it again under the transaction.
  return resolve(ctx, platform, credential.LoginMethod, p.subject, p.password_hash, false);
}

Result<Session> UserService::LoginPlatform(const Context& ctx, std::string_view game_id,
                                           std::string_view method, std::string_view code) const {
  Credential credential;
  credential.LoginMethod = std::string(method);
  credential.Code = std::string(code);
  // The platform is named like the method, so a wechat code logs in on the wechat platform.
  return Authenticate(ctx, game_id, method, credential);
}

Result<Session> UserService::RegisterPassword(const Context& ctx, std::string_view game_id,
                                              std::string_view platform,
                                              const Credential& credential) const {
  // Only password registration exists; other methods create players on first login.
  if (game_id != gameID_ || credential.LoginMethod != "password") {
    return Fail(ErrInvalidCredentials);
  }
  TAVRIN_ASSIGN_OR_RETURN(Proof p, proof(ctx, platform, true, credential));
  return resolve(ctx, platform, "password", p.subject, p.password_hash, true);
}

Result<Session> UserService::resolve(const Context& ctx, std::string_view platform,
                                     std::string_view method, std::string_view subject,
                                     std::string_view password_hash, bool registering) const {
  for (int i = 0; i < kResolveTries; ++i) {
    TAVRIN_ASSIGN_OR_RETURN(
        auto session, resolveAttempt(ctx, platform, method, subject, password_hash, registering));
    // A value means success; nullopt means the generated player id was taken, so another id is
    // tried.
    if (session) return std::move(*session);
  }
  return Fail(Error("player ID generation exhausted"));
}

Result<std::optional<std::string>> UserService::ownerTx(const Context& ctx, sql::Tx& tx,
                                                        std::string_view platform,
                                                        std::string_view method,
                                                        std::string_view subject) const {
  TAVRIN_ASSIGN_OR_RETURN(
      auto row, tx.QueryRow(ctx, stmt::kOwner,
                            {gameID_, platform, method, issuer(method), hashToken(subject)}));
  if (!row) return std::optional<std::string>();
  std::string owner;
  TAVRIN_TRY(row->Scan(&owner));
  return std::optional<std::string>(std::move(owner));
}

Result<std::optional<Session>> UserService::resolveAttempt(
    const Context& ctx, std::string_view platform, std::string_view method,
    std::string_view subject, std::string_view password_hash, bool registering) const {
  using Retry = std::optional<Session>;
  // Rolled back when it goes out of scope uncommitted.
  TAVRIN_ASSIGN_OR_RETURN(std::unique_ptr<sql::Tx> tx, db_->Begin(ctx));
  TAVRIN_TRY(tx->Exec(ctx, stmt::kLockBinding));
  TAVRIN_ASSIGN_OR_RETURN(std::optional<std::string> owner,
                          ownerTx(ctx, *tx, platform, method, subject));

  // Registering a name that already has an identity is a conflict, not a login.
  if (owner && registering) return Fail(ErrIdentityConflict);
  // A password login with no identity fails like a wrong password, even if proof found an account
  // row.
  if (!owner && method == "password" && !registering) return Fail(ErrInvalidCredentials);

  std::string player_id;
  if (owner) {
    if (method == "password") {
      TAVRIN_ASSIGN_OR_RETURN(auto row, tx->QueryRow(ctx, stmt::kAccountOfPlayer, {*owner}));
      if (!row) return Fail(Error("password account not found"));
      std::string stored;
      TAVRIN_TRY(row->Scan(&stored));
      // Compared with the hash proof matched, so a password changed after proof refuses this
      // login.
      if (stored != password_hash) return Fail(ErrInvalidCredentials);
    }
    player_id = std::move(*owner);
  } else {
    // One clock reading feeds both the id generator and the player's created_at.
    const Time t = now_();
    TAVRIN_ASSIGN_OR_RETURN(player_id, generate_(prefix_, t));
    TAVRIN_ASSIGN_OR_RETURN(
        int64_t inserted,
        tx->Exec(ctx, kInsertPlayer, {player_id, gameID_, platform, t.UnixMilli()}));
    // Rolls back the partial transaction so the retry starts a fresh one.
    if (inserted == 0) {
      TAVRIN_TRY(tx->Rollback());
      return Retry();
    }
    // Identity, then password account, join the player in the same transaction.
    TAVRIN_TRY(attachTx(ctx, *tx, platform, method, subject, player_id));
    if (method == "password") {
      TAVRIN_TRY(tx->Exec(ctx, stmt::kInsertAccount,
                          {player_id, gameID_, platform, subject, password_hash}));
    }
  }

  TAVRIN_ASSIGN_OR_RETURN(Session session, sessionTx(ctx, *tx, player_id, platform, method));
  // Player, identity, account and session become visible together, or none does.
  TAVRIN_TRY(tx->Commit());
  return Retry(std::move(session));
}

Status UserService::attachTx(const Context& ctx, sql::Tx& tx, std::string_view platform,
                             std::string_view method, std::string_view subject,
                             std::string_view player_id) const {
  TAVRIN_TRY(tx.Exec(
      ctx, kInsertIdentity,
      {gameID_, platform, method, issuer(method), hashToken(subject), player_id, nowMilli()}));
  return OkStatus();
}

Result<Session> UserService::sessionTx(const Context& ctx, sql::Tx& tx, std::string_view player_id,
                                       std::string_view platform, std::string_view method) const {
  // 32 random bytes give a 64-character hex token.
  std::string token = crypto::HexEncode(crypto::RandomBytes(crypto::SecureRandom(), 32));
  const Time t = now_();
  const Time expires_at = t.UTC().Add(ttl_);
  const int64_t t_ms = t.UnixMilli();
  // Runs before the insert and removes at most kPurgeStep rows; expires_at <= now means a session
  // ending exactly now counts as expired.
  TAVRIN_TRY(tx.Exec(ctx, kDeleteExpired, {t_ms, kPurgeStep}));
  TAVRIN_TRY(tx.Exec(ctx, kInsertSession,
                     {hashToken(token), player_id, gameID_, method, expires_at.UnixMilli(), t_ms}));
  Session s;
  // The player is reported on the platform used for this login.
  s.Player = Player{std::string(platform), std::string(player_id), gameID_};
  s.LoginMethod = std::string(method);
  s.SessionToken = std::move(token);
  s.ExpiresAt = expires_at;
  return s;
}

}  // namespace tavrin::users
