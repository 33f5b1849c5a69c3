// A stand-in for the ad provider in tests: builds signed, encrypted callback
// queries the way the provider does. It shares no code with the package under
// test: its own percent-encoding and base64, OpenSSL EVP for AES-256-CBC and
// SHA-256.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin::common::testing {

// Percent-escapes every byte but the unreserved ones (A-Z a-z 0-9 - . _ ~).
std::string PercentEncode(std::string_view bytes);
// Standard alphabet with "=" padding.
std::string Base64(std::string_view bytes);
std::string Hex(std::string_view bytes);
// Raw bytes of a hexadecimal text (test constants only).
std::string Unhex(std::string_view hex);

// IV followed by AES-256-CBC of `plaintext`. With `openssl_padding` false the
// plaintext is encrypted as given and must already fill whole blocks.
std::string Encrypt(std::string_view key, std::string_view iv, std::string_view plaintext,
                    bool openssl_padding = true);
// SHA-256 (hex) of the parts sorted as unsigned bytes and joined.
std::string Sign(std::vector<std::string> parts);

// "k=v&k=v" with keys and values percent-escaped, in the given order.
std::string Query(const std::vector<std::pair<std::string, std::string>>& pairs);

// One callback as the provider sends it.
struct Notice {
  std::string token;
  std::string key;  // 32 raw bytes
  std::string iv;   // 16 raw bytes
  std::string timestamp;
  std::string nonce;
  std::string plaintext;
  bool base64 = true;               // cipherEncoding "base64", else "raw"
  bool openssl_padding = true;      // false: plaintext carries its own padding
  std::optional<std::string> echo;  // a verification request instead of a notice

  // The encrypt value before percent-escaping (empty for a verification).
  std::string EncryptValue() const;
  std::string Signature() const;
  // signature, timestamp, nonce, then encrypt or echostr.
  std::vector<std::pair<std::string, std::string>> Pairs() const;
  std::string BuildQuery() const { return Query(Pairs()); }
};

// The provider test vector: clock 1700000000, its token, key, IV, timestamp,
// nonce and 160-byte notice.
Notice VectorNotice(bool base64 = true);
inline constexpr std::string_view kVectorNotice =
    R"({"transaction_id":"tx-0001","user_id":"ab5010123456","reward_item":"coin","reward_amount":1,"custom_data":"00112233445566778899aabbccddeeff","ad_unit_id":"rw1"})";
inline constexpr std::string_view kVectorKeyBase64 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
inline constexpr std::string_view kVectorToken = "adcb-token-0123456789abcdef";

}  // namespace tavrin::common::testing
