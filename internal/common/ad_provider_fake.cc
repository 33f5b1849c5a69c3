/*
 * Builds ad-provider callback queries for tests with its own percent-encoding, base64 and hex, and
 * with OpenSSL EVP for AES-256-CBC and SHA-256. A Notice holds one callback's inputs: Pairs asks
 * Signature for the signature, and both call EncryptValue, which encrypts the plaintext under the
 * fixed key and IV. Because the IV is fixed, both calls yield the same ciphertext, so the signed
 * value equals the sent one. BuildQuery percent-escapes the pairs into a query string.
 */
#include "internal/common/ad_provider_fake.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace tavrin::common::testing {
namespace {

// Any failed precondition or OpenSSL call ends the test process at once instead of returning a bad
// value.
void Check(bool ok) {
  if (!ok) std::abort();
}

// A character outside 0-9, a-f and A-F aborts, so a mistyped test constant cannot pass silently.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  std::abort();
}

}  // namespace

// Escapes use uppercase digits: a space (0x20) becomes "%20", and "~" is kept as it is.
std::string PercentEncode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Encodes whole three-byte groups as four characters, then pads the 1- or 2-byte tail. Example:
// the single byte "M" (0x4D) gives v = 0x4D0000, indices 19 and 16, hence "TQ==".
std::string Base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  const auto at = [&](size_t k) {
    return static_cast<unsigned>(static_cast<unsigned char>(bytes[k]));
  };
  // Written as i + 2 < size so an input shorter than three bytes never underflows the bound.
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kAlphabet[(v >> shift) & 63]);
  }
  // After the loop 0, 1 or 2 bytes remain; with 0 nothing is added.
  if (bytes.size() - i == 1) {
    const unsigned v = at(i) << 16;
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], '=', '='};
  } else if (bytes.size() - i == 2) {
    const unsigned v = (at(i) << 16) | (at(i + 1) << 8);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
  }
  return out;
}

// Lowercase digits, two per byte, the form Sign returns.
std::string Hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// Reads two characters per byte; a trailing odd character is dropped.
std::string Unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(HexValue(hex[i]) * 16 + HexValue(hex[i + 1])));
  }
  return out;
}

// Aborts unless the key is 32 bytes and the IV 16. The output buffer has 32 spare bytes, more than
// the single padding block padding can add.
std::string Encrypt(std::string_view key, std::string_view iv, std::string_view plaintext,
                    bool openssl_padding) {
  Check(key.size() == 32 && iv.size() == 16);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> c(EVP_CIPHER_CTX_new(),
                                                                    EVP_CIPHER_CTX_free);
  Check(c != nullptr);
  Check(EVP_EncryptInit_ex(c.get(), EVP_aes_256_cbc(), nullptr,
                           reinterpret_cast<const unsigned char*>(key.data()),
                           reinterpret_cast<const unsigned char*>(iv.data())) == 1);
  // With padding off, EncryptFinal fails on a plaintext that is not a multiple of 16 bytes, and
  // Check aborts.
  Check(EVP_CIPHER_CTX_set_padding(c.get(), openssl_padding ? 1 : 0) == 1);
  std::string out(plaintext.size() + 32, '\0');
  int n = 0, tail = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  Check(EVP_EncryptUpdate(c.get(), o, &n, reinterpret_cast<const unsigned char*>(plaintext.data()),
                          static_cast<int>(plaintext.size())) == 1);
  Check(EVP_EncryptFinal_ex(c.get(), o + n, &tail) == 1);
  out.resize(static_cast<size_t>(n + tail));
  // The IV goes in front of the ciphertext, so the receiver takes the first 16 bytes as the IV.
  return std::string(iv) + out;
}

// Sorts by unsigned byte value and joins with no separator before hashing, so which field a text
// came from does not matter, only its bytes.
std::string Sign(std::vector<std::string> parts) {
  std::sort(parts.begin(), parts.end(), [](const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
      return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    });
  });
  std::string joined;
  for (const std::string& p : parts) joined += p;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  Check(EVP_Digest(joined.data(), joined.size(), md, &len, EVP_sha256(), nullptr) == 1);
  return Hex(std::string_view(reinterpret_cast<const char*>(md), len));
}

// Pairs are joined with "&" in the given order; no pairs give an empty string.
std::string Query(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    out += PercentEncode(k) + "=" + PercentEncode(v);
  }
  return out;
}

std::string Notice::EncryptValue() const {
  // A verification request carries no ciphertext.
  if (echo) return "";
  const std::string sealed = Encrypt(key, iv, plaintext, openssl_padding);
  return base64 ? Base64(sealed) : sealed;
}

std::string Notice::Signature() const {
  std::vector<std::string> parts = {token, timestamp, nonce};
  const std::string encrypt = EncryptValue();
  // A verification request's signature covers only token, timestamp and nonce; echostr is not
  // signed.
  if (!encrypt.empty()) parts.push_back(encrypt);
  return Sign(std::move(parts));
}

std::vector<std::pair<std::string, std::string>> Notice::Pairs() const {
  std::vector<std::pair<std::string, std::string>> pairs = {
      {"signature", Signature()}, {"timestamp", timestamp}, {"nonce", nonce}};
  if (echo) {
    pairs.emplace_back("echostr", *echo);
  } else {
    pairs.emplace_back("encrypt", EncryptValue());
  }
  return pairs;
}

// Padding stays on and echo stays empty, so this is a notice rather than a verification; only the
// encoding of the encrypt value varies.
Notice VectorNotice(bool base64) {
  Notice n;
  n.token = std::string(kVectorToken);
  n.key = Unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  n.iv = Unhex("a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
  n.timestamp = "1700000000";
  n.nonce = "nonce-42";
  n.plaintext = std::string(kVectorNotice);
  n.base64 = base64;
  return n;
}

}  // namespace tavrin::common::testing
