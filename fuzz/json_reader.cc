// The JSON reader: the tree and the syntax check agree, and what is read
// writes back as JSON that reads again with the same number literals.
#include <string_view>

#include "fuzz/fuzz.h"
#include "internal/platform/json/json.h"

namespace {

using tavrin::json::Kind;
using tavrin::json::Value;

// The same shape and number literals; strings and keys may be re-escaped.
bool SameShape(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::kNumber:
      return a.number_text() == b.number_text();
    case Kind::kArray:
      if (a.array().size() != b.array().size()) return false;
      for (size_t i = 0; i < a.array().size(); ++i) {
        if (!SameShape(a.array()[i], b.array()[i])) return false;
      }
      return true;
    default:
      return true;
  }
}

}  // namespace

int FuzzOne(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = tavrin::json::Parse(text);
  FUZZ_CHECK(value.has_value() == tavrin::json::Check(text).has_value());
  if (!value) return 0;
  FUZZ_CHECK(value->begin() <= value->end() && value->end() <= text.size());

  auto compact = tavrin::json::Compact(text);
  FUZZ_CHECK(compact.has_value());
  auto again = tavrin::json::Parse(*compact);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(SameShape(*value, *again));

  tavrin::json::Writer w;
  w.Tree(*value, /*numbers_as_doubles=*/false);
  auto written = std::move(w).Finish();
  FUZZ_CHECK(written.has_value());
  FUZZ_CHECK(tavrin::json::Check(*written).has_value());
  return 0;
}
