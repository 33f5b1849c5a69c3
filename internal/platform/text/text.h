// UTF-8 and Unicode white space, byte exact and locale free.
//
// Pure functions; safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::text {

inline constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at the start of `s` strictly (no overlong forms, no
// surrogates, nothing above U+10FFFF). Returns {code point, length}; an
// invalid or empty start gives {kReplacement, 1} (length 0 for empty input).
struct Rune {
  char32_t cp;
  size_t len;
  bool valid;
};
Rune DecodeRune(std::string_view s);
// The same for the last code point of `s`.
Rune DecodeLastRune(std::string_view s);

bool ValidUTF8(std::string_view s);
// True when every store of the system can hold `s` as text: valid UTF-8
// without a NUL. PostgreSQL refuses anything else in a text value, where
// SQLite would keep the bytes; callers refuse or answer such text alike on
// both.
bool Storable(std::string_view s);
// Every byte that does not begin a valid sequence becomes U+FFFD.
std::string ReplaceInvalidUTF8(std::string_view s);
void AppendUTF8(std::string& out, char32_t cp);

// The Unicode White_Space property (U+0009..U+000D, U+0020, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool IsWhiteSpace(char32_t cp);

// Removes leading and trailing code points with the White_Space property.
// Invalid bytes are not white space and stop the trimming.
std::string_view TrimSpace(std::string_view s);

// True when `s` begins or ends with a White_Space code point.
bool HasEdgeSpace(std::string_view s);

// ASCII-only lower-casing; other bytes unchanged.
std::string AsciiLower(std::string_view s);

// The value of one hexadecimal digit of either case, or -1.
int HexDigitValue(char c);

// Form decoding: "%XX" escapes decoded, "+" read as a space; nullopt for a
// "%" not followed by two hexadecimal digits.
std::optional<std::string> FormUnescape(std::string_view s);

// A base-10 signed 64-bit integer filling the whole text, with one optional
// leading "+" or "-" ("+-1" is no number); nullopt for anything else,
// out-of-range values included.
std::optional<int64_t> ParseInt64(std::string_view s);

}  // namespace tavrin::text
