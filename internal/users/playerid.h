// Player ids: the game's prefix, the last digit of the year, month and day
// (all in the fixed UTC+8 zone "Asia/Shanghai", no daylight saving) and six
// random decimal digits, e.g. "ab61215004217".
//
// Pure apart from the random source; safe for concurrent use.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/crypto/crypto.h"
#include "internal/platform/errors/error.h"
#include "internal/platform/time/time.h"

namespace tavrin::users {

// The prefix must be 2 or 3 lower-case ASCII letters; it is checked before
// anything is drawn from the random source.
Result<std::string> NewPlayerID(std::string_view prefix, Time t);
Result<std::string> NewPlayerID(std::string_view prefix, Time t, crypto::Random& rng);

}  // namespace tavrin::users
