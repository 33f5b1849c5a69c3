// JSON: a generic value tree read with Boost.JSON's tokeniser, an exact
// writer, the canonical form, raw-text helpers and record decoding.
//
// Reading: one JSON value with only white space after it; nesting up to
// 10000 levels; invalid UTF-8 inside strings and unpaired surrogate escapes
// read as U+FFFD (and the string value says so). Numbers keep their literal
// text; conversion to a double or an integer happens on request and is exact
// (no intermediate rounding).
//
// Writing: compact, keys in the order given (the tree writer sorts them by
// bytes), strings escaped as follows: `"` and `\` with a backslash; \b \f \n
// \r \t; other bytes below 0x20 as \u00XX (lower-case hex); "<", ">", "&" as
// \u003c \u003e \u0026; U+2028 and U+2029 as \u2028 \u2029; bytes that are
// not valid UTF-8 as \ufffd. Doubles in the shortest form that reads back to
// the same value: plain digits for 0 and 1e-6 <= |x| < 1e21 (integers without
// a point), else exponent form "1e+21", "1.5e-7". -0 is written "-0". NaN and
// infinities are errors.
//
// All functions are pure; a Value and a finished Writer may be shared read-only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/errors/error.h"

namespace tavrin::json {

extern const ErrorKind kSyntaxError;  // "invalid JSON"
extern const ErrorKind kTypeError;    // a value of the wrong type, range or an unknown field
extern const ErrorKind kWriteError;  // a value that cannot be written (NaN, infinity, bad raw text)

enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

class Value {
 public:
  using Member = std::pair<std::string, Value>;

  Value() = default;  // null
  static Value Bool(bool b);
  static Value Number(double d);              // written in shortest form
  static Value NumberText(std::string text);  // a valid JSON number literal, written as is
  static Value String(std::string s);
  static Value Array(std::vector<Value> items);
  static Value Object(std::vector<Member> members);

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::kNull; }
  bool is_bool() const { return kind_ == Kind::kBool; }
  bool is_number() const { return kind_ == Kind::kNumber; }
  bool is_string() const { return kind_ == Kind::kString; }
  bool is_array() const { return kind_ == Kind::kArray; }
  bool is_object() const { return kind_ == Kind::kObject; }

  bool boolean() const { return bool_; }
  // Decoded string content (valid UTF-8).
  const std::string& string() const { return text_; }
  // A parsed string whose text was not UTF-8 as sent (bytes outside UTF-8 or
  // an escaped unpaired surrogate), so string() holds U+FFFD in its place.
  // Where the exact bytes matter (a password) such a string is refused.
  bool folded() const { return folded_; }
  // The number as written; empty for a number built from a double.
  const std::string& number_text() const { return text_; }
  const std::vector<Value>& array() const { return items_; }
  // Members in document order; a repeated key appears more than once.
  const std::vector<Member>& object() const { return members_; }
  // The last member with exactly this key, or null when none.
  const Value* Find(std::string_view key) const;

  // A number as the nearest double: kTypeError when not a number or when the
  // literal is out of range (±infinity); underflow reads as 0.
  Result<double> AsDouble() const;
  // An integer literal (no fraction, no exponent) within int64: else kTypeError.
  Result<int64_t> AsInt64() const;

  // Where this value stood in the text given to Parse: [begin, end) byte
  // offsets. Zero for values built in code.
  size_t begin() const { return begin_; }
  size_t end() const { return end_; }

  friend bool operator==(const Value&, const Value&) = default;

 private:
  friend class TreeBuilder;
  Kind kind_ = Kind::kNull;
  bool bool_ = false;
  bool folded_ = false;
  double number_ = 0;  // only for Number(double)
  std::string text_;
  std::vector<Value> items_;
  std::vector<Member> members_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

// Parses exactly one JSON value; anything but white space after it, a syntax
// fault or a depth beyond 10000 is kSyntaxError (the message gives the offset).
Result<Value> Parse(std::string_view text);
// Syntax check only (same rules as Parse).
Status Check(std::string_view text);

// Valid JSON text without white space outside strings, strings re-escaped
// for "<", ">", "&", U+2028 and U+2029; everything else byte for byte.
Result<std::string> Compact(std::string_view valid_json);

// Writes JSON incrementally; commas and colons are placed automatically.
// The first failure sticks and is returned by Finish.
class Writer {
 public:
  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view key);
  Writer& String(std::string_view s);
  Writer& Int(int64_t v);
  Writer& Uint(uint64_t v);
  Writer& Double(double v);
  Writer& Bool(bool v);
  Writer& Null();
  // A number literal written as is; an invalid literal is kWriteError.
  Writer& NumberText(std::string_view literal);
  // Raw JSON, compacted and escaped (see Compact); invalid JSON is kWriteError.
  Writer& Raw(std::string_view json);
  // A tree: object keys in ascending byte order, a repeated key written once
  // with its last value; numbers with text are converted to doubles when
  // `numbers_as_doubles`, else written as their text.
  Writer& Tree(const Value& v, bool numbers_as_doubles = true);
  Result<std::string> Finish() &&;
  bool ok() const { return !failed_; }

 private:
  void Separate();
  void Scalar(const Value& v, bool numbers_as_doubles);
  void SetError(Error e);
  std::string out_;
  std::string open_;         // per open container: '{' or '['
  std::vector<bool> first_;  // per open container: no element written yet
  bool after_key_ = false;
  bool done_ = false;  // a top-level value has been started
  bool failed_ = false;
  std::optional<Error> error_;
};

// The escaped, quoted form of `s`.
std::string Quote(std::string_view s);
// The shortest form of a finite double (see above); kWriteError otherwise.
Result<std::string> FormatDouble(double v);

// Reads `json_text` as a tree and writes it again with sorted keys and
// numbers as doubles: the canonical form.
Result<std::string> Canonical(std::string_view json_text);

// ---- Decoding records ----

struct DecodeOptions {
  bool disallow_unknown_fields = false;
};

// One field of a record: its key and how a value is read into it.
struct Field {
  std::string_view key;
  std::function<Status(const Value&)> read;
};

// Reads an object into fields. Each member's key selects the field with
// exactly that key, else one whose key equals it ignoring ASCII case (with
// U+212A reading as "k" and U+017F as "s"). Members are read in document
// order, so a repeated key is read again (last wins; maps merge). An unknown
// key is kTypeError when disallowed ("unknown field \"KEY\"", followed by
// " (did you mean \"DECLARED\"?)" when a declared key of these fields is a
// typo or two away), else skipped. A null value is handed to
// the field's reader like any other. A non-object is kTypeError; null leaves
// every field unchanged.
Status DecodeObject(const Value& v, std::span<const Field> fields, const DecodeOptions& opts = {});

// Field readers. Null leaves a scalar unchanged; a wrong type is kTypeError.
Status ReadString(const Value& v, std::string* out);
Status ReadBool(const Value& v, bool* out);
Status ReadInt64(const Value& v, int64_t* out);  // integer literal within int64
Status ReadDouble(const Value& v, double* out);
// Null makes the optional absent; otherwise reads as the plain reader.
Status ReadOptionalString(const Value& v, std::optional<std::string>* out);
// Null clears the map; an object merges its members into it.
Status ReadStringMap(const Value& v, std::map<std::string, std::string>* out);
Status ReadValueMap(const Value& v, std::map<std::string, Value>* out);

}  // namespace tavrin::json
