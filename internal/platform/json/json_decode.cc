// Record decoding: keys match exactly first, else ignoring ASCII case.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/json/json.h"

namespace tavrin::json {
namespace {

// ASCII lower case, with the two non-ASCII letters whose simple case folding
// reaches ASCII: U+212A KELVIN SIGN ("k") and U+017F LATIN SMALL LETTER LONG S ("s").
std::string FoldKey(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (s.substr(i, 3) == "\xE2\x84\xAA") {
      out.push_back('k');
      i += 2;
    } else if (s.substr(i, 2) == "\xC5\xBF") {
      out.push_back('s');
      i += 1;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Edit distance with adjacent transpositions (optimal string alignment),
// or `limit` + 1 once it is sure to exceed `limit`.
size_t EditDistance(std::string_view a, std::string_view b, size_t limit) {
  if ((a.size() > b.size() ? a.size() - b.size() : b.size() - a.size()) > limit) return limit + 1;
  std::vector<size_t> before(b.size() + 1), prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    size_t row_min = cur[0];
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        cur[j] = std::min(cur[j], before[j - 2] + 1);
      }
      row_min = std::min(row_min, cur[j]);
    }
    if (row_min > limit) return limit + 1;
    std::swap(before, prev);
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

// The declared key closest to an unknown one, for a hint that points at a
// typo without repeating it: within one edit for short keys, two for keys
// of six letters or more; the first declared one on a tie; empty when none
// is that close.
std::string_view NearestKey(std::string_view folded_unknown, std::span<const Field> fields,
                            const std::vector<std::string>& folded) {
  std::string_view best;
  size_t best_distance = 0;
  for (size_t i = 0; i < fields.size(); ++i) {
    const size_t limit = std::clamp<size_t>(folded[i].size() / 3, 1, 2);
    const size_t d = EditDistance(folded_unknown, folded[i], limit);
    if (d > limit) continue;
    if (best.empty() || d < best_distance) {
      best = fields[i].key;
      best_distance = d;
    }
  }
  return best;
}

Error WrongType(std::string_view want) {
  return Error(kTypeError, "expected " + std::string(want));
}

}  // namespace

Status DecodeObject(const Value& v, std::span<const Field> fields, const DecodeOptions& opts) {
  if (v.is_null()) return OkStatus();
  if (!v.is_object()) return Fail(WrongType("an object"));
  std::vector<std::string> folded;
  folded.reserve(fields.size());
  for (const Field& f : fields) folded.push_back(FoldKey(f.key));
  for (const auto& [key, value] : v.object()) {
    const Field* field = nullptr;
    for (const Field& f : fields) {
      if (f.key == key) {
        field = &f;
        break;
      }
    }
    if (field == nullptr) {
      const std::string k = FoldKey(key);
      for (size_t i = 0; i < fields.size(); ++i) {
        if (folded[i] == k) {
          field = &fields[i];
          break;
        }
      }
    }
    if (field == nullptr) {
      if (opts.disallow_unknown_fields) {
        std::string text = "unknown field " + Quote(key);
        if (std::string_view near = NearestKey(FoldKey(key), fields, folded); !near.empty()) {
          text += " (did you mean " + Quote(near) + "?)";
        }
        return Fail(Error(kTypeError, std::move(text)));
      }
      continue;
    }
    auto st = field->read(value);
    if (!st) return Fail(Error::Wrap("field " + Quote(field->key), std::move(st).error()));
  }
  return OkStatus();
}

Status ReadString(const Value& v, std::string* out) {
  if (v.is_null()) return OkStatus();
  if (!v.is_string()) return Fail(WrongType("a string"));
  *out = v.string();
  return OkStatus();
}

Status ReadBool(const Value& v, bool* out) {
  if (v.is_null()) return OkStatus();
  if (!v.is_bool()) return Fail(WrongType("a boolean"));
  *out = v.boolean();
  return OkStatus();
}

Status ReadInt64(const Value& v, int64_t* out) {
  if (v.is_null()) return OkStatus();
  if (!v.is_number()) return Fail(WrongType("an integer"));
  TAVRIN_ASSIGN_OR_RETURN(*out, v.AsInt64());
  return OkStatus();
}

Status ReadDouble(const Value& v, double* out) {
  if (v.is_null()) return OkStatus();
  if (!v.is_number()) return Fail(WrongType("a number"));
  TAVRIN_ASSIGN_OR_RETURN(*out, v.AsDouble());
  return OkStatus();
}

Status ReadOptionalString(const Value& v, std::optional<std::string>* out) {
  if (v.is_null()) {
    out->reset();
    return OkStatus();
  }
  if (!v.is_string()) return Fail(WrongType("a string"));
  *out = v.string();
  return OkStatus();
}

Status ReadStringMap(const Value& v, std::map<std::string, std::string>* out) {
  if (v.is_null()) {
    out->clear();
    return OkStatus();
  }
  if (!v.is_object()) return Fail(WrongType("an object"));
  for (const auto& [key, item] : v.object()) {
    // A null entry is the zero value, as for any fresh map element.
    std::string s;
    auto st = ReadString(item, &s);
    if (!st) return Fail(Error::Wrap("key " + Quote(key), std::move(st).error()));
    (*out)[key] = std::move(s);
  }
  return OkStatus();
}

Status ReadValueMap(const Value& v, std::map<std::string, Value>* out) {
  if (v.is_null()) {
    out->clear();
    return OkStatus();
  }
  if (!v.is_object()) return Fail(WrongType("an object"));
  for (const auto& [key, item] : v.object()) (*out)[key] = item;
  return OkStatus();
}

}  // namespace tavrin::json
