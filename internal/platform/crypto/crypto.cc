/*
 * Implements the digest, encoding, comparison and randomness helpers on OpenSSL's EVP, HMAC, RAND
 * and CRYPTO_memcmp calls. Every digest, HMAC included, shares one SHA-256 method object fetched
 * on first use, and any OpenSSL failure aborts the process instead of returning an error. Hex and
 * Base64 are coded by hand against fixed tables, and their decoders report bad input as
 * kBadEncoding. The random helpers draw only through the Random interface, so a scripted source
 * fixes their output byte for byte.
 */
#include "internal/platform/crypto/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <bit>
#include <cassert>
#include <climits>
#include <cstdlib>

namespace tavrin::crypto {

const ErrorKind kBadEncoding{"invalid encoding"};

namespace {

// Fetched once: OpenSSL 3's implicit fetch takes a global lock on every call.
const EVP_MD* Sha256Md() {
  // The language runs this initializer once even under concurrent first calls, and the method
  // object is never freed; a failed fetch aborts.
  static EVP_MD* const md = [] {
    EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (m == nullptr) std::abort();
    return m;
  }();
  return md;
}

constexpr char kHexDigits[] = "0123456789abcdef";

// Maps a hex digit of either case to 0..15 and anything else to -1, which every caller turns into
// kBadEncoding.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string HexEncodeRaw(const uint8_t* p, size_t n) {
  std::string out(n * 2, '\0');
  for (size_t i = 0; i < n; ++i) {
    // High nibble first: byte 0xa7 becomes "a7".
    out[2 * i] = kHexDigits[p[i] >> 4];
    out[2 * i + 1] = kHexDigits[p[i] & 0x0f];
  }
  return out;
}

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string Base64EncodeImpl(std::string_view in, bool pad) {
  std::string out;
  // Four characters per started group of three bytes: 4 input bytes reserve 8.
  out.reserve((in.size() + 2) / 3 * 4);
  const auto* p = reinterpret_cast<const uint8_t*>(in.data());
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // Packs three bytes into 24 bits, then reads four 6-bit indices from the top down.
    const uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    out.push_back(kBase64Alphabet[v >> 18]);
    out.push_back(kBase64Alphabet[(v >> 12) & 63]);
    out.push_back(kBase64Alphabet[(v >> 6) & 63]);
    out.push_back(kBase64Alphabet[v & 63]);
  }
  const size_t rest = in.size() - i;
  if (rest > 0) {
    // One or two leftover bytes take the same top positions as a full group, zero-filled: "f"
    // (0x66) gives 0x660000, indices 25 and 32, so "Zg", then "==" when padded.
    uint32_t v = uint32_t{p[i]} << 16;
    if (rest == 2) v |= uint32_t{p[i + 1]} << 8;
    out.push_back(kBase64Alphabet[v >> 18]);
    out.push_back(kBase64Alphabet[(v >> 12) & 63]);
    if (rest == 2) out.push_back(kBase64Alphabet[(v >> 6) & 63]);
    // Two leftover bytes leave one place of the last quad empty, one leftover byte leaves two.
    if (pad) out.append(rest == 2 ? 1 : 2, '=');
  }
  return out;
}

Result<std::string> Base64DecodeImpl(std::string_view text, bool padded) {
  // Line breaks are skipped wherever they stand (MIME-wrapped input).
  std::string s;
  s.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') s.push_back(c);
  }
  size_t data_len = s.size();
  // Padded text must be whole quads; at most two trailing "=" are cut off, so any other "=" stays
  // in the data and fails in the loop, as with "Zg=a" or "Zg==Zg==".
  if (padded) {
    if (s.size() % 4 != 0) return Fail(kBadEncoding);
    if (data_len > 0 && s[data_len - 1] == '=') --data_len;
    if (data_len > 0 && s[data_len - 1] == '=') --data_len;
    // "x===" and "====": padding may fill at most two places of the last quad.
    if (data_len % 4 == 1) return Fail(kBadEncoding);
  } else if (s.size() % 4 == 1) {
    // Without padding, a single letter after whole quads holds only 6 bits, less than a byte, so
    // lengths 1, 5, 9 and so on are refused.
    return Fail(kBadEncoding);
  }

  std::string out;
  out.reserve(data_len / 4 * 3 + 2);
  // acc gathers 6 bits per letter and bits counts those not yet emitted; for "Zg" (25, 32) bits
  // reaches 12, drops to 4, and (acc >> 4) & 0xff is 0x66, the last 4 bits being dropped.
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < data_len; ++i) {
    const int v = Base64Value(s[i]);
    if (v < 0) return Fail(kBadEncoding);  // also "=" before the end, "-" and "_"
    // At most 14 low bits of acc are ever read, so bits pushed out of the 32-bit top do not
    // matter.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

class OsRandom final : public Random {
 public:
  void Fill(std::span<uint8_t> out) override {
    while (!out.empty()) {
      // RAND_bytes takes an int length, so larger spans are filled in chunks of at most INT_MAX
      // bytes.
      const size_t n = std::min<size_t>(out.size(), INT_MAX);
      if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) std::abort();
      out = out.subspan(n);
    }
  }
};

}  // namespace

// A failure or a length other than 32 aborts, so callers have no error path.
std::array<uint8_t, 32> Sha256(std::string_view data) {
  std::array<uint8_t, 32> out;
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, Sha256Md(), nullptr) != 1 ||
      len != out.size()) {
    std::abort();
  }
  return out;
}

std::string Sha256Hex(std::string_view data) { return HexEncode(Sha256(data)); }

// The context is set to SHA-256 once here; Update and Finish then feed and read it.
Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, Sha256Md(), nullptr) != 1) std::abort();
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(ctx_); }

void Sha256Stream::Update(std::string_view data) {
  if (EVP_DigestUpdate(ctx_, data.data(), data.size()) != 1) std::abort();
}

// Without any Update this gives the digest of the empty string.
std::array<uint8_t, 32> Sha256Stream::Finish() {
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_, out.data(), &len) != 1 || len != out.size()) std::abort();
  return out;
}

std::array<uint8_t, 32> HmacSha256(std::string_view key, std::string_view data) {
  std::array<uint8_t, 32> out;
  unsigned int len = 0;
  // Never a null key: HMAC_Init_ex reads null as "keep the previous key".
  static const char kEmpty = 0;
  const void* key_ptr = key.empty() ? &kEmpty : key.data();
  // HMAC takes the key length as an int, so a longer key aborts before the call.
  if (key.size() > INT_MAX ||
      HMAC(Sha256Md(), key_ptr, static_cast<int>(key.size()),
           reinterpret_cast<const uint8_t*>(data.data()), data.size(), out.data(),
           &len) == nullptr ||
      len != out.size()) {
    std::abort();
  }
  return out;
}

std::string HexEncode(std::string_view bytes) {
  return HexEncodeRaw(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

std::string HexEncode(std::span<const uint8_t> bytes) {
  return HexEncodeRaw(bytes.data(), bytes.size());
}

Result<std::string> HexDecode(std::string_view hex) {
  // Two digits per byte, so an odd length fails before anything is decoded; "ABcd09" gives 0xab,
  // 0xcd, 0x09.
  if (hex.size() % 2 != 0) return Fail(kBadEncoding);
  std::string out(hex.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = HexValue(hex[2 * i]);
    const int lo = HexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return Fail(kBadEncoding);
    out[i] = static_cast<char>((hi << 4) | lo);
  }
  return out;
}

std::string Base64Encode(std::string_view bytes) { return Base64EncodeImpl(bytes, true); }
std::string Base64EncodeUnpadded(std::string_view bytes) { return Base64EncodeImpl(bytes, false); }
Result<std::string> Base64Decode(std::string_view text) { return Base64DecodeImpl(text, true); }
Result<std::string> Base64DecodeUnpadded(std::string_view text) {
  return Base64DecodeImpl(text, false);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // Unequal lengths return at once; only equal lengths reach the comparison whose time does not
  // depend on where the bytes differ.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Random& SecureRandom() {
  static OsRandom rng;
  return rng;
}

std::string RandomBytes(Random& rng, size_t n) {
  std::string out(n, '\0');
  // Fills the string's own buffer in place; n = 0 passes an empty span.
  rng.Fill(std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), n));
  return out;
}

std::string RandomHexID(Random& rng) { return HexEncode(RandomBytes(rng, 16)); }

uint64_t RandomBelow(Random& rng, uint64_t bound) {
  assert(bound > 0);
  // Bound 6 gives max 5, 3 bits, mask 7 and one byte per draw: 0xfd masks to 5 and is kept, while
  // 6 or 7 is drawn again.
  const uint64_t max = bound - 1;
  // Bound 1 has a single answer, so nothing is drawn.
  if (max == 0) return 0;
  const int bits = std::bit_width(max);
  // Shifting a uint64_t by 64 is undefined, so full width, any bound above 2^63, takes the
  // all-ones mask directly.
  const uint64_t mask = bits == 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
  const size_t nbytes = static_cast<size_t>((bits + 7) / 8);
  // Masking to the bit width of bound-1 keeps the rejection rate below one half.
  for (;;) {
    uint8_t buf[8];
    rng.Fill(std::span<uint8_t>(buf, nbytes));
    uint64_t v = 0;
    // Only the first nbytes of buf are filled, and they are read big-endian.
    for (size_t i = 0; i < nbytes; ++i) v = (v << 8) | buf[i];
    v &= mask;
    if (v < bound) return v;
  }
}

std::string NewUUID(Random& rng) {
  std::array<uint8_t, 16> b;
  rng.Fill(b);
  // Byte 6's top nibble becomes 4 and byte 8's top two bits 10, so the text shows 4 at place 14
  // and one of 8, 9, a, b at place 19.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  const std::string hex = HexEncode(b);
  std::string out;
  out.reserve(36);
  // Hyphens split the 32 digits 8-4-4-4-12, giving 36 characters.
  out.append(hex, 0, 8).push_back('-');
  out.append(hex, 8, 4).push_back('-');
  out.append(hex, 12, 4).push_back('-');
  out.append(hex, 16, 4).push_back('-');
  out.append(hex, 20, 12);
  return out;
}

Result<std::string> ParseUUID(std::string_view text) {
  std::string_view s = text;
  constexpr std::string_view kUrn = "urn:uuid:";
  // A 45-character text must begin with "urn:uuid:" in any letter case; the rest is then judged as
  // the 36-character form.
  if (s.size() == 36 + kUrn.size()) {
    for (size_t i = 0; i < kUrn.size(); ++i) {
      char c = s[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != kUrn[i]) return Fail(kBadEncoding);
    }
    s.remove_prefix(kUrn.size());
  } else if (s.size() == 38) {
    if (s.front() != '{' || s.back() != '}') return Fail(kBadEncoding);
    s = s.substr(1, 36);
  }

  std::string hex;
  if (s.size() == 36) {
    for (size_t i = 0; i < 36; ++i) {
      if (i == 8 || i == 13 || i == 18 || i == 23) {
        if (s[i] != '-') return Fail(kBadEncoding);
      } else {
        hex.push_back(s[i]);
      }
    }
  } else if (s.size() == 32 && s.size() == text.size()) {
    hex = s;
  } else {
    return Fail(kBadEncoding);
  }

  std::string out;
  out.reserve(36);
  // Each digit is written again from kHexDigits, which lower-cases it, with hyphens put back
  // before hex places 8, 12, 16 and 20.
  for (size_t i = 0; i < hex.size(); ++i) {
    const int v = HexValue(hex[i]);
    if (v < 0) return Fail(kBadEncoding);
    if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
    out.push_back(kHexDigits[v]);
  }
  return out;
}

}  // namespace tavrin::crypto
