/*
 * Tests the crypto helpers against published known answers, round trips and refusal tables.
 * ScriptedRandom replaces the secure source so random-based results can be checked byte for byte,
 * and its left() count shows how many bytes a call consumed. The real SecureRandom is used only
 * for length, range and distinctness checks. Base64 refusals run as parameterized suites, one
 * named case per bad input.
 */
#include "internal/platform/crypto/crypto.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <initializer_list>
#include <limits>
#include <ostream>
#include <set>
#include <string>
#include <string_view>

namespace tavrin::crypto {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

// Hex text makes a mismatched digest readable in the failure message.
std::string Hex(const std::array<uint8_t, 32>& digest) { return HexEncode(digest); }

// Hands out a fixed script of bytes and fails the test when it runs dry.
class ScriptedRandom : public Random {
 public:
  explicit ScriptedRandom(std::initializer_list<uint8_t> bytes) : bytes_(bytes) {}
  void Fill(std::span<uint8_t> out) override {
    for (uint8_t& b : out) {
      if (bytes_.empty()) {
        ADD_FAILURE() << "random script exhausted";
        b = 0;
        continue;
      }
      b = bytes_.front();
      bytes_.pop_front();
    }
  }
  // Bytes still unread, so a test can check how many a call drew.
  size_t left() const { return bytes_.size(); }

 private:
  std::deque<uint8_t> bytes_;
};

TEST(Sha256Test, KnownAnswers) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Hex(Sha256("abc")), Sha256Hex("abc"));
  // Bytes after a NUL count.
  EXPECT_NE(Sha256Hex("a\0b"s), Sha256Hex("a"));
}

TEST(Sha256StreamTest, PiecesDigestLikeTheJoinedText) {
  // FIPS 180-2's two-block message, split across the 64-byte block edge.
  const std::string text = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  Sha256Stream stream;
  // Uneven pieces and an empty Update must give the digest of the whole text.
  stream.Update(text.substr(0, 3));
  stream.Update("");
  stream.Update(text.substr(3));
  EXPECT_EQ(Hex(stream.Finish()),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // A stream finished with no Update matches Sha256Hex("") above.
  EXPECT_EQ(Hex(Sha256Stream().Finish()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(HmacSha256Test, Rfc4231Vectors) {
  EXPECT_EQ(Hex(HmacSha256(std::string(20, '\x0b'), "Hi There")),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(Hex(HmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // A key longer than the block is hashed first.
  EXPECT_EQ(Hex(HmacSha256(std::string(131, '\xaa'),
                           "Test Using Larger Than Block-Size Key - Hash Key First")),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

TEST(HmacSha256Test, EmptyKeyAndData) {
  // An empty key reaches HMAC with a non-null pointer and length 0.
  EXPECT_EQ(Hex(HmacSha256("", "")),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(HexTest, RoundTripsEveryByte) {
  std::string all;
  // All 256 byte values, so 512 digits, with the first and last four bytes checked by position.
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  const std::string hex = HexEncode(all);
  ASSERT_EQ(hex.size(), 512u);
  EXPECT_EQ(hex.substr(0, 8), "00010203");
  EXPECT_EQ(hex.substr(504), "fcfdfeff");
  EXPECT_EQ(HexDecode(hex).value(), all);
}

TEST(HexTest, DecodesEitherCase) {
  // Upper and lower case decode alike, and empty text gives zero bytes.
  EXPECT_EQ(HexDecode("ABcd09").value(), "\xab\xcd\x09");
  EXPECT_EQ(HexDecode("").value(), "");
  const uint8_t raw[] = {0xde, 0xad};
  // The span overload encodes raw bytes the same way as the string one.
  EXPECT_EQ(HexEncode(std::span<const uint8_t>(raw)), "dead");
}

TEST(HexTest, RefusesBadInput) {
  // "abc", " 00" and "00 " fail on odd length; the rest hold a character outside 0-9, a-f and A-F,
  // the sv suffix keeping the two NULs.
  for (std::string_view bad : {"abc"sv, "zz"sv, "0g"sv, " 00"sv, "00 "sv, "+1"sv, "\0\0"sv}) {
    Result<std::string> r = HexDecode(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(r.error().Is(kBadEncoding));
  }
}

struct Base64Vector {
  std::string_view raw;
  std::string_view padded;
  std::string_view unpadded;
};

TEST(Base64Test, EncodesAndDecodesVectors) {
  // Each row is checked four ways, through both encoders and both decoders; the sv suffix on the
  // last row keeps its two zero bytes.
  const Base64Vector vectors[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      // The last two letters of the standard alphabet, not the URL one.
      {"\xfb\xff\xbf", "+/+/", "+/+/"},
      {"\0\0"sv, "AAA=", "AAA"},
  };
  for (const Base64Vector& v : vectors) {
    EXPECT_EQ(Base64Encode(v.raw), v.padded);
    EXPECT_EQ(Base64EncodeUnpadded(v.raw), v.unpadded);
    EXPECT_EQ(Base64Decode(v.padded).value(), v.raw) << v.padded;
    EXPECT_EQ(Base64DecodeUnpadded(v.unpadded).value(), v.raw) << v.unpadded;
  }
}

TEST(Base64Test, SkipsLineBreaks) {
  // CR and LF go before the length check, so the 12 characters count as 8.
  EXPECT_EQ(Base64Decode("Zm9v\r\nYmFy\r\n").value(), "foobar");
  // A break inside the padding is removed too, leaving "Zg==".
  EXPECT_EQ(Base64Decode("Zg=\n=").value(), "f");
  // Six letters give 36 bits: four bytes, with 4 bits dropped.
  EXPECT_EQ(Base64DecodeUnpadded("Zm9\nvYg").value(), "foob");
}

struct Base64Refusal {
  const char* name;
  std::string_view text;
};
// gtest prints each parameter through this, showing only its escaped text.
void PrintTo(const Base64Refusal& c, std::ostream* os) { *os << testing::PrintToString(c.text); }

class Base64PaddedRefusalTest : public testing::TestWithParam<Base64Refusal> {};

// "Zg", "Zg=", "Zm9v=" and the space and tab cases have lengths not a multiple of four; the others
// reach the decoding loop and fail on an "=" left in the data or a byte outside the alphabet.
TEST_P(Base64PaddedRefusalTest, IsBadEncoding) {
  Result<std::string> r = Base64Decode(GetParam().text);
  ASSERT_FALSE(r.has_value()) << GetParam().text;
  EXPECT_TRUE(r.error().Is(kBadEncoding));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Base64PaddedRefusalTest,
    testing::Values(Base64Refusal{"MissingPadding", "Zg"}, Base64Refusal{"ShortPadding", "Zg="},
                    Base64Refusal{"ThreePads", "Z==="}, Base64Refusal{"OnlyPads", "===="},
                    Base64Refusal{"PadThenData", "Zg==Zg=="}, Base64Refusal{"PadInside", "Zg=a"},
                    Base64Refusal{"ExtraPad", "Zm9v="}, Base64Refusal{"UrlDash", "Zm-v"},
                    Base64Refusal{"UrlUnderscore", "AB_C"}, Base64Refusal{"Space", "Zm 9v"},
                    Base64Refusal{"Tab", "Zm9v\t"}, Base64Refusal{"Nul", "Zm9\0"sv},
                    Base64Refusal{"HighByte", "Zm9\xc3"}),
    [](const testing::TestParamInfo<Base64Refusal>& info) { return info.param.name; });

class Base64UnpaddedRefusalTest : public testing::TestWithParam<Base64Refusal> {};

// "Z", "Zm9vY" and "Zm9v " leave one character over (length % 4 == 1); the rest reach the loop and
// fail on "=", "-" or "_".
TEST_P(Base64UnpaddedRefusalTest, IsBadEncoding) {
  Result<std::string> r = Base64DecodeUnpadded(GetParam().text);
  ASSERT_FALSE(r.has_value()) << GetParam().text;
  EXPECT_TRUE(r.error().Is(kBadEncoding));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Base64UnpaddedRefusalTest,
    testing::Values(Base64Refusal{"Padded", "Zg=="}, Base64Refusal{"OnePad", "Zm8="},
                    Base64Refusal{"OneLeftoverLetter", "Z"}, Base64Refusal{"FiveLetters", "Zm9vY"},
                    Base64Refusal{"UrlDash", "Zm-"}, Base64Refusal{"UrlUnderscore", "Zm_"},
                    Base64Refusal{"Space", "Zm9v "}),
    [](const testing::TestParamInfo<Base64Refusal>& info) { return info.param.name; });

TEST(ConstantTimeEqualTest, ComparesEveryByte) {
  // Each unequal case changes one byte, a letter's case or the length.
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("secret-token", "secret-token"));
  EXPECT_FALSE(ConstantTimeEqual("secret-token", "secret-tokeN"));
  EXPECT_FALSE(ConstantTimeEqual("secret-token", "Secret-token"));
  EXPECT_FALSE(ConstantTimeEqual("secret", "secret-token"));
  EXPECT_FALSE(ConstantTimeEqual("", "x"));
  // Past a NUL byte too.
  EXPECT_FALSE(ConstantTimeEqual("a\0b"sv, "a\0c"sv));
}

TEST(RandomBelowTest, RejectsDrawsAtOrAboveBound) {
  // 1000000 needs 20 bits: three bytes per draw, the top four bits masked off.
  ScriptedRandom rng({
      0x0f, 0x42, 0x40,  // exactly 1000000: rejected
      0xff, 0xff, 0xff,  // 1048575 after the mask: rejected
      0xf0, 0x10, 0x69,  // 0x01069 = 4201 after the mask
      0x77,              // not consumed
  });
  EXPECT_EQ(RandomBelow(rng, 1000000), 4201u);
  // left() confirms that the call stopped at the first accepted draw.
  EXPECT_EQ(rng.left(), 1u);
}

TEST(RandomBelowTest, SmallAndExtremeBounds) {
  ScriptedRandom one({});
  // Bound 1 returns before any Fill, so the empty script never reports exhaustion.
  EXPECT_EQ(RandomBelow(one, 1), 0u);  // draws nothing

  ScriptedRandom six({0x07, 0x06, 0xfd});  // 7 and 6 rejected, 0xfd & 7 = 5
  // bound-1 = 5 needs 3 bits: one byte per draw, mask 7.
  EXPECT_EQ(RandomBelow(six, 6), 5u);
  // All three bytes were drawn: two rejections, then the kept value.
  EXPECT_EQ(six.left(), 0u);

  ScriptedRandom byte({0xff});
  // bound-1 = 255 fills one byte exactly, so the mask removes nothing and 0xff is kept.
  EXPECT_EQ(RandomBelow(byte, 256), 255u);

  const uint64_t max = std::numeric_limits<uint64_t>::max();
  ScriptedRandom wide({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,  // == bound: rejected
                       0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2a});
  // bound-1 uses all 64 bits, so each draw takes eight bytes under the all-ones mask, and the
  // second draw is kept.
  EXPECT_EQ(RandomBelow(wide, max), 0x010000000000002aull);
}

TEST(RandomBelowTest, SecureSourceStaysInRangeAndCoversIt) {
  std::set<uint64_t> seen;
  for (int i = 0; i < 1000; ++i) {
    // Bound 3 uses mask 3, so a raw 3 is drawn again.
    const uint64_t v = RandomBelow(SecureRandom(), 3);
    ASSERT_LT(v, 3u);
    seen.insert(v);
  }
  // The chance that 1000 uniform draws miss one of three values is about 3 × (2/3)^1000.
  EXPECT_EQ(seen.size(), 3u);
}

TEST(RandomTest, BytesAndHexIds) {
  ScriptedRandom rng({0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c,
                      0x0d, 0x0e, 0xff});
  // The 16 bytes come out in script order, two digits each.
  EXPECT_EQ(RandomHexID(rng), "000102030405060708090a0b0c0d0eff");

  const std::string a = RandomHexID(SecureRandom());
  EXPECT_EQ(a.size(), 32u);
  EXPECT_TRUE(HexDecode(a).has_value());
  // Two independent 128-bit IDs coincide with negligible chance.
  EXPECT_NE(a, RandomHexID(SecureRandom()));
  EXPECT_EQ(RandomBytes(SecureRandom(), 0), "");
  // A zero-length request and a large one both return exactly the size asked for.
  EXPECT_EQ(RandomBytes(SecureRandom(), 100000).size(), 100000u);
}

TEST(UuidTest, SetsVersionAndVariantBits) {
  ScriptedRandom ones({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                       0xff, 0xff, 0xff});
  // All-ones input shows the forced bits: byte 6 becomes 0x4f and byte 8 0xbf.
  EXPECT_EQ(NewUUID(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  ScriptedRandom zeros({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  // All-zero input leaves only the forced bits, 0x40 and 0x80.
  EXPECT_EQ(NewUUID(zeros), "00000000-0000-4000-8000-000000000000");

  const std::string u = NewUUID(SecureRandom());
  // A generated UUID is already canonical, so parsing returns it unchanged.
  EXPECT_EQ(ParseUUID(u).value(), u);
  EXPECT_EQ(u[14], '4');
  // Place 19 holds the variant digit, whose top bits 10 allow only 8, 9, a or b.
  EXPECT_NE(std::string_view("89ab").find(u[19]), std::string_view::npos) << u;
}

constexpr std::string_view kCanonical = "123e4567-e89b-42d3-a456-426614174000";

TEST(UuidTest, ParsesEveryFormToCanonical) {
  for (std::string_view form : {
           "123e4567-e89b-42d3-a456-426614174000"sv,
           "123E4567-E89B-42D3-A456-426614174000"sv,
           "123e4567e89b42d3a456426614174000"sv,
           "123E4567E89B42D3A456426614174000"sv,
           "{123e4567-e89b-42d3-a456-426614174000}"sv,
           "urn:uuid:123e4567-e89b-42d3-a456-426614174000"sv,
           "URN:UUID:123E4567-E89B-42D3-A456-426614174000"sv,
       }) {
    // Every accepted form, in either case and with or without prefix or braces, maps to the same
    // lower-case 36 characters.
    Result<std::string> r = ParseUUID(form);
    ASSERT_TRUE(r.has_value()) << form;
    EXPECT_EQ(*r, kCanonical) << form;
  }
}

TEST(UuidTest, RefusesEverythingElse) {
  for (std::string_view bad : {
           ""sv,
           "123e4567-e89b-42d3-a456-42661417400"sv,     // 35
           "123e4567-e89b-42d3-a456-4266141740000"sv,   // 37
           "123e4567e-89b-42d3-a456-426614174000"sv,    // hyphen moved
           "123e4567-e89b-42d3-a456_426614174000"sv,    // wrong separator
           "123e4567-e89b-42d3-a456-42661417400g"sv,    // non-hex
           "123e4567-e89b-42d3-a456-4266141740+0"sv,    // sign
           " 123e4567-e89b-42d3-a456-42661417400"sv,    // space
           "123e4567e89b42d3a45642661417400z"sv,        // 32 with non-hex
           "123e4567e89b42d3a456-42661417400"sv,        // 32 with hyphen
           "{123e4567-e89b-42d3-a456-426614174000]"sv,  // wrong brace
           "(123e4567-e89b-42d3-a456-426614174000)"sv,
           "x123e4567-e89b-42d3-a456-426614174000x"sv,
           "{123e4567e89b42d3a456426614174000}"sv,         // braces need hyphens
           "urn:uuid:123e4567e89b42d3a456426614174000"sv,  // urn needs hyphens
           "urn:uuix:123e4567-e89b-42d3-a456-426614174000"sv,
           "urn:uuid:{123e4567-e89b-42d3-a456-426614174000}"sv,
           "uuid:123e4567-e89b-42d3-a456-426614174000"sv,
       }) {
    // Lengths 0, 34, 35, 37, 41 and 47 match no form; the 38-character cases lack the brace pair;
    // "urn:uuix:" fails the prefix; the rest fail a hyphen place or a hex digit.
    Result<std::string> r = ParseUUID(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(r.error().Is(kBadEncoding));
  }
}

}  // namespace
}  // namespace tavrin::crypto
