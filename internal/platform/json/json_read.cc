// Reading: Boost.JSON tokenises, our handler builds the tree, and a small
// scanner over the validated text records each value's byte span.
#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "internal/platform/json/json.h"
#include "internal/platform/text/text.h"

namespace tavrin::json {

const ErrorKind kSyntaxError{"invalid JSON"};
const ErrorKind kTypeError{"invalid JSON value"};
const ErrorKind kWriteError{"cannot write JSON"};

namespace {

constexpr size_t kMaxDepth = 10000;

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape starting at s[i], or -1.
int EscapedUnit(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    const int h = HexValue(s[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Boost refuses two things that are valid JSON:
// - unpaired surrogate escapes, which we read as U+FFFD;
// - exponents beyond 32 bits: we keep every number as its literal, so the
//   tokeniser is shown zeros in their place and the literal is taken from
//   the original text afterwards (an exponent of 10 digits or more).
// Each rewrite keeps the length, so offsets and spans hold for both texts.
// Returns empty when nothing needs rewriting.
std::string RewriteForTokeniser(std::string_view s) {
  constexpr size_t kLongExponent = 10;
  std::string out;
  bool in_string = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (!in_string) {
      if (c == '"') {
        in_string = true;
      } else if ((c == 'e' || c == 'E') && i > 0 && IsDigit(s[i - 1])) {
        size_t begin = i + 1;
        if (begin < s.size() && (s[begin] == '+' || s[begin] == '-')) ++begin;
        size_t end = begin;
        while (end < s.size() && IsDigit(s[end])) ++end;
        if (end - begin >= kLongExponent) {
          if (out.empty()) out.assign(s);
          out.replace(begin, end - begin, end - begin, '0');
        }
        i = end - 1;
      }
      continue;
    }
    if (c == '"') {
      in_string = false;
      continue;
    }
    if (c != '\\') continue;
    const int unit = EscapedUnit(s, i);
    if (unit < 0) {
      ++i;  // skip the escaped character, which may be a quote
      continue;
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const int low = EscapedUnit(s, i + 6);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        i += 11;
        continue;
      }
    } else if (unit < 0xDC00 || unit > 0xDFFF) {
      i += 5;
      continue;
    }
    if (out.empty()) out.assign(s);
    out.replace(i, 6, "\\ufffd");
    i += 5;
  }
  return out;
}

// Accepts the events and builds nothing: the syntax check.
struct NullHandler {
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();
  using string_view = boost::json::string_view;
  using error_code = boost::json::error_code;
  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_array_begin(error_code&) { return true; }
  bool on_array_end(std::size_t, error_code&) { return true; }
  bool on_object_begin(error_code&) { return true; }
  bool on_object_end(std::size_t, error_code&) { return true; }
  bool on_string_part(string_view, std::size_t, error_code&) { return true; }
  bool on_string(string_view, std::size_t, error_code&) { return true; }
  bool on_key_part(string_view, std::size_t, error_code&) { return true; }
  bool on_key(string_view, std::size_t, error_code&) { return true; }
  bool on_number_part(string_view, error_code&) { return true; }
  bool on_int64(int64_t, string_view, error_code&) { return true; }
  bool on_uint64(uint64_t, string_view, error_code&) { return true; }
  bool on_double(double, string_view, error_code&) { return true; }
  bool on_bool(bool, error_code&) { return true; }
  bool on_null(error_code&) { return true; }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }
};

boost::json::parse_options Options() {
  boost::json::parse_options opts;
  opts.max_depth = kMaxDepth;
  opts.allow_invalid_utf8 = true;
  return opts;
}

Error SyntaxErrorAt(size_t offset) {
  return Error(kSyntaxError, "invalid JSON at offset " + std::to_string(offset));
}

// Boost reports no position for a failure, so find the first byte at which a
// fresh parse fails when fed incrementally. Only runs on the failure path.
size_t FailureOffset(std::string_view s) {
  constexpr size_t kChunk = 256;
  size_t good = 0;  // a prefix known to parse without failure
  {
    boost::json::basic_parser<NullHandler> p(Options());
    boost::json::error_code ec;
    while (good < s.size()) {
      const size_t n = std::min(kChunk, s.size() - good);
      p.write_some(true, s.data() + good, n, ec);
      if (ec) break;
      good += n;
    }
    if (!ec) return s.size();  // only the end was missing
  }
  boost::json::basic_parser<NullHandler> p(Options());
  boost::json::error_code ec;
  if (good > 0) p.write_some(true, s.data(), good, ec);
  for (size_t i = good; i < s.size(); ++i) {
    p.write_some(true, s.data() + i, 1, ec);
    if (ec) return i;
  }
  return s.size();
}

// Runs the tokeniser over the whole of `s` (already rewritten) and checks
// that only white space follows the value.
template <class Handler>
Status Tokenise(boost::json::basic_parser<Handler>& p, std::string_view s) {
  boost::json::error_code ec;
  const size_t n = p.write_some(false, s.data(), s.size(), ec);
  if (ec) return Fail(SyntaxErrorAt(FailureOffset(s)));
  for (size_t i = n; i < s.size(); ++i) {
    if (!IsJsonSpace(s[i])) return Fail(SyntaxErrorAt(i));
  }
  return OkStatus();
}

// Skips one scalar of validated text starting at s[i]; returns its end.
size_t SkipScalar(std::string_view s, size_t i) {
  if (s[i] == '"') {
    for (++i; s[i] != '"'; ++i) {
      if (s[i] == '\\') ++i;
    }
    return i + 1;
  }
  if (s[i] == 't' || s[i] == 'n') return i + 4;
  if (s[i] == 'f') return i + 5;
  while (i < s.size() && !IsJsonSpace(s[i]) && s[i] != ',' && s[i] != ']' && s[i] != '}') ++i;
  return i;
}

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && IsJsonSpace(s[i])) ++i;
  return i;
}

}  // namespace

// Builds the tree from the tokeniser's events. Containers under construction
// sit on an explicit stack, so deep documents do not recurse.
class TreeBuilder {
 public:
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();
  using string_view = boost::json::string_view;
  using error_code = boost::json::error_code;

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_array_begin(error_code&) {
    Value v;
    v.kind_ = Kind::kArray;
    open_.push_back(std::move(v));
    keys_.emplace_back();
    return true;
  }
  bool on_array_end(std::size_t, error_code&) { return Close(); }
  bool on_object_begin(error_code&) {
    Value v;
    v.kind_ = Kind::kObject;
    open_.push_back(std::move(v));
    keys_.emplace_back();
    return true;
  }
  bool on_object_end(std::size_t, error_code&) { return Close(); }
  bool on_string_part(string_view s, std::size_t, error_code&) {
    buf_.append(s.data(), s.size());
    return true;
  }
  bool on_string(string_view s, std::size_t, error_code&) {
    buf_.append(s.data(), s.size());
    Value v;
    v.kind_ = Kind::kString;
    v.folded_ = !text::ValidUTF8(buf_);
    v.text_ = TakeText();
    Emit(std::move(v));
    return true;
  }
  bool on_key_part(string_view s, std::size_t, error_code&) {
    buf_.append(s.data(), s.size());
    return true;
  }
  bool on_key(string_view s, std::size_t, error_code&) {
    buf_.append(s.data(), s.size());
    keys_.back() = TakeText();
    return true;
  }
  // Boost's typed numbers lose "-0" and overflow silently: keep the literal.
  bool on_number_part(string_view s, error_code&) {
    buf_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(int64_t, string_view s, error_code&) { return Number(s); }
  bool on_uint64(uint64_t, string_view s, error_code&) { return Number(s); }
  bool on_double(double, string_view s, error_code&) { return Number(s); }
  bool on_bool(bool b, error_code&) {
    Emit(Value::Bool(b));
    return true;
  }
  bool on_null(error_code&) {
    Emit(Value());
    return true;
  }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

  Value TakeRoot() { return std::move(root_); }

  // Sets begin_/end_ of `root` and every value inside it from `s`, the text
  // the tree was read from (validated, so the scan needs no checks).
  // Number literals are taken from `original`, the same length as `s`.
  static void AssignSpans(Value& root, std::string_view s, std::string_view original) {
    struct Frame {
      Value* v;
      size_t next;
    };
    std::vector<Frame> stack;
    size_t i = 0;
    auto start = [&](Value& v) {
      i = SkipSpace(s, i);
      v.begin_ = i;
      if (v.kind_ == Kind::kArray || v.kind_ == Kind::kObject) {
        ++i;
        stack.push_back({&v, 0});
      } else {
        i = SkipScalar(s, i);
        v.end_ = i;
        if (s.data() != original.data()) {
          const std::string_view was = original.substr(v.begin_, v.end_ - v.begin_);
          if (v.kind_ == Kind::kNumber) v.text_.assign(was);
          // The only rewrite inside a string is an unpaired surrogate escape.
          if (v.kind_ == Kind::kString && was != s.substr(v.begin_, v.end_ - v.begin_)) {
            v.folded_ = true;
          }
        }
      }
    };
    start(root);
    while (!stack.empty()) {
      Frame& f = stack.back();
      i = SkipSpace(s, i);
      if (s[i] == ']' || s[i] == '}') {
        f.v->end_ = ++i;
        stack.pop_back();
        continue;
      }
      if (s[i] == ',') i = SkipSpace(s, i + 1);
      Value* child;
      if (f.v->kind_ == Kind::kObject) {
        i = SkipSpace(s, SkipScalar(s, i));  // the key
        ++i;                                 // ':'
        child = &f.v->members_[f.next++].second;
      } else {
        child = &f.v->items_[f.next++];
      }
      start(*child);  // may grow the stack: `f` is not used after this
    }
  }

 private:
  std::string TakeText() {
    std::string t = text::ValidUTF8(buf_) ? std::move(buf_) : text::ReplaceInvalidUTF8(buf_);
    buf_.clear();
    return t;
  }

  bool Number(string_view s) {
    buf_.append(s.data(), s.size());
    Value v;
    v.kind_ = Kind::kNumber;
    v.text_ = std::move(buf_);
    buf_.clear();
    Emit(std::move(v));
    return true;
  }

  bool Close() {
    Value v = std::move(open_.back());
    open_.pop_back();
    keys_.pop_back();
    Emit(std::move(v));
    return true;
  }

  void Emit(Value v) {
    if (open_.empty()) {
      root_ = std::move(v);
    } else if (open_.back().kind_ == Kind::kArray) {
      open_.back().items_.push_back(std::move(v));
    } else {
      open_.back().members_.emplace_back(std::move(keys_.back()), std::move(v));
    }
  }

  std::vector<Value> open_;
  std::vector<std::string> keys_;  // the pending key of each open object
  std::string buf_;
  Value root_;
};

Result<Value> Parse(std::string_view text) {
  const std::string rewritten = RewriteForTokeniser(text);
  const std::string_view s = rewritten.empty() ? text : std::string_view(rewritten);
  boost::json::basic_parser<TreeBuilder> p(Options());
  TAVRIN_TRY(Tokenise(p, s));
  Value root = p.handler().TakeRoot();
  TreeBuilder::AssignSpans(root, s, text);
  return root;
}

Status Check(std::string_view text) {
  const std::string rewritten = RewriteForTokeniser(text);
  const std::string_view s = rewritten.empty() ? text : std::string_view(rewritten);
  boost::json::basic_parser<NullHandler> p(Options());
  return Tokenise(p, s);
}

// ---- Value ----

Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::kBool;
  v.bool_ = b;
  return v;
}

Value Value::Number(double d) {
  Value v;
  v.kind_ = Kind::kNumber;
  v.number_ = d;
  return v;
}

Value Value::NumberText(std::string text) {
  Value v;
  v.kind_ = Kind::kNumber;
  v.text_ = std::move(text);
  return v;
}

Value Value::String(std::string s) {
  Value v;
  v.kind_ = Kind::kString;
  v.text_ = std::move(s);
  return v;
}

Value Value::Array(std::vector<Value> items) {
  Value v;
  v.kind_ = Kind::kArray;
  v.items_ = std::move(items);
  return v;
}

Value Value::Object(std::vector<Member> members) {
  Value v;
  v.kind_ = Kind::kObject;
  v.members_ = std::move(members);
  return v;
}

const Value* Value::Find(std::string_view key) const {
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

namespace {

// The decimal order of magnitude of a literal that from_chars found out of
// range: positive means overflow, else underflow.
bool Overflows(std::string_view lit) {
  size_t i = 0;
  if (lit[i] == '-') ++i;
  int64_t order = 0;
  bool seen = false;  // a non-zero digit
  bool in_fraction = false;
  for (; i < lit.size() && lit[i] != 'e' && lit[i] != 'E'; ++i) {
    if (lit[i] == '.') {
      in_fraction = true;
      continue;
    }
    if (!seen && lit[i] == '0') {
      if (in_fraction) --order;
      continue;
    }
    if (!in_fraction) ++order;
    seen = true;
  }
  int64_t exp = 0;
  if (i < lit.size()) {
    ++i;
    bool neg = false;
    if (lit[i] == '+' || lit[i] == '-') neg = lit[i++] == '-';
    for (; i < lit.size(); ++i) {
      if (exp < 1'000'000'000) exp = exp * 10 + (lit[i] - '0');
    }
    if (neg) exp = -exp;
  }
  return order + exp > 0;
}

}  // namespace

Result<double> Value::AsDouble() const {
  if (kind_ != Kind::kNumber) return Fail(Error(kTypeError, "not a number"));
  if (text_.empty()) return number_;
  double d = 0;
  const auto [ptr, ec] = std::from_chars(text_.data(), text_.data() + text_.size(), d);
  if (ec == std::errc::result_out_of_range) {
    if (Overflows(text_)) return Fail(Error(kTypeError, "number out of range: " + text_));
    return text_[0] == '-' ? -0.0 : 0.0;
  }
  if (ec != std::errc() || ptr != text_.data() + text_.size()) {
    return Fail(Error(kTypeError, "invalid number: " + text_));
  }
  return d;
}

Result<int64_t> Value::AsInt64() const {
  if (kind_ != Kind::kNumber) return Fail(Error(kTypeError, "not a number"));
  if (text_.empty()) {
    // Built from a double: only an exactly integral value in range.
    if (number_ >= -9223372036854775808.0 && number_ < 9223372036854775808.0 &&
        static_cast<double>(static_cast<int64_t>(number_)) == number_) {
      return static_cast<int64_t>(number_);
    }
    return Fail(Error(kTypeError, "not an integer"));
  }
  int64_t v = 0;
  const auto [ptr, ec] = std::from_chars(text_.data(), text_.data() + text_.size(), v);
  if (ec != std::errc() || ptr != text_.data() + text_.size()) {
    return Fail(Error(kTypeError, "not an integer within int64: " + text_));
  }
  return v;
}

}  // namespace tavrin::json
