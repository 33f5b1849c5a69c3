// The ad provider's callback ("wechat-sha256-aes256cbc"): the strict query
// form, the signature, and the AES-256-CBC notice. WechatCallback itself is a
// method of Service (service.h); the building blocks here are pure and safe
// for concurrent use.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/errors/error.h"

namespace tavrin::common {

inline constexpr size_t kMaxCallbackQuery = 65536;
inline constexpr size_t kMaxCallbackParts = 10000;
inline constexpr size_t kMaxEcho = 4096;
inline constexpr size_t kMaxCiphertext = 32768;
inline constexpr size_t kMaxNotice = 16384;

// Exactly one of: an echo (a verification request), or accepted.
struct CallbackOutcome {
  std::optional<std::string> Echo;
  bool Accepted = false;
};

// Splits a raw query at "&" and form-decodes every key and value ("+" is a
// space, "%" takes exactly two hex digits). Refuses more than 10000 parts
// (empty ones count) and any part holding ";" or a malformed escape, with the
// bare events::ErrInvalid. Empty parts are counted and then skipped; a part
// without "=" is a key with an empty value. Pairs keep their query order.
Result<std::vector<std::pair<std::string, std::string>>> ParseCallbackQuery(std::string_view raw);

// `ciphertext` is the 16-byte IV followed by the AES-256-CBC blocks. Checks
// the length (32..32768, a multiple of 16), decrypts under the 32-byte `key`
// and strips PKCS#7 padding checked byte for byte. Every failure is the bare
// events::ErrInvalid.
Result<std::string> DecryptNotice(std::string_view key, std::string_view ciphertext);

}  // namespace tavrin::common
