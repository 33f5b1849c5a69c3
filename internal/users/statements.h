// The statements the account service's files share. Internal to the package.
//
// Each is written once with "?" placeholders in the form that also survives
// the PostgreSQL rewrite; keep them byte for byte.
#pragma once

#include <string_view>

namespace tavrin::users::stmt {

// Changes nothing; on SQLite it takes the write lock with the transaction's
// first statement, so read-then-write transactions run one after the other.
inline constexpr std::string_view kLockBinding =
    "UPDATE instance_binding SET game_id=game_id WHERE id=1";
inline constexpr std::string_view kOwner =
    "SELECT player_id FROM login_identities WHERE game_id=? AND platform=? AND login_method=? "
    "AND issuer=? AND subject_hash=?";
inline constexpr std::string_view kAccountOfPlayer =
    "SELECT password_hash FROM password_accounts WHERE player_id=?";
inline constexpr std::string_view kInsertAccount =
    "INSERT INTO password_accounts(player_id,game_id,platform,login_name,password_hash) "
    "VALUES(?,?,?,?,?)";

}  // namespace tavrin::users::stmt
