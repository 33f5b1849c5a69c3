/*
 * Decodes and encodes UTF-8 strictly and builds string helpers on that decoder. Validation,
 * replacement, trimming and edge checks all step through DecodeRune or DecodeLastRune, where any
 * invalid byte reads as kBad. The remaining helpers fold ASCII case, read hexadecimal digits,
 * unescape forms and parse integers, all without locale.
 */
#include "internal/platform/text/text.h"

#include <charconv>
#include <system_error>

namespace tavrin::text {
namespace {

// Its length is 1, so callers stepping by len move past exactly one bad byte.
constexpr Rune kBad{kReplacement, 1, false};

bool IsCont(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

Rune DecodeRune(std::string_view s) {
  if (s.empty()) return {kReplacement, 0, false};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1, true};
  size_t len;
  char32_t cp;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return kBad;  // continuation byte, C0/C1 (always overlong) or F5..FF
  }
  if (s.size() < len) return kBad;
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (!IsCont(b)) return kBad;
    // For E2 82 AC, cp starts at 2, becomes 0x82, then 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects overlong E0 80 80 (0 is below 0x800), the surrogate ED A0 80 (0xD800), and F4 90 80 80
  // (0x110000).
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kBad;
  return {cp, len, true};
}

Rune DecodeLastRune(std::string_view s) {
  if (s.empty()) return {kReplacement, 0, false};
  // A sequence is at most four bytes: try each possible start, nearest last.
  const size_t lo = s.size() >= 4 ? s.size() - 4 : 0;
  // For "a" C3 A9, index 2 is a continuation byte and skipped; index 1 decodes to U+00E9, which
  // ends exactly at the end.
  for (size_t start = s.size(); start-- > lo;) {
    const auto b = static_cast<unsigned char>(s[start]);
    if (IsCont(b)) continue;
    Rune r = DecodeRune(s.substr(start));
    if (r.valid && start + r.len == s.size()) return r;
    // The first lead byte found decides: if its sequence is invalid or stops short of the end, the
    // last rune is bad.
    break;
  }
  return kBad;
}

bool Storable(std::string_view s) {
  // NUL is valid UTF-8, so it needs a check of its own.
  return s.find('\0') == std::string_view::npos && ValidUTF8(s);
}

bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    if (!r.valid) return false;
    s.remove_prefix(r.len);
  }
  return true;
}

std::string ReplaceInvalidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    if (r.valid) {
      out.append(s.substr(0, r.len));
    } else {
      // "a" FF "b" becomes "a", EF BF BD, "b".
      AppendUTF8(out, kReplacement);
    }
    s.remove_prefix(r.len);
  }
  return out;
}

void AppendUTF8(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // For U+00E9, C0|3 gives C3 and 80|29 gives A9.
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool IsWhiteSpace(char32_t cp) {
  switch (cp) {
    case 0x0009:
    case 0x000A:
    case 0x000B:
    case 0x000C:
    case 0x000D:
    case 0x0020:
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Returns a view into s, valid only as long as the storage of s is.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    if (!r.valid || !IsWhiteSpace(r.cp)) break;
    s.remove_prefix(r.len);
  }
  while (!s.empty()) {
    Rune r = DecodeLastRune(s);
    if (!r.valid || !IsWhiteSpace(r.cp)) break;
    s.remove_suffix(r.len);
  }
  return s;
}

bool HasEdgeSpace(std::string_view s) {
  // Only the first and last code points are checked; inner spaces do not count.
  if (s.empty()) return false;
  Rune first = DecodeRune(s);
  if (first.valid && IsWhiteSpace(first.cp)) return true;
  Rune last = DecodeLastRune(s);
  return last.valid && IsWhiteSpace(last.cp);
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> FormUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // Two more bytes are needed, so a trailing "%4" or a lone "%" fails.
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = HexDigitValue(s[i + 1]);
      const int lo = HexDigitValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // For "%41", 4*16+1 gives 65, "A", so "a%41+b" decodes to "aA b".
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::optional<int64_t> ParseInt64(std::string_view s) {
  // from_chars takes a leading "-" but not a "+".
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('-')) return std::nullopt;
  }
  int64_t out = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // Empty text (a lone "+" included), overflow and trailing bytes such as "12x" all give nullopt.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return out;
}

}  // namespace tavrin::text
