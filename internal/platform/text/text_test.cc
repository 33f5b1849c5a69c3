/*
 * Table-driven tests of the UTF-8 and text helpers: decoding the first or last rune of a byte
 * string, validity and storability checks, replacing bad bytes, encoding code points, white space
 * classification and trimming, ASCII lowercasing, form unescaping and strict int64 parsing. Each
 * decoder row fixes three results: the code point, the bytes consumed and a validity flag. Every
 * invalid row expects kReplacement with a length of exactly one, so a loop that steps by the
 * returned length advances on every nonempty input. The tests share no state and may run in any
 * order.
 */
#include "internal/platform/text/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tavrin::text {
namespace {

// One expected decoder result. `name` only labels failure messages; the other fields are the input
// bytes and the rune that should come back.
struct DecodeCase {
  const char* name;
  std::string_view in;
  // kReplacement in every row whose `valid` is false.
  char32_t cp;
  // Zero only for empty input; every invalid row consumes one byte, so bad input is skipped byte
  // by byte rather than by the length its lead byte claims.
  size_t len;
  bool valid;
};

// The rows sit on each edge of the encoding. "max" is accepted and the next value up is refused.
// Overlong forms and encoded surrogates fail at their lead byte. "just below surrogates" is the
// valid neighbour of the refused range. "only first rune read" shows the decoder stops after one
// rune.
TEST(DecodeRuneTest, Table) {
  const DecodeCase cases[] = {
      {"empty", "", kReplacement, 0, false},
      {"ascii", "A", 'A', 1, true},
      {"nul", std::string_view("\0x", 2), 0, 1, true},
      {"two byte", "\xC3\xA9", 0xE9, 2, true},
      {"three byte", "\xE2\x82\xAC", 0x20AC, 3, true},
      {"four byte", "\xF0\x9F\x98\x80", 0x1F600, 4, true},
      {"max", "\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
      {"above max", "\xF4\x90\x80\x80", kReplacement, 1, false},
      {"F5 lead", "\xF5\x80\x80\x80", kReplacement, 1, false},
      {"overlong slash C0", "\xC0\xAF", kReplacement, 1, false},
      {"overlong C1", "\xC1\xBF", kReplacement, 1, false},
      {"overlong three byte", "\xE0\x80\xAF", kReplacement, 1, false},
      {"overlong four byte", "\xF0\x8F\xBF\xBF", kReplacement, 1, false},
      {"surrogate low bound", "\xED\xA0\x80", kReplacement, 1, false},
      {"surrogate high bound", "\xED\xBF\xBF", kReplacement, 1, false},
      {"just below surrogates", "\xED\x9F\xBF", 0xD7FF, 3, true},
      {"lone continuation", "\x80", kReplacement, 1, false},
      {"truncated", "\xE2\x82", kReplacement, 1, false},
      {"bad continuation", "\xE2\x28\xA1", kReplacement, 1, false},
      {"only first rune read", "ab", 'a', 1, true},
  };
  // All three fields are checked for every row, and each message carries the row name, so a
  // failure points at its case.
  for (const auto& c : cases) {
    Rune r = DecodeRune(c.in);
    EXPECT_EQ(r.cp, c.cp) << c.name;
    EXPECT_EQ(r.len, c.len) << c.name;
    EXPECT_EQ(r.valid, c.valid) << c.name;
  }
}

// DecodeLastRune reads backwards from the end. A continuation byte with no lead, a lead byte with
// nothing after it, or a sequence with one continuation too many each yield one replacement that
// covers only the final byte.
TEST(DecodeLastRuneTest, Table) {
  const DecodeCase cases[] = {
      {"empty", "", kReplacement, 0, false},
      {"ascii", "xA", 'A', 1, true},
      {"three byte", "a\xE2\x82\xAC", 0x20AC, 3, true},
      {"four byte", "\xF0\x9F\x98\x80", 0x1F600, 4, true},
      {"stray continuation", "a\x80", kReplacement, 1, false},
      {"truncated at end", "a\xE2\x82", kReplacement, 1, false},
      {"lead byte at end", "a\xC3", kReplacement, 1, false},
      {"too many continuations", "\xC3\xA9\xA9", kReplacement, 1, false},
  };
  for (const auto& c : cases) {
    Rune r = DecodeLastRune(c.in);
    EXPECT_EQ(r.cp, c.cp) << c.name;
    EXPECT_EQ(r.len, c.len) << c.name;
    EXPECT_EQ(r.valid, c.valid) << c.name;
  }
}

// One bad byte anywhere, or an encoded surrogate, refuses the whole string; the empty string is
// valid.
TEST(ValidUTF8Test, AcceptsAndRefuses) {
  EXPECT_TRUE(ValidUTF8(""));
  EXPECT_TRUE(ValidUTF8("h\xC3\xA9llo \xF0\x9F\x98\x80"));
  EXPECT_FALSE(ValidUTF8("abc\xFF"));
  EXPECT_FALSE(ValidUTF8("\xED\xA0\x80"));
}

// Storable is stricter than ValidUTF8: it also refuses any NUL byte, while DEL (0x7F) at the end
// of the second string still passes.
TEST(StorableTest, RefusesNULAndInvalidUTF8) {
  EXPECT_TRUE(Storable(""));
  EXPECT_TRUE(Storable("h\xC3\xA9llo \xF0\x9F\x98\x80\x7F"));
  // An explicit length is needed here because a plain literal would end at its embedded NUL and
  // never reach the 'b'.
  EXPECT_FALSE(Storable(std::string_view("a\0b", 3)));
  EXPECT_FALSE(Storable(std::string_view("\0", 1)));
  EXPECT_FALSE(Storable("abc\xC3"));
  EXPECT_FALSE(Storable("\xC0\x80"));  // an overlong NUL
}

// One U+FFFD is emitted per byte the decoder rejects, not one per malformed sequence. The
// replacement is written as its three UTF-8 bytes, whichever way the literal spells it.
TEST(ReplaceInvalidUTF8Test, EachBadByteBecomesOneReplacement) {
  EXPECT_EQ(ReplaceInvalidUTF8("a\xFFz"), "a\uFFFDz");
  // A truncated sequence: the lead fails, then its continuation fails alone.
  EXPECT_EQ(ReplaceInvalidUTF8("\xE2\x82x"), "\uFFFD\uFFFDx");
  // An encoded surrogate is three bad bytes.
  EXPECT_EQ(ReplaceInvalidUTF8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  // Valid multibyte input comes back byte for byte.
  EXPECT_EQ(ReplaceInvalidUTF8("\xC3\xA9"), "\xC3\xA9");
}

// Each call appends one to four bytes, by the size of the code point. The surrogate 0xD800 and the
// out-of-range 0x110000 each become the replacement's three bytes, which are the last six bytes of
// the expected string.
TEST(AppendUTF8Test, EncodesAndReplacesImpossible) {
  std::string out;
  AppendUTF8(out, 'a');
  AppendUTF8(out, 0xE9);
  AppendUTF8(out, 0x20AC);
  AppendUTF8(out, 0x1F600);
  AppendUTF8(out, 0xD800);
  AppendUTF8(out, 0x110000);
  EXPECT_EQ(out, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD\xEF\xBF\xBD");
}

// The accepted list covers ASCII tab through carriage return, space and the Unicode spaces. The
// refused list holds blank-looking format characters (zero width space and joiners, word joiner,
// byte order mark, U+180E) and neighbours of the accepted ranges. It also refuses 0x1C to 0x1F,
// which some classifiers count as space.
TEST(IsWhiteSpaceTest, Table) {
  const char32_t yes[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,  0x1680,
                          0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  const char32_t no[] = {0x00,   0x08,   0x0E,   0x1C,   0x1F,   'a',    0x84,   0x180E,
                         0x200B, 0x200C, 0x200D, 0x2060, 0xFEFF, 0x1FFF, 0x202E, 0x3001};
  // std::hex prints the failing code point in hexadecimal, matching how the tables are written.
  for (char32_t cp : yes) EXPECT_TRUE(IsWhiteSpace(cp)) << std::hex << static_cast<uint32_t>(cp);
  for (char32_t cp : no) EXPECT_FALSE(IsWhiteSpace(cp)) << std::hex << static_cast<uint32_t>(cp);
}

// Only runes that IsWhiteSpace accepts are trimmed. An invalid byte ends the trim from that side
// and is kept. A lone 0xA0 byte decodes as an invalid continuation, not as U+00A0, so it is kept
// too.
TEST(TrimSpaceTest, Table) {
  struct Case {
    const char* name;
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"all space", " \t\r\n", ""},
      {"ascii", "  ab c \n", "ab c"},
      {"next line U+0085", "\u0085ab\u0085", "ab"},
      {"no-break space U+00A0", "\u00A0ab\u00A0", "ab"},
      {"ideographic space U+3000", "\u3000ab\u3000", "ab"},
      {"zero width space U+200B kept", "\u200Bab\u200B", "\u200Bab\u200B"},
      {"BOM kept", "\uFEFFab", "\uFEFFab"},
      {"mixed", " \u2028\u2001a b\u202F ", "a b"},
      {"invalid byte stops leading trim", " \xFF \xC2\xA0", "\xFF"},
      {"invalid byte stops trailing trim", "\xC2\xA0 x\x80 ", "x\x80"},
      // A lone A0 byte is a continuation, not U+00A0.
      {"bare A0 byte is not space", "\xA0x\xA0", "\xA0x\xA0"},
      {"inner space kept", "a\u3000b", "a\u3000b"},
  };
  // The result is compared to a string_view, so the test only needs TrimSpace to return something
  // comparable to it.
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.name;
}

// True only when the first or last rune is white space. Inner spaces, U+200B and a lone 0xA0 byte
// do not count.
TEST(HasEdgeSpaceTest, Table) {
  EXPECT_FALSE(HasEdgeSpace(""));
  EXPECT_FALSE(HasEdgeSpace("ab"));
  EXPECT_FALSE(HasEdgeSpace("a b"));
  EXPECT_TRUE(HasEdgeSpace(" ab"));
  EXPECT_TRUE(HasEdgeSpace("ab\xC2\xA0"));
  EXPECT_TRUE(HasEdgeSpace("\u3000ab"));
  EXPECT_FALSE(HasEdgeSpace("\u200Bab"));
  EXPECT_FALSE(HasEdgeSpace("\xA0"));
}

// Only 'A' to 'Z' change. '@', '[' and '`' sit just outside the letter ranges and stay, and
// multibyte letters pass through untouched.
TEST(AsciiLowerTest, OnlyAsciiLetters) {
  EXPECT_EQ(AsciiLower("AbC-Z@[`"), "abc-z@[`");
  // U+00C9 and the Kelvin sign stay as they are.
  EXPECT_EQ(AsciiLower("\xC3\x89\xE2\x84\xAA"), "\xC3\x89\xE2\x84\xAA");
}

// '+' becomes a space and %XX decodes hex digits of either case into any byte, NUL included. A '%'
// followed by fewer than two hex digits, or by non-hex characters, makes the whole result nullopt
// rather than a partial string.
TEST(FormUnescapeTest, Table) {
  struct Case {
    std::string_view in;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"", ""},
      {"a+b", "a b"},
      {"a%2Bb%2f", "a+b/"},
      {"%00x", std::string("\0x", 2)},
      {"%e4%B8%AD", "\xE4\xB8\xAD"},
      {"%", std::nullopt},
      {"%4", std::nullopt},
      {"%zz", std::nullopt},
      {"ok%2", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormUnescape(c.in), c.want) << c.in;
  }
}

// Accepts one optional sign followed by decimal digits, leading zeros allowed. Refuses empty text,
// a bare sign, doubled signs, surrounding spaces, fractions and hex prefixes. INT64_MIN parses
// even though its magnitude is one more than INT64_MAX, while INT64_MAX plus one overflows to
// nullopt.
TEST(ParseInt64Test, Table) {
  const std::pair<std::string_view, std::optional<int64_t>> cases[] = {
      {"0", 0},
      {"+17", 17},
      {"-17", -17},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"+-1", std::nullopt},
      {"--1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1.0", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ParseInt64(in), want) << in;
}

}  // namespace
}  // namespace tavrin::text
