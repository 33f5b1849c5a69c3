// Pinning of the code-login applications: once a method's application id is
// stored in the game's database, a start with another id for that method is
// refused, so the identities stored under the first id stay the ones logins
// find.
//
// Runs once per database handle at start-up (or under the game's build lock);
// its transaction serialises it against every other writer.
#pragma once

#include <map>
#include <string>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/error.h"
#include "internal/platform/sql/sql.h"

namespace tavrin::users {

// `app_ids` maps "wechat" and "taptap" to application ids; an entry with an
// empty id is skipped whatever its method. Fails with "invalid method
// binding" for another method and "method application cannot be rebound" for
// an id that differs from the pinned one; any failure keeps nothing of the
// call.
Status BindApplications(const Context& ctx, sql::DB& db,
                        const std::map<std::string, std::string>& app_ids);

}  // namespace tavrin::users
