// Stored formats of the account package: the Argon2id password encoding, the
// digest of tokens, subjects and bucket keys, the login name rule, and the
// process-wide pair of slots that bounds Argon2id work.
//
// Pure functions, safe for concurrent use; the slots are shared by every
// account service of the process.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/crypto/crypto.h"
#include "internal/platform/errors/error.h"

namespace tavrin::users {

// "$argon2id$v=19$m=19456,t=2,p=1$" + salt + "$" + key, unpadded standard
// base64 of a 16-byte random salt and the 32-byte Argon2id key: 97
// characters. Fails only when the key derivation fails.
Result<std::string> passwordHash(std::string_view password);
Result<std::string> passwordHash(std::string_view password, crypto::Random& rng);

// True only for the right password against a well-formed encoding with the
// fixed parameters. Costs one full Argon2id computation whatever `encoded`
// holds (empty, damaged or valid), so a missing account is not told apart by
// time.
bool passwordMatches(std::string_view password, std::string_view encoded);

// SHA-256 of the text as 64 lower-case hexadecimal characters.
std::string hashToken(std::string_view text);

// The name lower-cased when it is 4 to 32 ASCII letters, digits or
// underscores; else ErrInvalidCredentials.
Result<std::string> normalizeLogin(std::string_view name);

// One of the process's two password slots; given back when destroyed.
class PasswordSlot {
 public:
  PasswordSlot(PasswordSlot&& other) noexcept : held_(other.held_) { other.held_ = false; }
  PasswordSlot& operator=(PasswordSlot&&) = delete;
  PasswordSlot(const PasswordSlot&) = delete;
  ~PasswordSlot();

 private:
  friend std::optional<PasswordSlot> TryPasswordSlot();
  PasswordSlot() : held_(true) {}
  bool held_;
};

// A slot when one is free, at once; nullopt when both are taken (never waits).
std::optional<PasswordSlot> TryPasswordSlot();

}  // namespace tavrin::users
