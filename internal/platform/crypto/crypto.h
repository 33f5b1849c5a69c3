// Digests, encodings, comparison and randomness, on OpenSSL.
//
// Everything here is safe for concurrent use.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "internal/platform/errors/error.h"

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX

namespace tavrin::crypto {

extern const ErrorKind kBadEncoding;  // "invalid encoding"

// SHA-256 of `data`, raw (32 bytes) or as 64 lower-case hexadecimal characters.
std::array<uint8_t, 32> Sha256(std::string_view data);
std::string Sha256Hex(std::string_view data);
// SHA-256 fed piece by piece, for texts too long to join first. One caller
// at a time; Finish ends it (later calls are a programming error).
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void Update(std::string_view data);
  std::array<uint8_t, 32> Finish();

 private:
  ::evp_md_ctx_st* ctx_;
};

// HMAC-SHA256, raw 32 bytes.
std::array<uint8_t, 32> HmacSha256(std::string_view key, std::string_view data);

std::string HexEncode(std::string_view bytes);  // lower case
std::string HexEncode(std::span<const uint8_t> bytes);
// Accepts either case; an odd length or a non-hex byte is kBadEncoding.
Result<std::string> HexDecode(std::string_view hex);

// Standard alphabet. Decoding refuses "-", "_" and bytes outside the
// alphabet; CR and LF are skipped. The padded decoder requires padding to a
// multiple of four; the unpadded one refuses "=".
std::string Base64Encode(std::string_view bytes);          // padded
std::string Base64EncodeUnpadded(std::string_view bytes);  // no "="
Result<std::string> Base64Decode(std::string_view text);   // padding required
Result<std::string> Base64DecodeUnpadded(std::string_view text);

// Constant-time equality of two byte strings (different lengths: false,
// which reveals only the length).
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// The randomness seam: services take a Random so tests can fix its output.
class Random {
 public:
  virtual ~Random() = default;
  virtual void Fill(std::span<uint8_t> out) = 0;
};
// The operating system's secure source (OpenSSL RAND_bytes). A failure of the
// source ends the process: no caller can go on without randomness.
Random& SecureRandom();

std::string RandomBytes(Random& rng, size_t n);
// 16 random bytes as 32 lower-case hexadecimal characters.
std::string RandomHexID(Random& rng);
// Uniform in [0, bound) by rejection; bound must be > 0. Each draw takes the
// fewest whole bytes that hold bound-1 (big-endian), keeps the low bits of its
// width and is retried while not below bound; bound 1 draws nothing.
uint64_t RandomBelow(Random& rng, uint64_t bound);

// UUID version 4 (RFC 4122 variant), lower case "8-4-4-4-12".
std::string NewUUID(Random& rng);
// Reads 36-character, 32-hex, braced and "urn:uuid:" forms in either case;
// returns the canonical lower-case form. Anything else is kBadEncoding.
Result<std::string> ParseUUID(std::string_view text);

}  // namespace tavrin::crypto
