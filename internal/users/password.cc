/*
 * Stores passwords as Argon2id encodings with fixed parameters and checks them, hashes tokens,
 * normalizes login names and hands out two process-wide slots. passwordHash and passwordMatches
 * both go through DeriveKey, which initializes libsodium once before the first derivation.
 * passwordMatches rebuilds the salt and key from the encoding and derives once in every case
 * before comparing. PasswordSlot objects come only from TryPasswordSlot and give their semaphore
 * count back when destroyed.
 */
#include "internal/users/password.h"

#include <re2/re2.h>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <semaphore>
#include <vector>

#include "internal/platform/text/text.h"
#include "internal/users/service.h"

namespace tavrin::users {
namespace {

// kPasses and kMemoryKiB must agree with the t= and m= values written in kParams and kPrefix, or
// new encodings would fail their own check.
constexpr unsigned long long kPasses = 2;
constexpr size_t kMemoryKiB = 19456;
constexpr size_t kSaltBytes = 16;
constexpr size_t kKeyBytes = 32;
constexpr std::string_view kParams = "m=19456,t=2,p=1";
constexpr std::string_view kPrefix = "$argon2id$v=19$m=19456,t=2,p=1$";

static_assert(kSaltBytes == crypto_pwhash_SALTBYTES);

void InitSodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Without a working libsodium no password can be checked at all.
    if (sodium_init() < 0) std::abort();
  });
}

// Argon2id (version 19) with the fixed parameters and one lane; false when
// the derivation fails.
bool DeriveKey(std::string_view password, const uint8_t* salt, uint8_t* key) {
  InitSodium();
  return crypto_pwhash(key, kKeyBytes, password.data(), password.size(), salt, kPasses,
                       kMemoryKiB * 1024, crypto_pwhash_ALG_ARGON2ID13) == 0;
}

// A function-local static built on first use, so every caller in the process shares one semaphore
// starting at a count of 2.
std::counting_semaphore<2>& PasswordSlots() {
  static std::counting_semaphore<2> slots(2);
  return slots;
}

}  // namespace

Result<std::string> passwordHash(std::string_view password) {
  return passwordHash(password, crypto::SecureRandom());
}

Result<std::string> passwordHash(std::string_view password, crypto::Random& rng) {
  std::string salt = crypto::RandomBytes(rng, kSaltBytes);
  std::array<uint8_t, kKeyBytes> key{};
  if (!DeriveKey(password, reinterpret_cast<const uint8_t*>(salt.data()), key.data())) {
    return Fail(Error("password hashing failed"));
  }
  // Length: 31 prefix characters, 22 for the 16-byte salt, one '$' and 43 for the 32-byte key, 97
  // in all.
  std::string out(kPrefix);
  out += crypto::Base64EncodeUnpadded(salt);
  out.push_back('$');
  out += crypto::Base64EncodeUnpadded(
      std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
  return out;
}

bool passwordMatches(std::string_view password, std::string_view encoded) {
  std::vector<std::string_view> parts;
  // Splits on every '$'. A well-formed encoding starts with '$', so parts[0] is empty and the six
  // parts are "", algorithm, version, parameters, salt and key; an empty text gives a single empty
  // part.
  for (size_t start = 0;;) {
    size_t end = encoded.find('$', start);
    parts.push_back(encoded.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }

  // Zero buffers of the right sizes, so DeriveKey always gets a full 16-byte salt even when the
  // encoding is rejected.
  std::string salt(kSaltBytes, '\0');
  std::string expected(kKeyBytes, '\0');
  bool valid =
      parts.size() == 6 && parts[1] == "argon2id" && parts[2] == "v=19" && parts[3] == kParams;
  if (valid) {
    auto s = crypto::Base64DecodeUnpadded(parts[4]);
    auto k = crypto::Base64DecodeUnpadded(parts[5]);
    if (s && k && s->size() == kSaltBytes && k->size() == kKeyBytes) {
      salt = std::move(*s);
      expected = std::move(*k);
    } else {
      valid = false;
      salt.assign(kSaltBytes, '\0');
      expected.assign(kKeyBytes, '\0');
    }
  }

  // Computed in every case, so the answer's time does not tell a missing or
  // damaged encoding from a wrong password.
  std::array<uint8_t, kKeyBytes> key{};
  bool derived = DeriveKey(password, reinterpret_cast<const uint8_t*>(salt.data()), key.data());
  bool same = crypto::ConstantTimeEqual(
      std::string_view(reinterpret_cast<const char*>(key.data()), key.size()), expected);
  // The zero-key fallback must never match: validity is checked last.
  return same && derived && valid;
}

std::string hashToken(std::string_view text) { return crypto::Sha256Hex(text); }

Result<std::string> normalizeLogin(std::string_view name) {
  static const RE2 kLoginName("[A-Za-z0-9_]{4,32}");
  if (!RE2::FullMatch(name, kLoginName)) return Fail(ErrInvalidCredentials);
  return text::AsciiLower(name);
}

// A moved-from slot has held_ false and releases nothing, so each acquired count is given back
// exactly once.
PasswordSlot::~PasswordSlot() {
  if (held_) PasswordSlots().release();
}

std::optional<PasswordSlot> TryPasswordSlot() {
  if (!PasswordSlots().try_acquire()) return std::nullopt;
  return PasswordSlot();
}

}  // namespace tavrin::users
