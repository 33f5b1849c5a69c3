/*
 * Pins the password encoding to known answers from an outside Argon2id tool, and checks the
 * format, fresh salts, a table of rejected encodings, the token digest, login names and the
 * two-slot limit. FixedRandom replaces the secure source so that a hash becomes reproducible.
 */
#include "internal/users/password.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "internal/users/service.h"

namespace tavrin::users {
namespace {

// Computed once with Debian's argon2 tool (the reference implementation):
//   echo -n 'correct horse battery' | argon2 'tavrin-salt-0001' -id -t 2 -k 19456 -p 1 -l 32 -e
constexpr std::string_view kKnownPassword = "correct horse battery";
// Exactly 16 bytes, the salt size, so FixedRandom hands it out once without repeating.
constexpr std::string_view kKnownSalt = "tavrin-salt-0001";
constexpr std::string_view kKnownEncoding =
    "$argon2id$v=19$m=19456,t=2,p=1$dGF2cmluLXNhbHQtMDAwMQ$"
    "TuAifXaasb/BdA2XXeM2Wg+0PdUVm0VopZzJoUxA0WU";
//   printf 'pass\0word' | argon2 'saltsaltsaltsalt' -id -t 2 -k 19456 -p 1 -l 32 -e
constexpr std::string_view kNulPassword{"pass\0word", 9};
// Pairs with kNulPassword, whose explicit length of 9 keeps the bytes after the NUL that a bare
// literal would drop.
constexpr std::string_view kNulEncoding =
    "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHRzYWx0c2FsdA$"
    "5EW2NikddBw+XCxTPvHBmKOG4dQ5fps+M8zyJoi3KmI";

// Hands out the given bytes, repeated as needed.
class FixedRandom final : public crypto::Random {
 public:
  explicit FixedRandom(std::string_view bytes) : bytes_(bytes) {}
  // Byte i of the output is bytes_[i % size], so a 16-byte source fills a 16-byte salt exactly.
  void Fill(std::span<uint8_t> out) override {
    for (size_t i = 0; i < out.size(); ++i)
      out[i] = static_cast<uint8_t>(bytes_[i % bytes_.size()]);
  }

 private:
  std::string bytes_;
};

TEST(PasswordTest, HashMatchesReferenceImplementation) {
  FixedRandom salt(kKnownSalt);
  auto encoded = passwordHash(kKnownPassword, salt);
  ASSERT_TRUE(encoded.has_value());
  EXPECT_EQ(*encoded, kKnownEncoding);
  EXPECT_TRUE(passwordMatches(kKnownPassword, kKnownEncoding));
}

// "pass" is the password cut at its NUL; its failure shows that all 9 bytes of the view reach the
// derivation.
TEST(PasswordTest, PasswordBytesAfterNulCount) {
  EXPECT_TRUE(passwordMatches(kNulPassword, kNulEncoding));
  EXPECT_FALSE(passwordMatches("pass", kNulEncoding));
}

TEST(PasswordTest, EncodingShapeAndFreshSalt) {
  auto a = passwordHash("same password");
  auto b = passwordHash("same password");
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->size(), 97u);
  EXPECT_EQ(a->substr(0, 31), "$argon2id$v=19$m=19456,t=2,p=1$");
  EXPECT_EQ(b->substr(0, 31), a->substr(0, 31));
  // The same password gives different encodings because each call draws its own salt from the
  // secure source.
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(passwordMatches("same password", *a));
  EXPECT_TRUE(passwordMatches("same password", *b));
}

TEST(PasswordTest, MismatchesAndDamagedEncodings) {
  const std::string good(kKnownEncoding);
  std::string padded = good;
  // The search starts at 31, the first salt character, so it finds the '$' after the salt and "=="
  // lands as base64 padding, which must not be accepted.
  padded.insert(padded.find("$", 31), "==");
  std::string other_params = good;
  other_params.replace(good.find("m=19456,t=2,p=1"), 15, "m=19456,t=3,p=1");
  std::string upper_alg = good;
  // Characters 1 to 8 are "argon2id"; the algorithm comparison is exact, so a change of letter
  // case alone must fail.
  upper_alg.replace(1, 8, "Argon2id");
  std::string short_salt =
      "$argon2id$v=19$m=19456,t=2,p=1$dGF2cmluLXNhbHQtMDAw$"
      "TuAifXaasb/BdA2XXeM2Wg+0PdUVm0VopZzJoUxA0WU";
  // The zero salt and key that stand in for an invalid form never match,
  // even when the stored key is exactly that fallback.
  std::string zero_fallback =
      "$argon2id$v=20$m=19456,t=2,p=1$AAAAAAAAAAAAAAAAAAAAAA$"
      "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  struct Case {
    const char* name;
    std::string password;
    std::string encoded;
  };
  // Every case but the first keeps the right password, so each false answer comes from the damaged
  // encoding: a seventh part, other parameters, padding or a salt of the wrong size.
  const Case cases[] = {
      {"wrong password", "correct horse batterY", good},
      {"salt with fill characters", std::string(kKnownPassword), padded},
      {"other parameters", std::string(kKnownPassword), other_params},
      {"seventh part", std::string(kKnownPassword), good + "$x"},
      {"upper-case algorithm", std::string(kKnownPassword), upper_alg},
      {"salt of 15 bytes", std::string(kKnownPassword), short_salt},
      {"empty text", std::string(kKnownPassword), ""},
      {"zero fallback", std::string(kKnownPassword), zero_fallback},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(passwordMatches(c.password, c.encoded)) << c.name;
  }
}

TEST(PasswordTest, HashTokenIsLowerHexSha256) {
  EXPECT_EQ(hashToken("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(PasswordTest, NormalizeLogin) {
  EXPECT_EQ(normalizeLogin("Player_1").value(), "player_1");
  EXPECT_EQ(normalizeLogin("abcd").value(), "abcd");
  EXPECT_EQ(normalizeLogin(std::string(32, 'Z')).value(), std::string(32, 'z'));
  // Refused: 3 and 33 characters, a space, a hyphen, non-ASCII bytes, a trailing newline and an
  // embedded NUL (explicit length 6), all outside the full-match pattern.
  const std::string refused[] = {
      "abc",      std::string(33, 'a'),     "player one", "player-one", "pl\xc3\xa4yer",
      "player\n", std::string("pl\0yer", 6)};
  for (const auto& name : refused) {
    auto r = normalizeLogin(name);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_TRUE(r.error().Is(ErrInvalidCredentials)) << name;
  }
}

// Assumes no other slot is held in the process. Resetting second runs its destructor and frees one
// count; first and third stay held until the test ends, when their destructors give both back.
TEST(PasswordTest, TwoSlotsThenRefusedUntilOneIsGivenBack) {
  auto first = TryPasswordSlot();
  auto second = TryPasswordSlot();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(TryPasswordSlot().has_value());
  second.reset();
  auto third = TryPasswordSlot();
  EXPECT_TRUE(third.has_value());
}

}  // namespace
}  // namespace tavrin::users
