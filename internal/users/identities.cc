// Sessions and login identities: validation, logout, and listing, binding
// and unbinding the login methods of a session's player.

#include <utility>

#include "internal/users/password.h"
#include "internal/users/service.h"
#include "internal/users/statements.h"

namespace tavrin::users {
namespace {

// Finds a live session by token hash within this game. The join on players with the same game id
// supplies the platform, and expires_at>? ends a session exactly at its expiry millisecond.
constexpr std::string_view kValidate =
    "SELECT s.player_id,p.platform,s.login_method,s.expires_at FROM sessions s JOIN players p ON "
    "p.player_id=s.player_id AND p.game_id=s.game_id WHERE s.token_hash=? AND s.game_id=? AND "
    "s.revoked_at IS NULL AND s.expires_at>?";
// The revoked_at IS NULL guard keeps the first revocation time, so a second logout changes nothing
// and still succeeds.
constexpr std::string_view kLogout =
    "UPDATE sessions SET revoked_at=? WHERE token_hash=? AND game_id=? AND revoked_at IS NULL";
constexpr std::string_view kListMethods =
    "SELECT login_method FROM login_identities WHERE player_id=? ORDER BY login_method";
// Counted inside the bind or unbind transaction to re-check the session after the slow proof. A
// result of exactly 1 means the session is still live for this player and game.
constexpr std::string_view kCheckSession =
    "SELECT COUNT(*) FROM sessions WHERE token_hash=? AND player_id=? AND game_id=? AND "
    "revoked_at IS NULL AND expires_at>?";
constexpr std::string_view kCountMethod =
    "SELECT COUNT(*) FROM login_identities WHERE player_id=? AND login_method=?";
// Ends every unrevoked session of the player, not just the caller's.
constexpr std::string_view kRevokePlayer =
    "UPDATE sessions SET revoked_at=? WHERE player_id=? AND revoked_at IS NULL";
constexpr std::string_view kPlayerMethods =
    "SELECT login_method FROM login_identities WHERE player_id=?";
constexpr std::string_view kDeleteIdentity =
    "DELETE FROM login_identities WHERE player_id=? AND login_method=?";
constexpr std::string_view kDeleteAccount = "DELETE FROM password_accounts WHERE player_id=?";

// Token length in characters; Validate and Logout refuse any other length before touching the
// database.
constexpr size_t kTokenLength = 64;

// The only login methods the service knows; stored method values are filtered by this before
// asking whether the configuration enables them.
bool ValidMethod(std::string_view m) { return m == "password" || m == "wechat" || m == "taptap"; }

// Every row of a one-column text query, read to the end so the result set
// gives its connection back before the next statement.
Result<std::vector<std::string>> ReadColumn(sql::Rows rows) {
  std::vector<std::string> out;
  for (;;) {
    TAVRIN_ASSIGN_OR_RETURN(bool more, rows.Next());
    if (!more) break;
    std::string v;
    TAVRIN_TRY(rows.row().Scan(&v));
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace

Result<Session> UserService::Validate(const Context& ctx, std::string_view game_id,
                                      std::string_view token) const {
  // Cheap checks come first: a token of the wrong length or another game's id fails with
  // ErrInvalidSession without any query.
  if (game_id != gameID_ || token.size() != kTokenLength) return Fail(ErrInvalidSession);
  // Only the token's hash is compared, and nowMilli() is the bound that expires_at must exceed.
  TAVRIN_ASSIGN_OR_RETURN(auto row,
                          db_->QueryRow(ctx, kValidate, {hashToken(token), gameID_, nowMilli()}));
  // No row covers unknown, revoked and expired tokens alike, so the caller cannot tell which case
  // it was.
  if (!row) return Fail(ErrInvalidSession);
  std::string player_id, platform, method;
  int64_t expires_at = 0;
  TAVRIN_TRY(row->Scan(&player_id, &platform, &method, &expires_at));
  // A method the configuration no longer offers ends its sessions.
  if (!ValidMethod(method) || !enabled(platform, method)) return Fail(ErrInvalidSession);
  Session s;
  // The Player is built from the joined row and this service's own game id.
  s.Player = Player{std::move(platform), std::move(player_id), gameID_};
  s.LoginMethod = std::move(method);
  s.ExpiresAt = Time::FromUnixMilli(expires_at);
  return s;
}

Status UserService::Logout(const Context& ctx, std::string_view game_id,
                           std::string_view token) const {
  // Same shape checks as Validate. A well-formed token that matches no live session still returns
  // OK, because the UPDATE simply changes no rows.
  if (game_id != gameID_ || token.size() != kTokenLength) return Fail(ErrInvalidSession);
  TAVRIN_TRY(db_->Exec(ctx, kLogout, {nowMilli(), hashToken(token), gameID_}));
  return OkStatus();
}

Result<std::vector<std::string>> UserService::IdentityMethods(const Context& ctx,
                                                              std::string_view token) const {
  // Validate checks the token; the list is then read by player id and comes back sorted by method
  // name.
  TAVRIN_ASSIGN_OR_RETURN(Session s, Validate(ctx, gameID_, token));
  TAVRIN_ASSIGN_OR_RETURN(sql::Rows rows, db_->Query(ctx, kListMethods, {s.Player.PlayerID}));
  return ReadColumn(std::move(rows));
}

Status UserService::checkSessionTx(const Context& ctx, sql::Tx& tx, std::string_view token,
                                   std::string_view player_id) const {
  // Run on tx after the binding lock, so a logout that landed while the proof was running is seen
  // here.
  TAVRIN_ASSIGN_OR_RETURN(
      auto row,
      tx.QueryRow(ctx, kCheckSession, {hashToken(token), player_id, gameID_, nowMilli()}));
  int64_t count = 0;
  if (row) TAVRIN_TRY(row->Scan(&count));
  // A missing row leaves count at 0, which fails the same way as a revoked or expired session.
  if (count != 1) return Fail(ErrInvalidSession);
  return OkStatus();
}

Status UserService::BindIdentity(const Context& ctx, std::string_view token,
                                 const Credential& credential) const {
  // This first validation supplies the platform and player id the proof needs; checkSessionTx
  // repeats the check inside the transaction.
  TAVRIN_ASSIGN_OR_RETURN(Session s, Validate(ctx, gameID_, token));
  const std::string& platform = s.Player.Platform;
  const std::string& player_id = s.Player.PlayerID;
  const std::string& method = credential.LoginMethod;
  // A password is proven as a registration: a new encoding, no account read.
  // The slow work (Argon2id or the exchange) runs before the transaction.
  TAVRIN_ASSIGN_OR_RETURN(Proof p, proof(ctx, platform, method == "password", credential));

  // From here an early return before Commit keeps none of the writes.
  TAVRIN_ASSIGN_OR_RETURN(std::unique_ptr<sql::Tx> tx, db_->Begin(ctx));
  // The lock statement runs before the session check and the ownership read, so both are judged
  // with it held.
  TAVRIN_TRY(tx->Exec(ctx, stmt::kLockBinding));
  TAVRIN_TRY(checkSessionTx(ctx, *tx, token, player_id));
  TAVRIN_ASSIGN_OR_RETURN(std::optional<std::string> owner,
                          ownerTx(ctx, *tx, platform, method, p.subject));
  // An identity owned by another player is a conflict; one already owned by the caller commits
  // with no change and no revocation.
  if (owner) {
    if (*owner != player_id) return Fail(ErrIdentityConflict);
    // Already the player's: nothing changes, the old password stays.
    return tx->Commit();
  }

  // Counts the player's identities of this method. A player holds at most one per method, so
  // binding a second WeChat openid is a conflict.
  TAVRIN_ASSIGN_OR_RETURN(auto row, tx->QueryRow(ctx, kCountMethod, {player_id, method}));
  int64_t count = 0;
  if (row) TAVRIN_TRY(row->Scan(&count));
  if (count > 0) return Fail(ErrIdentityConflict);
  // For a password, the identity row and the account row with the new encoding are written in the
  // same transaction.
  TAVRIN_TRY(attachTx(ctx, *tx, platform, method, p.subject, player_id));
  if (method == "password") {
    TAVRIN_TRY(tx->Exec(ctx, stmt::kInsertAccount,
                        {player_id, gameID_, platform, p.subject, p.password_hash}));
  }
  // Every session of the player ends, the one used included, so the player must log in again under
  // the new set of methods.
  TAVRIN_TRY(tx->Exec(ctx, kRevokePlayer, {nowMilli(), player_id}));
  return tx->Commit();
}

Status UserService::UnbindIdentity(const Context& ctx, std::string_view token,
                                   std::string_view login_method,
                                   const Credential& proof_credential) const {
  // An unknown target method fails as bad credentials before the token is validated.
  if (!ValidMethod(login_method)) return Fail(ErrInvalidCredentials);
  TAVRIN_ASSIGN_OR_RETURN(Session s, Validate(ctx, gameID_, token));
  const std::string& platform = s.Player.Platform;
  const std::string& player_id = s.Player.PlayerID;
  // The proof is checked as a login rather than a registration, and it may use any method the
  // player holds, not only the one being removed.
  TAVRIN_ASSIGN_OR_RETURN(Proof p, proof(ctx, platform, false, proof_credential));

  TAVRIN_ASSIGN_OR_RETURN(std::unique_ptr<sql::Tx> tx, db_->Begin(ctx));
  TAVRIN_TRY(tx->Exec(ctx, stmt::kLockBinding));
  TAVRIN_TRY(checkSessionTx(ctx, *tx, token, player_id));
  TAVRIN_ASSIGN_OR_RETURN(std::optional<std::string> owner,
                          ownerTx(ctx, *tx, platform, proof_credential.LoginMethod, p.subject));
  // A proof whose subject belongs to no one, or to another player, is refused the same way.
  if (!owner || *owner != player_id) return Fail(ErrInvalidCredentials);
  if (proof_credential.LoginMethod == "password") {
    // For a password proof, the stored account value must equal p.password_hash; a missing account
    // is its own error.
    TAVRIN_ASSIGN_OR_RETURN(auto row, tx->QueryRow(ctx, stmt::kAccountOfPlayer, {player_id}));
    if (!row) return Fail(Error("password account not found"));
    std::string stored;
    TAVRIN_TRY(row->Scan(&stored));
    if (stored != p.password_hash) return Fail(ErrInvalidCredentials);
  }

  TAVRIN_ASSIGN_OR_RETURN(sql::Rows rows, tx->Query(ctx, kPlayerMethods, {player_id}));
  TAVRIN_ASSIGN_OR_RETURN(std::vector<std::string> methods, ReadColumn(std::move(rows)));
  bool bound = false;
  bool remains = false;
  // bound records whether the target is held. remains needs some other held method that is still
  // valid and enabled on the player's platform. For example, a player holding password and wechat,
  // where only password is offered, cannot remove password.
  for (const auto& m : methods) {
    if (m == login_method) {
      bound = true;
    } else if (ValidMethod(m) && enabled(platform, m)) {
      remains = true;
    }
  }
  // Both cases give ErrIdentityConflict: a target that was never bound, and a target that is the
  // last usable method.
  if (!bound || !remains) return Fail(ErrIdentityConflict);

  TAVRIN_TRY(tx->Exec(ctx, kDeleteIdentity, {player_id, login_method}));
  // Removing the password identity also deletes its account row, which frees the login name for a
  // new registration.
  if (login_method == "password") TAVRIN_TRY(tx->Exec(ctx, kDeleteAccount, {player_id}));
  // As with binding, all of the player's sessions end.
  TAVRIN_TRY(tx->Exec(ctx, kRevokePlayer, {nowMilli(), player_id}));
  return tx->Commit();
}

}  // namespace tavrin::users
