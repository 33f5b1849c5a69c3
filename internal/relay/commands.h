// The rows of the platform's gift-code commands in the relay's store
// (`code_commands`): their digest and the statements that write and page
// them, shared by the routes and the tests that pin their plans.
//
// Pure values and functions; safe for concurrent use.
#pragma once

#include <string>
#include <string_view>

namespace tavrin::relay {

inline constexpr std::string_view kRegisterAction = "register_cdkey";
inline constexpr std::string_view kDisableAction = "disable_cdkey";

// The lower-case hex SHA-256 of action ":" cdkey. A code's one disable row
// is the row with CommandDigest(kDisableAction, code).
std::string CommandDigest(std::string_view action, std::string_view cdkey);

// Parameters: game id, after.
inline constexpr std::string_view kListCommands =
    "SELECT id,code,enabled FROM code_commands WHERE game_id=? AND id>? ORDER BY id LIMIT 100";

// Parameters: game id, code, enabled, digest, enabled, game id, the code's
// disable digest. A register is stored only while no disable of its code
// exists; that row is found by its digest, through the unique
// (game_id,digest) index: by code it would walk the game's whole history.
inline constexpr std::string_view kInsertCommand =
    "INSERT INTO code_commands(game_id,code,enabled,digest) SELECT ?,?,?,? WHERE (?=0 OR NOT "
    "EXISTS(SELECT 1 FROM code_commands WHERE game_id=? AND digest=?)) ON CONFLICT DO NOTHING";

}  // namespace tavrin::relay
