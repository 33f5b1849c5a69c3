// Writing: our own writer, because Boost's serializer writes 1.5 as "1.5E0"
// and leaves "<", ">" and "&" unescaped.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "internal/platform/json/json.h"
#include "internal/platform/text/text.h"

namespace tavrin::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendEscaped(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    const text::Rune r = text::DecodeRune(s.substr(i));
    if (!r.valid) {
      out += "\\ufffd";
    } else if (r.cp == 0x2028) {
      out += "\\u2028";
    } else if (r.cp == 0x2029) {
      out += "\\u2029";
    } else {
      out.append(s.substr(i, r.len));
    }
    i += r.len;
  }
  out.push_back('"');
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool ValidNumberLiteral(std::string_view s) {
  // Walks the grammar above with a single index, and any character left over fails the final
  // check. "01" stops after the '0' and fails, "1." fails because no digit follows the point, and
  // "-" fails before the integer part.
  size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  if (i >= s.size()) return false;
  if (s[i] == '0') {
    ++i;
  } else if (IsDigit(s[i])) {
    while (i < s.size() && IsDigit(s[i])) ++i;
  } else {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (i >= s.size() || !IsDigit(s[i])) return false;
    while (i < s.size() && IsDigit(s[i])) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= s.size() || !IsDigit(s[i])) return false;
    while (i < s.size() && IsDigit(s[i])) ++i;
  }
  return i == s.size();
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  // The two extra bytes are for the quotes; escapes may still make the string grow past this.
  out.reserve(s.size() + 2);
  AppendEscaped(out, s);
  return out;
}

Result<std::string> FormatDouble(double v) {
  if (!std::isfinite(v)) return Fail(Error(kWriteError, "cannot write NaN or infinity"));
  // Zero keeps its sign, so -0.0 is written as "-0".
  if (v == 0) return std::string(std::signbit(v) ? "-0" : "0");
  // The shortest round-trip digits, laid out by hand: `fixed` would print
  // every digit of the binary value (1.2345678901234567e19 as ...168).
  char buf[64];
  // Scientific to_chars with no precision gives the shortest form that reads back to v. For 1234.5
  // that is "1.2345e+03", so digits becomes "12345" and exp becomes 3.
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  const size_t e = sci.find('e');
  std::string_view mant = sci.substr(0, e);
  std::string out;
  if (mant[0] == '-') {
    out.push_back('-');
    mant.remove_prefix(1);
  }
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits.push_back(c);
  }
  int exp = 0;
  // The offset skips a '+' after 'e', because from_chars does not accept a leading plus; a '-' is
  // still parsed into exp.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exp);
  const double mag = std::fabs(v);
  // Magnitudes in [1e-6, 1e21) are written without an exponent. For 1234.5, point is 4 and n is 5,
  // which gives "1234.5". For 1.5e-03, point is -2, which gives "0.0015". For 1e+05, point is 6
  // and n is 1, which gives "100000".
  if (mag >= 1e-6 && mag < 1e21) {
    const int n = static_cast<int>(digits.size());
    const int point = exp + 1;  // digits before the decimal point
    if (point <= 0) {
      out += "0.";
      out.append(static_cast<size_t>(-point), '0');
      out += digits;
    } else if (point >= n) {
      out += digits;
      out.append(static_cast<size_t>(point - n), '0');
    } else {
      out.append(digits, 0, static_cast<size_t>(point));
      out.push_back('.');
      out.append(digits, static_cast<size_t>(point));
    }
    return out;
  }
  // Any other magnitude uses one leading digit, an optional fraction and a signed exponent with no
  // padding. For example, to_chars gives "1.5e-07" and this writes "1.5e-7", while 1e21 becomes
  // "1e+21".
  out.push_back(digits[0]);
  if (digits.size() > 1) {
    out.push_back('.');
    out.append(digits, 1);
  }
  out.push_back('e');
  out.push_back(exp < 0 ? '-' : '+');
  out += std::to_string(exp < 0 ? -exp : exp);
  return out;
}

// Check runs first, so the scan below can assume the text is well formed. Outside strings it drops
// whitespace. Inside strings it copies each escape as a pair, so an escaped quote does not end the
// string, and it escapes '<', '>', '&' and raw U+2028/U+2029 the same way AppendEscaped does.
Result<std::string> Compact(std::string_view valid_json) {
  TAVRIN_TRY(Check(valid_json));
  std::string out;
  out.reserve(valid_json.size());
  bool in_string = false;
  for (size_t i = 0; i < valid_json.size(); ++i) {
    const char c = valid_json[i];
    if (!in_string) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      if (c == '"') in_string = true;
      out.push_back(c);
      continue;
    }
    switch (c) {
      case '"':
        in_string = false;
        out.push_back(c);
        break;
      case '\\':
        out.push_back(c);
        // This depends on Check having accepted the text: a backslash inside a string is followed
        // by the character it escapes, so index i + 1 is in range.
        out.push_back(valid_json[++i]);
        break;
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      case '\xE2':
        // U+2028 and U+2029 are the UTF-8 bytes E2 80 A8 and E2 80 A9. Any other sequence that
        // starts with E2 is copied one byte at a time.
        if (i + 2 < valid_json.size() && valid_json[i + 1] == '\x80' &&
            (valid_json[i + 2] == '\xA8' || valid_json[i + 2] == '\xA9')) {
          out += valid_json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          i += 2;
          break;
        }
        out.push_back(c);
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// ---- Writer ----

void Writer::SetError(Error e) {
  // Only the first error is kept, and once failed_ is set every builder call does nothing.
  if (failed_) return;
  failed_ = true;
  error_ = std::move(e);
}

// Places the comma before a value or key and checks that one may stand here.
void Writer::Separate() {
  // open_ is a stack of '{' and '[' with a matching stack of first-element flags in first_. At top
  // level the first value sets done_, and a second value fails. A value right after a key needs no
  // comma. A value written straight into an object fails. Anywhere else, a comma goes before every
  // element except the first.
  if (failed_) return;
  if (open_.empty()) {
    if (done_) SetError(Error(kWriteError, "more than one top-level value"));
    done_ = true;
    return;
  }
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (open_.back() == '{') {
    SetError(Error(kWriteError, "object member without a key"));
    return;
  }
  if (!first_.back()) out_.push_back(',');
  first_.back() = false;
}

Writer& Writer::BeginObject() {
  Separate();
  if (failed_) return *this;
  out_.push_back('{');
  open_.push_back('{');
  first_.push_back(true);
  return *this;
}

Writer& Writer::EndObject() {
  if (failed_) return *this;
  // The after_key_ check rejects an object that closes right after a key, before that key has a
  // value.
  if (open_.empty() || open_.back() != '{' || after_key_) {
    SetError(Error(kWriteError, "unbalanced object end"));
    return *this;
  }
  out_.push_back('}');
  open_.pop_back();
  first_.pop_back();
  return *this;
}

Writer& Writer::BeginArray() {
  Separate();
  if (failed_) return *this;
  out_.push_back('[');
  open_.push_back('[');
  first_.push_back(true);
  return *this;
}

Writer& Writer::EndArray() {
  if (failed_) return *this;
  if (open_.empty() || open_.back() != '[') {
    SetError(Error(kWriteError, "unbalanced array end"));
    return *this;
  }
  out_.push_back(']');
  open_.pop_back();
  first_.pop_back();
  return *this;
}

Writer& Writer::Key(std::string_view key) {
  if (failed_) return *this;
  if (open_.empty() || open_.back() != '{' || after_key_) {
    SetError(Error(kWriteError, "key outside an object"));
    return *this;
  }
  // Key places its own comma because Separate skips the comma when after_key_ is set, and this
  // sets after_key_ for the value that follows.
  if (!first_.back()) out_.push_back(',');
  first_.back() = false;
  AppendEscaped(out_, key);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

Writer& Writer::String(std::string_view s) {
  Separate();
  if (!failed_) AppendEscaped(out_, s);
  return *this;
}

Writer& Writer::Int(int64_t v) {
  Separate();
  if (failed_) return *this;
  char buf[24];
  // The 24-byte buffer holds the up to 20 digits of any 64-bit value plus a sign. to_chars returns
  // the end pointer, which marks the bytes to append.
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  return *this;
}

Writer& Writer::Uint(uint64_t v) {
  Separate();
  if (failed_) return *this;
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  return *this;
}

Writer& Writer::Double(double v) {
  Separate();
  if (failed_) return *this;
  auto s = FormatDouble(v);
  // A NaN or infinity reported by FormatDouble becomes the writer's error.
  if (!s) {
    SetError(std::move(s).error());
    return *this;
  }
  out_ += *s;
  return *this;
}

Writer& Writer::Bool(bool v) {
  Separate();
  if (!failed_) out_ += v ? "true" : "false";
  return *this;
}

Writer& Writer::Null() {
  Separate();
  if (!failed_) out_ += "null";
  return *this;
}

Writer& Writer::NumberText(std::string_view literal) {
  Separate();
  if (failed_) return *this;
  // A literal that passes the grammar check is written verbatim, which keeps its original digits
  // instead of reformatting them.
  if (!ValidNumberLiteral(literal)) {
    SetError(Error(kWriteError, "invalid number literal"));
    return *this;
  }
  out_ += literal;
  return *this;
}

Writer& Writer::Raw(std::string_view json) {
  Separate();
  if (failed_) return *this;
  // Raw JSON is validated, has its whitespace removed and has its strings re-escaped by Compact; a
  // parse failure is kept as the cause of the error.
  auto c = Compact(json);
  if (!c) {
    SetError(Error::WithCause(kWriteError, "invalid raw JSON", std::move(c).error()));
    return *this;
  }
  out_ += *c;
  return *this;
}

void Writer::Scalar(const Value& v, bool numbers_as_doubles) {
  switch (v.kind()) {
    case Kind::kNull:
      Null();
      return;
    case Kind::kBool:
      Bool(v.boolean());
      return;
    case Kind::kString:
      String(v.string());
      return;
    case Kind::kNumber:
      // A number keeps its original text unless numbers_as_doubles is set or the text is empty;
      // otherwise it goes through AsDouble and FormatDouble.
      if (!v.number_text().empty() && !numbers_as_doubles) {
        NumberText(v.number_text());
        return;
      }
      if (auto d = v.AsDouble()) {
        Double(*d);
      } else {
        Separate();
        SetError(Error::WithCause(kWriteError, "cannot write number", std::move(d).error()));
      }
      return;
    case Kind::kArray:
    // Containers are written by Tree, which pushes frames for them instead of calling Scalar.
    case Kind::kObject:
      return;
  }
}

// Iterative, with an explicit stack: documents nest up to 10000 levels and
// request handlers may run on threads with small stacks.
Writer& Writer::Tree(const Value& root, bool numbers_as_doubles) {
  // next is the index of the next child in the array, or of the next entry in members for an
  // object.
  struct Frame {
    const Value* v;
    size_t next = 0;
    // Objects: members in key order, a run of equal keys reduced to its last.
    std::vector<const Value::Member*> members;
  };
  std::vector<Frame> stack;
  auto enter = [&](const Value& v) {
    if (v.is_array()) {
      BeginArray();
      stack.push_back({&v, 0, {}});
    } else if (v.is_object()) {
      BeginObject();
      Frame f{&v, 0, {}};
      for (const auto& m : v.object()) f.members.push_back(&m);
      // A stable sort keeps equal keys in their original order, so the loop below keeps the last
      // one of each run. Keys b, a, b' sort to a, b, b', and b' is the one kept.
      std::stable_sort(
          f.members.begin(), f.members.end(),
          [](const Value::Member* a, const Value::Member* b) { return a->first < b->first; });
      std::vector<const Value::Member*> last;
      for (size_t i = 0; i < f.members.size(); ++i) {
        if (i + 1 < f.members.size() && f.members[i + 1]->first == f.members[i]->first) continue;
        last.push_back(f.members[i]);
      }
      f.members = std::move(last);
      stack.push_back(std::move(f));
    } else {
      Scalar(v, numbers_as_doubles);
    }
  };
  enter(root);
  // The walk stops at the first error. Finish then reports that error in place of the partial
  // output.
  while (!stack.empty() && !failed_) {
    Frame& f = stack.back();
    const Value* child = nullptr;
    if (f.v->is_array()) {
      if (f.next == f.v->array().size()) {
        EndArray();
        stack.pop_back();
        continue;
      }
      child = &f.v->array()[f.next++];
    } else {
      if (f.next == f.members.size()) {
        EndObject();
        stack.pop_back();
        continue;
      }
      const Value::Member* m = f.members[f.next++];
      Key(m->first);
      child = &m->second;
    }
    enter(*child);  // may grow the stack: `f` is not used after this
  }
  return *this;
}

// Because the method is rvalue-qualified, the writer has to be moved from, and the buffer is moved
// out rather than copied. It fails if nothing was written, if a container is still open, or if the
// last key has no value.
Result<std::string> Writer::Finish() && {
  if (failed_) return Fail(std::move(*error_));
  if (!done_ || !open_.empty() || after_key_) {
    return Fail(Error(kWriteError, "incomplete JSON value"));
  }
  return std::move(out_);
}

// The text is parsed and written again, so the result has sorted and de-duplicated keys, the
// writer's escaping and number layout, and no whitespace.
Result<std::string> Canonical(std::string_view json_text) {
  TAVRIN_ASSIGN_OR_RETURN(Value v, Parse(json_text));
  Writer w;
  w.Tree(v);
  return std::move(w).Finish();
}

}  // namespace tavrin::json
