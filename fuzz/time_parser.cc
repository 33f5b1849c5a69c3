// RFC 3339 times: whatever parses writes back, in its own offset and in
// UTC, as text that parses to the same instant.
#include <string_view>

#include "fuzz/fuzz.h"
#include "internal/platform/time/time.h"

int FuzzOne(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto t = tavrin::Time::ParseRFC3339(text);
  if (!t) return 0;
  for (const tavrin::Time& form : {*t, t->UTC()}) {
    auto again = tavrin::Time::ParseRFC3339(form.RFC3339());
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *t);
    FUZZ_CHECK(again->OffsetSeconds() == form.OffsetSeconds());
  }
  FUZZ_CHECK(t->Add(std::chrono::seconds(1)) >= *t);
  FUZZ_CHECK(t->Add(std::chrono::seconds(-1)) <= *t);
  return 0;
}
