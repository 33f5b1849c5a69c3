/*
 * Verifies and unpacks the ad provider's server callback. WechatCallback parses the raw query,
 * takes the five expected keys, checks the timestamp against a skew window and the nonce format,
 * and recomputes a SHA-256 signature over the sorted token, timestamp, nonce and encrypted field.
 * A verification request carrying echostr is answered with that string. Otherwise the encrypted
 * notice is decoded, decrypted by DecryptNotice and passed to acceptAd. Every refusal on the way
 * is the same ErrInvalid from Refuse.
 */
#include "internal/common/wechat_ads.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>

#include "internal/common/frames.h"
#include "internal/common/service.h"
#include "internal/events/events.h"
#include "internal/platform/crypto/crypto.h"
#include "internal/platform/text/text.h"

namespace tavrin::common {
namespace {

// Every form, time, signature and encryption failure looks the same to the
// caller: one bare value that names no check.
std::unexpected<Error> Refuse() { return Fail(events::ErrInvalid); }

// Base 10, an optional sign, digits only; std::from_chars alone refuses "+".
std::optional<int64_t> ParseTimestamp(std::string_view s) {
  // "+12" becomes "12" here; "-5" is kept and later refused by the caller's positive check. Digits
  // out of int64 range make from_chars fail, giving nullopt.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  const std::string_view digits = (!s.empty() && s.front() == '-') ? s.substr(1) : s;
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

}  // namespace

// Splits on '&' and counts every part, empty ones included, toward kMaxCallbackParts: "a=1&&b" is
// three parts giving (a,"1") and (b,""). A part without '=' gets an empty value, and any ';'
// refuses the whole query.
Result<std::vector<std::pair<std::string, std::string>>> ParseCallbackQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> pairs;
  size_t parts = 0;
  size_t start = 0;
  for (;;) {
    const size_t amp = raw.find('&', start);
    const std::string_view part =
        raw.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (++parts > kMaxCallbackParts) return Refuse();
    if (part.find(';') != std::string_view::npos) return Refuse();
    if (!part.empty()) {
      const size_t eq = part.find('=');
      std::optional<std::string> key = text::FormUnescape(part.substr(0, eq));
      std::optional<std::string> value = text::FormUnescape(
          eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
      // If either side fails to unescape, the whole query is refused.
      if (!key || !value) return Refuse();
      pairs.emplace_back(std::move(*key), std::move(*value));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return pairs;
}

// The first 16 bytes are the IV and the rest is the AES-256-CBC body, so 32 bytes is the minimum:
// an IV and one block. The output has one spare block for OpenSSL, and with padding off the
// decrypted length must equal the body length. The trailing pad of 1..16 equal bytes is then
// checked and removed; a 32-byte body ending in four 0x04 bytes yields 28 bytes.
Result<std::string> DecryptNotice(std::string_view key, std::string_view ciphertext) {
  if (key.size() != 32 || ciphertext.size() < 32 || ciphertext.size() % 16 != 0 ||
      ciphertext.size() > kMaxCiphertext) {
    return Refuse();
  }
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> cipher(EVP_CIPHER_CTX_new());
  if (!cipher) return Refuse();
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  const auto* iv = reinterpret_cast<const unsigned char*>(ciphertext.data());
  const std::string_view body = ciphertext.substr(16);
  std::string plain(body.size() + 16, '\0');
  int n = 0;
  int tail = 0;
  // Padding is checked by hand below, byte for byte.
  if (EVP_DecryptInit_ex(cipher.get(), EVP_aes_256_cbc(), nullptr, k, iv) != 1 ||
      EVP_CIPHER_CTX_set_padding(cipher.get(), 0) != 1 ||
      EVP_DecryptUpdate(cipher.get(), reinterpret_cast<unsigned char*>(plain.data()), &n,
                        reinterpret_cast<const unsigned char*>(body.data()),
                        static_cast<int>(body.size())) != 1 ||
      EVP_DecryptFinal_ex(cipher.get(), reinterpret_cast<unsigned char*>(plain.data()) + n,
                          &tail) != 1) {
    return Refuse();
  }
  plain.resize(static_cast<size_t>(n + tail));
  if (plain.size() != body.size()) return Refuse();
  const auto pad = static_cast<unsigned char>(plain.back());
  if (pad < 1 || pad > 16) return Refuse();
  for (size_t i = plain.size() - pad; i < plain.size(); ++i) {
    if (static_cast<unsigned char>(plain[i]) != pad) return Refuse();
  }
  plain.resize(plain.size() - pad);
  return plain;
}

Result<CallbackOutcome> Service::WechatCallback(const Context& ctx,
                                                std::string_view raw_query) const {
  // Without this provider configured, or with a key that is not 32 bytes, the callback answers
  // ErrNotFound, as if no endpoint existed.
  if (!config_.Ads || config_.Ads->Provider != kProviderWechat ||
      config_.Ads->AESKey.size() != 32) {
    return Fail(events::ErrNotFound);
  }
  const AdsConfig& ads = *config_.Ads;
  // The size limit is applied before any parsing.
  if (raw_query.size() > kMaxCallbackQuery) return Refuse();
  TAVRIN_ASSIGN_OR_RETURN(const auto pairs, ParseCallbackQuery(raw_query));

  // Keys are compared decoded, so "non%63e" repeats "nonce".
  constexpr std::array<std::string_view, 5> kKeys = {"signature", "timestamp", "nonce", "encrypt",
                                                     "echostr"};
  std::array<std::string, 5> values;
  std::array<int, 5> seen{};
  // Unknown keys are ignored, a known key seen twice is refused, and an absent key stays empty.
  for (const auto& [key, value] : pairs) {
    for (size_t i = 0; i < kKeys.size(); ++i) {
      if (key != kKeys[i]) continue;
      if (++seen[i] > 1) return Refuse();
      values[i] = value;
    }
  }
  const std::string& signature = values[0];
  const std::string& timestamp = values[1];
  const std::string& nonce = values[2];
  const std::string& encrypt = values[3];
  const std::string& echostr = values[4];

  const std::optional<int64_t> ts = ParseTimestamp(timestamp);
  if (!ts || *ts <= 0) return Refuse();
  if (!ValidID(nonce)) return Refuse();
  const int64_t now = unixNow();
  // With CallbackSkewSeconds 300, a timestamp is accepted only within 300 seconds on either side
  // of now.
  if (*ts < now - ads.CallbackSkewSeconds || *ts > now + ads.CallbackSkewSeconds) {
    return Refuse();
  }

  // std::string orders by unsigned bytes; plain char would be signed here.
  std::vector<std::string> parts = {ads.Token, timestamp, nonce};
  // The encrypted field joins the signed parts only when present, so an echo request signs just
  // token, timestamp and nonce.
  if (!encrypt.empty()) parts.push_back(encrypt);
  std::sort(parts.begin(), parts.end());
  std::string joined;
  for (const std::string& p : parts) joined += p;
  const std::array<uint8_t, 32> expected = crypto::Sha256(joined);
  // The signature must be hex of exactly 32 bytes; CRYPTO_memcmp compares all of them whichever
  // byte differs.
  auto given = crypto::HexDecode(signature);
  if (!given || given->size() != expected.size() ||
      CRYPTO_memcmp(given->data(), expected.data(), expected.size()) != 0) {
    return Refuse();
  }

  if (!echostr.empty()) {
    // An echo must come without an encrypted field and within kMaxEcho; it is returned verbatim
    // with the flag false.
    if (!encrypt.empty() || echostr.size() > kMaxEcho) return Refuse();
    return CallbackOutcome{echostr, false};
  }

  std::string ciphertext;
  // Any other CipherEncoding takes the field as raw bytes. With neither echostr nor encrypt, the
  // empty ciphertext fails DecryptNotice's length check.
  if (ads.CipherEncoding == "base64") {
    auto decoded = crypto::Base64Decode(encrypt);
    if (!decoded) return Refuse();
    ciphertext = std::move(*decoded);
  } else {
    ciphertext = encrypt;
  }
  TAVRIN_ASSIGN_OR_RETURN(const std::string notice, DecryptNotice(ads.AESKey, ciphertext));
  // Errors from acceptAd pass through as they are, unlike the uniform refusals above.
  TAVRIN_TRY(acceptAd(ctx, notice));
  return CallbackOutcome{std::nullopt, true};
}

}  // namespace tavrin::common
