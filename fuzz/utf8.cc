// UTF-8 checks and repair: the repair always yields valid UTF-8 and leaves
// valid text alone; rune decoding, from either end, never
// reads past the text and agrees with the check.
#include <string>
#include <string_view>

#include "fuzz/fuzz.h"
#include "internal/platform/text/text.h"

int FuzzOne(const uint8_t* data, size_t size) {
  namespace text = tavrin::text;
  const std::string_view s(reinterpret_cast<const char*>(data), size);
  const bool valid = text::ValidUTF8(s);
  const std::string repaired = text::ReplaceInvalidUTF8(s);
  FUZZ_CHECK(text::ValidUTF8(repaired));
  if (valid) FUZZ_CHECK(repaired == s);
  bool all_valid = true;
  for (std::string_view rest = s; !rest.empty();) {
    const text::Rune r = text::DecodeRune(rest);
    FUZZ_CHECK(r.len >= 1 && r.len <= rest.size());
    all_valid = all_valid && r.valid;
    rest.remove_prefix(r.len);
  }
  FUZZ_CHECK(all_valid == valid);
  for (std::string_view rest = s; !rest.empty();) {
    const text::Rune r = text::DecodeLastRune(rest);
    FUZZ_CHECK(r.len >= 1 && r.len <= rest.size());
    rest.remove_suffix(r.len);
  }
  (void)text::TrimSpace(s);
  (void)text::HasEdgeSpace(s);
  (void)text::FormUnescape(s);
  (void)text::ParseInt64(s);
  return 0;
}
