/*
 * Exercises the JSON reader, the writer, the canonical and compact forms, and record decoding,
 * mostly through tables of input and expected output. Parse and Check share the
 * rewrite-then-tokenise path, so the reading tests assert that both accept the same texts. Spans
 * and literals are checked against the original text. Writer tests chain calls and read the result
 * only from Finish, which takes the writer by move. Decoding tests bind a Sample's members to
 * Fields through lambdas that hold its address, then run DecodeObject over a parsed tree.
 */
#include "internal/platform/json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::json {
namespace {

// Depth opening brackets followed by as many closing ones, so a depth of 3 gives "[[[]]]"; used to
// probe the reader's depth limit of 10000.
std::string Nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// ---- Reading ----

TEST(ParseTest, AcceptsAndRefuses) {
  // One input and whether both Parse and Check should accept it.
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  // "depth 10000" sits exactly at the tokeniser's max_depth and must pass, while one level more
  // must fail. "nul after value" is built with an explicit length of 2 so the NUL byte survives,
  // and Tokenise refuses it as non-space after the value. "comment" is refused because Options
  // never enables comments, even though the handlers accept comment events.
  const Case cases[] = {
      {"number", "1", true},
      {"white space around", " \t\r\n{\"a\": [1, true, null]} \n", true},
      {"empty", "", false},
      {"only space", "  ", false},
      {"trailing garbage", "{} x", false},
      {"second value", "1 2", false},
      {"trailing comma", "[1,]", false},
      {"comment", "[1 /* x */]", false},
      {"single quotes", "'a'", false},
      {"leading zero", "01", false},
      {"bare point", "1.", false},
      {"plus sign", "+1", false},
      {"raw control character", "\"a\nb\"", false},
      {"unterminated string", "\"abc", false},
      {"unterminated array", "[1", false},
      {"bad escape", "\"\\x\"", false},
      {"depth 10000", Nested(10000), true},
      {"depth 10001", Nested(10001), false},
      {"nul after value", std::string("1\0", 2), false},
  };
  // Every refusal from Parse must carry kSyntaxError. Check must agree on each case because it
  // runs the same RewriteForTokeniser and Tokenise steps.
  for (const auto& c : cases) {
    auto v = Parse(c.text);
    EXPECT_EQ(v.has_value(), c.ok) << c.name;
    if (!v) {
      EXPECT_TRUE(v.error().Is(kSyntaxError)) << c.name;
    }
    EXPECT_EQ(Check(c.text).has_value(), c.ok) << c.name;
  }
}

// Offsets come from FailureOffset replaying the text. In "[1,]" bytes 0 to 2 parse and ']' at 3
// fails. "[1" parses fully but incompletely, so the offset is its length, 2. In "[1e2147483648,]"
// the ten exponent digits at 3 to 12 are zeroed with the length kept, ',' is at 13 and the failing
// ']' is at 14.
TEST(ParseTest, ErrorGivesOffset) {
  struct Case {
    std::string_view text;
    std::string_view where;
  };
  const Case cases[] = {
      {"{} x", "offset 3"},
      {"[1,]", "offset 3"},
      {"[1", "offset 2"},
      {"{\"a\":tru}", "offset 8"},
      {"[1e2147483648,]", "offset 14"},
      {"[1e99999999999x]", "offset 14"},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.text);
    ASSERT_FALSE(v.has_value()) << c.text;
    EXPECT_NE(v.error().message().find(c.where), std::string::npos)
        << c.text << ": " << v.error().message();
  }
  // Past the first chunk the offset is still exact.
  std::string long_text = "[" + std::string(1000, ' ') + "1,,]";
  auto v = Parse(long_text);
  ASSERT_FALSE(v.has_value());
  EXPECT_NE(v.error().message().find("offset 1003"), std::string::npos) << v.error().message();
}

TEST(ParseTest, StringsDecode) {
  struct Case {
    const char* name;
    std::string_view text;
    std::string_view want;
    bool folded;  // the text as sent was not UTF-8
  };
  const Case cases[] = {
      {"escapes", R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t", false},
      {"unicode escape", R"("\u00e9\u20AC")", "\xC3\xA9\xE2\x82\xAC", false},
      {"surrogate pair", R"("\ud83d\ude00")", "\xF0\x9F\x98\x80", false},
      {"lone high surrogate", R"("a\ud800b")", "a\uFFFDb", true},
      {"lone low surrogate", R"("\udc00")", "\xEF\xBF\xBD", true},
      {"high then non-low", R"("\ud800\u0041")", "\uFFFDA", true},
      {"two highs", R"("\uD800\uD800")", "\xEF\xBF\xBD\xEF\xBF\xBD", true},
      {"reversed pair", R"("\udc00\ud800")", "\xEF\xBF\xBD\xEF\xBF\xBD", true},
      {"escaped backslash before u", R"("\\ud800")", "\\ud800", false},
      {"nul escape", R"("\u0000")", std::string_view("\0", 1), false},
      {"invalid byte", "\"a\xFFz\"", "a\uFFFDz", true},
      {"truncated sequence", "\"\xE2\x82\"", "\xEF\xBF\xBD\xEF\xBF\xBD", true},
      {"overlong", "\"\xC0\xAF\"", "\xEF\xBF\xBD\xEF\xBF\xBD", true},
      {"valid multibyte kept", "\"\xE3\x80\x80\"", "\xE3\x80\x80", false},
      {"U+FFFD as sent", "\"\xEF\xBF\xBD\\ufffd\"", "\uFFFD\uFFFD", false},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.text);
    ASSERT_TRUE(v.has_value()) << c.name << ": " << v.error().message();
    ASSERT_TRUE(v->is_string()) << c.name;
    EXPECT_EQ(v->string(), c.want) << c.name;
    EXPECT_EQ(v->folded(), c.folded) << c.name;
  }
  // Inside a document, only the value that was folded says so.
  auto doc = Parse("[\"ok\",\"\\udc00\",{\"k\":\"x\xFF\"},\"\\ud83d\\ude00\"]");
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  const std::vector<Value>& items = doc->array();
  ASSERT_EQ(items.size(), 4u);
  EXPECT_FALSE(items[0].folded());
  EXPECT_TRUE(items[1].folded());
  EXPECT_TRUE(items[2].Find("k")->folded());
  EXPECT_FALSE(items[3].folded());
}

// Keys pass through TakeText like strings, so replacement happens there too. A key is a plain
// std::string, though, so nothing records that it was replaced.
TEST(ParseTest, KeysDecodeLikeStrings) {
  auto v = Parse("{\"\\ud800\":1,\"k\xFF\":2}");
  ASSERT_TRUE(v.has_value());
  ASSERT_EQ(v->object().size(), 2u);
  EXPECT_EQ(v->object()[0].first, "\xEF\xBF\xBD");
  EXPECT_EQ(v->object()[1].first, "k\xEF\xBF\xBD");
}

// Members stay in a vector in document order, repeats included. Find scans from the back, so the
// last "b" wins. Find compares bytes exactly, so "B" is absent; case folding happens only in
// DecodeObject.
TEST(ParseTest, TreeKeepsOrderAndRepeats) {
  auto v = Parse(R"({"b":1,"a":[true,false,null,"x"],"b":2})");
  ASSERT_TRUE(v.has_value());
  ASSERT_TRUE(v->is_object());
  ASSERT_EQ(v->object().size(), 3u);
  EXPECT_EQ(v->object()[0].first, "b");
  EXPECT_EQ(v->object()[1].first, "a");
  EXPECT_EQ(v->object()[2].first, "b");
  ASSERT_NE(v->Find("b"), nullptr);
  EXPECT_EQ(v->Find("b")->number_text(), "2");
  EXPECT_EQ(v->Find("B"), nullptr);
  const auto& a = v->Find("a")->array();
  ASSERT_EQ(a.size(), 4u);
  EXPECT_TRUE(a[0].is_bool() && a[0].boolean());
  EXPECT_TRUE(a[1].is_bool() && !a[1].boolean());
  EXPECT_TRUE(a[2].is_null());
  EXPECT_EQ(a[3].string(), "x");
}

// number_text is the literal as written. Exponents of ten or more digits, such as the 19-digit one
// in the last case, are zeroed for the tokeniser and then copied back from the original text in
// AssignSpans.
TEST(ParseTest, NumbersKeepTheirLiteral) {
  for (std::string_view lit :
       {"-0", "1.50", "1E2", "1e400", "123456789012345678901234567890", "-0.0e-0",
        "1000000000000000.125", "1e2147483648", "-1E+99999999999999999999", "1e-2147483649",
        "0.5e0000000000000000001"}) {
    auto v = Parse(lit);
    ASSERT_TRUE(v.has_value()) << lit;
    ASSERT_TRUE(v->is_number()) << lit;
    EXPECT_EQ(v->number_text(), lit);
  }
  // Beside other values and a string that looks like one, inside a container.
  const std::string text = R"({"a":[1e2147483648,"2e12345678901",-3E-00000000000000000007]})";
  auto v = Parse(text);
  ASSERT_TRUE(v.has_value()) << v.error().message();
  const auto& items = v->Find("a")->array();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].number_text(), "1e2147483648");
  EXPECT_EQ(items[1].string(), "2e12345678901");
  EXPECT_EQ(items[2].number_text(), "-3E-00000000000000000007");
  // Because each rewrite keeps the length, begin and end index the caller's original text as well.
  EXPECT_EQ(text.substr(items[2].begin(), items[2].end() - items[2].begin()),
            "-3E-00000000000000000007");
}

// AsDouble runs from_chars over the literal. When that reports out of range, Overflows decides the
// outcome. For "1e-2147483649" the integer part gives order 1, the exponent accumulates to
// 2147483649 before its cap stops further digits, and 1 minus that is not positive, so the result
// is zero rather than an error.
TEST(ValueTest, AsDouble) {
  struct Case {
    std::string_view lit;
    double want;
  };
  const Case cases[] = {
      {"0", 0},
      {"1.5", 1.5},
      {"1E2", 100},
      {"1e-400", 0},
      {"5e-324", 5e-324},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"1000000000000000.125", 1000000000000000.125},
      {"14.930370034302477", 14.930370034302477},
      {"0.000000000000000000000000000001e30", 1},
      {"1e-2147483649", 0},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.lit);
    ASSERT_TRUE(v.has_value()) << c.lit;
    auto d = v->AsDouble();
    ASSERT_TRUE(d.has_value()) << c.lit;
    EXPECT_EQ(*d, c.want) << c.lit;
  }
  // On underflow the sign is taken from the literal's first character, so "-1e-400" yields -0.0
  // with its sign bit set.
  auto neg_zero = Parse("-0")->AsDouble();
  ASSERT_TRUE(neg_zero.has_value());
  EXPECT_TRUE(std::signbit(*neg_zero));
  auto neg_under = Parse("-1e-400")->AsDouble();
  ASSERT_TRUE(neg_under.has_value());
  EXPECT_EQ(*neg_under, 0);
  EXPECT_TRUE(std::signbit(*neg_under));

  // Each literal here has order plus exponent above zero. For example "1e400" gives 1 plus 400,
  // and the 21-digit mantissa with a capped huge exponent is also positive. Each therefore fails
  // with the literal quoted in the message.
  for (std::string_view lit : {"1e400", "-1e400", "1.7976931348623159e308", "1e2147483648",
                               "100000000000000000000e99999999999999999999"}) {
    auto v = Parse(lit);
    ASSERT_TRUE(v.has_value()) << lit;
    auto d = v->AsDouble();
    ASSERT_FALSE(d.has_value()) << lit;
    EXPECT_TRUE(d.error().Is(kTypeError)) << lit;
    EXPECT_EQ(d.error().message(), "number out of range: " + std::string(lit));
  }
  // A string is refused by its kind before any text is read. A value built from a double has no
  // literal, so number_ is returned directly.
  EXPECT_TRUE(Parse("\"1\"")->AsDouble().error().Is(kTypeError));
  EXPECT_EQ(*Value::Number(2.5).AsDouble(), 2.5);
}

// from_chars for int64 takes only an optional '-' and digits. "5.0" stops at '.' and "1e2" stops
// at 'e', so the end pointer falls short and the value is refused. Values past the int64 range
// fail in from_chars itself.
TEST(ValueTest, AsInt64) {
  struct Case {
    std::string_view lit;
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      {"0", 0},
      {"-0", 0},
      {"42", 42},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"18446744073709551615", std::nullopt},
      {"5.0", std::nullopt},
      {"1e2", std::nullopt},
      {"1E0", std::nullopt},
  };
  for (const auto& c : cases) {
    auto i = Parse(c.lit)->AsInt64();
    if (c.want) {
      ASSERT_TRUE(i.has_value()) << c.lit;
      EXPECT_EQ(*i, *c.want) << c.lit;
    } else {
      ASSERT_FALSE(i.has_value()) << c.lit;
      EXPECT_TRUE(i.error().Is(kTypeError)) << c.lit;
    }
  }
  EXPECT_FALSE(Parse("true")->AsInt64().has_value());
  // Seven is integral and inside the range, so the cast back to double compares equal and 7 is
  // returned.
  EXPECT_EQ(*Value::Number(7).AsInt64(), 7);
  EXPECT_FALSE(Value::Number(7.5).AsInt64().has_value());
  // 2^63 fails the strict upper bound before any cast is attempted, so it is refused rather than
  // wrapped.
  EXPECT_FALSE(Value::Number(9223372036854775808.0).AsInt64().has_value());
}

// A span runs from a value's first byte to one past its last, leaving out the white space around
// it. SkipScalar steps over the \" inside "x\"y" by skipping the byte after each backslash.
TEST(ParseTest, SpansCoverEachValue) {
  const std::string text = R"( {"a" : [1, "x\"y" ,{}], "b":-0.5e1 ,"c":{"d":null}} )";
  auto v = Parse(text);
  ASSERT_TRUE(v.has_value());
  auto span = [&](const Value& x) { return text.substr(x.begin(), x.end() - x.begin()); };
  EXPECT_EQ(span(*v), R"({"a" : [1, "x\"y" ,{}], "b":-0.5e1 ,"c":{"d":null}})");
  const Value& a = *v->Find("a");
  EXPECT_EQ(span(a), R"([1, "x\"y" ,{}])");
  EXPECT_EQ(span(a.array()[0]), "1");
  EXPECT_EQ(span(a.array()[1]), R"("x\"y")");
  EXPECT_EQ(span(a.array()[2]), "{}");
  EXPECT_EQ(span(*v->Find("b")), "-0.5e1");
  EXPECT_EQ(span(*v->Find("c")), R"({"d":null})");
  EXPECT_EQ(span(*v->Find("c")->Find("d")), "null");
}

// In the rewritten text the string still occupies bytes 1 to 8: the quote, six escape bytes, and
// the closing quote. Its end is therefore 9, and the number's span still reads "12" in the
// original.
TEST(ParseTest, SpansSurviveSurrogateRewrite) {
  // The rewritten escape has the same length, so later offsets still hold.
  const std::string text = R"(["\ud800", 12])";
  auto v = Parse(text);
  ASSERT_TRUE(v.has_value());
  const Value& n = v->array()[1];
  EXPECT_EQ(text.substr(n.begin(), n.end() - n.begin()), "12");
  EXPECT_EQ(v->array()[0].end(), 9u);
}

// The reader builds containers on an explicit stack and AssignSpans keeps its own. The test checks
// that the deepest accepted document comes back from Canonical unchanged.
TEST(ParseTest, DeepDocumentRoundTrips) {
  const std::string deep = Nested(10000);
  auto c = Canonical(deep);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(*c, deep);
}

// ---- Writing ----

TEST(FormatDoubleTest, Golden) {
  // The table pins down the notation. Plain decimals are used from 1e-6 up to 1e20, an exponent
  // with '+' at 1e21 and above, and an exponent without '+' below 1e-6. Shortest round-trip digits
  // are padded with zeros, as 123456789012345678 becoming "123456789012345680".
  struct Case {
    double v;
    std::string_view want;
  };
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-1, "-1"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {100, "100"},
      {0.000001, "0.000001"},
      {0.0000015, "0.0000015"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {-1.5e-7, "-1.5e-7"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {123456789012345678.0, "123456789012345680"},
      {1.2345678901234567e19, "12345678901234567000"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {14.930370034302477, "14.930370034302477"},
      {1000000000000000.125, "1000000000000000.1"},
      {123.456, "123.456"},
  };
  for (const auto& c : cases) {
    auto s = FormatDouble(c.v);
    ASSERT_TRUE(s.has_value()) << c.want;
    EXPECT_EQ(*s, c.want);
  }
  // NaN and the infinities have no JSON form, so FormatDouble fails with kWriteError instead of
  // writing anything.
  for (double bad :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity()}) {
    auto s = FormatDouble(bad);
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(s.error().Is(kWriteError));
  }
}

TEST(QuoteTest, Golden) {
  struct Case {
    const char* name;
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"plain", "abc", R"("abc")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"other controls", std::string_view("\0\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"html", "<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"slash kept", "a/b", R"("a/b")"},
      {"line and paragraph separators", "\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"other non-ascii kept", "\xC3\xA9\xE2\x80\xAA\xF0\x9F\x98\x80",
       "\"\xC3\xA9\xE2\x80\xAA\xF0\x9F\x98\x80\""},
      {"invalid bytes", "a\xFF\xC3", R"("a\ufffd\ufffd")"},
      {"encoded surrogate", "\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"literal replacement kept", "\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.name;
}

// The writer places commas and colons itself. Uint writes the full uint64 maximum, String escapes
// "<", NumberText keeps "1.50" as given, and Raw accepts JSON text and writes it compacted.
TEST(WriterTest, PlacesSeparators) {
  Writer w;
  w.BeginObject()
      .Key("a")
      .Int(-5)
      .Key("b")
      .BeginArray()
      .Uint(18446744073709551615u)
      .Double(1.5)
      .Bool(true)
      .Null()
      .String("<")
      .BeginObject()
      .EndObject()
      .BeginArray()
      .EndArray()
      .EndArray()
      .Key("c")
      .NumberText("1.50")
      .Key("d")
      .Raw(" { \"x\" : [ 1 , 2 ] } ")
      .EndObject();
  auto s = std::move(w).Finish();
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(*s, R"({"a":-5,"b":[18446744073709551615,1.5,true,null,"\u003c",{},[]],"c":1.50,)"
                R"("d":{"x":[1,2]}})");
}

// Each case ends with the writer in error, and Finish reports kWriteError. This covers bad values,
// misplaced keys, unbalanced containers, an empty document and a second top-level value. Tree
// converts numbers to doubles by default, so a tree holding 1e400 fails when written.
TEST(WriterTest, FailuresStick) {
  struct Case {
    const char* name;
    std::function<void(Writer&)> write;
  };
  const Case cases[] = {
      {"nothing written", [](Writer&) {}},
      {"nan", [](Writer& w) { w.BeginArray().Double(NAN).EndArray(); }},
      {"infinity", [](Writer& w) { w.Double(INFINITY); }},
      {"bad number literal", [](Writer& w) { w.NumberText("01"); }},
      {"number literal with space", [](Writer& w) { w.NumberText(" 1"); }},
      {"bad raw", [](Writer& w) { w.BeginArray().Raw("{").EndArray(); }},
      {"empty raw", [](Writer& w) { w.Raw(""); }},
      {"value without key", [](Writer& w) { w.BeginObject().Int(1).EndObject(); }},
      {"key in array", [](Writer& w) { w.BeginArray().Key("a").EndArray(); }},
      {"key without value", [](Writer& w) { w.BeginObject().Key("a").EndObject(); }},
      {"unclosed", [](Writer& w) { w.BeginArray(); }},
      {"mismatched end", [](Writer& w) { w.BeginArray().EndObject(); }},
      {"two top-level values", [](Writer& w) { w.Int(1).Int(2); }},
      {"out of range tree number", [](Writer& w) { w.Tree(*Parse("[1e400]")); }},
  };
  for (const auto& c : cases) {
    Writer w;
    c.write(w);
    auto s = std::move(w).Finish();
    ASSERT_FALSE(s.has_value()) << c.name;
    EXPECT_TRUE(s.error().Is(kWriteError)) << c.name;
  }
  // ok() shows the failure right after the bad call, without waiting for Finish.
  Writer w;
  w.Double(NAN);
  EXPECT_FALSE(w.ok());
}

// Tree orders keys by bytes, so "B" (0x42) comes before "a" and the two-byte é after every ASCII
// key. A repeated key keeps its last value, as Find does. With numbers_as_doubles false, "1.50"
// keeps its literal.
TEST(WriterTest, TreeSortsKeysAndKeepsLastRepeat) {
  auto v = Parse(R"({"b":1,"a":{"z":1.50,"y":2},"\u00e9":0,"B":3,"b":2})");
  ASSERT_TRUE(v.has_value());
  Writer doubles;
  doubles.Tree(*v);
  EXPECT_EQ(*std::move(doubles).Finish(),
            "{\"B\":3,\"a\":{\"y\":2,\"z\":1.5},\"b\":2,\"\xC3\xA9\":0}");
  Writer texts;
  texts.Tree(*v, /*numbers_as_doubles=*/false);
  EXPECT_EQ(*std::move(texts).Finish(),
            "{\"B\":3,\"a\":{\"y\":2,\"z\":1.50},\"b\":2,\"\xC3\xA9\":0}");
  // In a built tree the invalid byte is escaped by quoting, and NumberText("1e2") is converted
  // through double in the default mode, giving 100.
  Writer built;
  built.Tree(Value::Object(
      {{"n", Value::Number(0.5)}, {"s", Value::String("a\xFF")}, {"t", Value::NumberText("1e2")}}));
  EXPECT_EQ(*std::move(built).Finish(), R"({"n":0.5,"s":"a\ufffd","t":100})");
}

// ---- Canonical form and compaction ----

TEST(CanonicalTest, Golden) {
  struct Case {
    const char* name;
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"key order by bytes", R"({"playerId":"p","cdkey":"C","eventId":"e","Z":1})",
       R"({"Z":1,"cdkey":"C","eventId":"e","playerId":"p"})"},
      {"numbers as doubles", R"([1.50, 1E2, -0, 0.0, 1e-7, 1e21, 10000000000000000000001])",
       R"([1.5,100,-0,0,1e-7,1e+21,1e+22])"},
      {"nested objects", R"({"data":{"score":10,"level":"3"},"fieldLabels":{"b":"B","a":"A"}})",
       R"({"data":{"level":"3","score":10},"fieldLabels":{"a":"A","b":"B"}})"},
      {"repeated key keeps last", R"({"a":1,"b":0,"a":2})", R"({"a":2,"b":0})"},
      {"html escaped", R"({"t":"<b>&amp;</b>"})",
       R"({"t":"\u003cb\u003e\u0026amp;\u003c/b\u003e"})"},
      {"escapes normalised", R"("\u0041\/\u00E9\u001F\u2028")", "\"A/\xC3\xA9\\u001f\\u2028\""},
      {"arrays keep order", R"([3,1,2])", "[3,1,2]"},
      {"white space dropped", " { \"a\" : [ true , false , null ] } ",
       R"({"a":[true,false,null]})"},
      {"utf-8 key order", "{\"\xC3\xA9\":1,\"z\":2}", "{\"z\":2,\"\xC3\xA9\":1}"},
  };
  for (const auto& c : cases) {
    auto s = Canonical(c.in);
    ASSERT_TRUE(s.has_value()) << c.name << ": " << s.error().message();
    EXPECT_EQ(*s, c.want) << c.name;
  }
  // A syntax error from reading keeps kSyntaxError. 1e400 parses but fails when converted for
  // writing.
  EXPECT_TRUE(Canonical("{").error().Is(kSyntaxError));
  EXPECT_FALSE(Canonical("[1e400]").has_value());
}

TEST(CanonicalTest, SecondPassTurnsReplacementEscapeIntoRawCharacter) {
  // The first writing escapes an invalid byte; reading that text back gives
  // U+FFFD, which the second writing emits as itself.
  Writer first;
  first.BeginObject().Key("cdkey").String("a\xFF").EndObject();
  auto text = std::move(first).Finish();
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"({"cdkey":"a\ufffd"})");
  auto canonical = Canonical(*text);
  ASSERT_TRUE(canonical.has_value());
  EXPECT_EQ(*canonical, "{\"cdkey\":\"a\xEF\xBF\xBD\"}");
  // Canonical output is a fixed point: running it again over its own result changes nothing.
  EXPECT_EQ(*Canonical(*canonical), *canonical);
}

TEST(CompactTest, KeepsBytesAndEscapesHtml) {
  struct Case {
    const char* name;
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"white space outside strings", " { \"a b\" :\t[ 1.50 ,\r\n1E2 ] } ",
       R"({"a b":[1.50,1E2]})"},
      {"escapes kept as written", R"(["\u0041\/\ud800\"", "\\"])", R"(["\u0041\/\ud800\"","\\"])"},
      {"html escaped", R"("<&>")", R"("\u003c\u0026\u003e")"},
      {"separators escaped", "\"\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAA\"",
       "\"\\u2028\\u2029\xE2\x80\xAA\""},
      {"order and repeats kept", R"({"b":1,"a":2,"b":3})", R"({"b":1,"a":2,"b":3})"},
      {"scalar", " -0 ", "-0"},
  };
  for (const auto& c : cases) {
    auto s = Compact(c.in);
    ASSERT_TRUE(s.has_value()) << c.name;
    EXPECT_EQ(*s, c.want) << c.name;
  }
  EXPECT_TRUE(Compact("[1,]").error().Is(kSyntaxError));
  EXPECT_TRUE(Compact("").error().Is(kSyntaxError));
}

TEST(CompactTest, MemberRawTextFromSpan) {
  // A caller keeps a member's exact text, then embeds it compacted.
  const std::string doc = R"({"slot":"a","data": { "score" : 1.50, "tag":"<x>" } })";
  auto v = Parse(doc);
  ASSERT_TRUE(v.has_value());
  const Value* data = v->Find("data");
  ASSERT_NE(data, nullptr);
  // begin and end slice the member's exact bytes out of the document. Raw then compacts that text
  // and escapes the angle brackets inside its strings.
  const std::string raw = doc.substr(data->begin(), data->end() - data->begin());
  EXPECT_EQ(raw, R"({ "score" : 1.50, "tag":"<x>" })");
  Writer w;
  w.BeginObject().Key("data").Raw(raw).EndObject();
  EXPECT_EQ(*std::move(w).Finish(), R"({"data":{"score":1.50,"tag":"\u003cx\u003e"}})");
}

// ---- Decoding records ----

struct Sample {
  // One member for each Read helper, so the decoding tests cover every one of them.
  std::string name;
  int64_t count = 0;
  bool on = false;
  double ratio = 0;
  std::optional<std::string> note;
  std::map<std::string, std::string> labels;
  std::map<std::string, Value> data;
};

// Each Field pairs a key with a lambda that writes through s. The returned vector must not be used
// after *s is gone.
std::vector<Field> SampleFields(Sample* s) {
  return {
      {"name", [s](const Value& v) { return ReadString(v, &s->name); }},
      {"count", [s](const Value& v) { return ReadInt64(v, &s->count); }},
      {"on", [s](const Value& v) { return ReadBool(v, &s->on); }},
      {"ratio", [s](const Value& v) { return ReadDouble(v, &s->ratio); }},
      {"note", [s](const Value& v) { return ReadOptionalString(v, &s->note); }},
      {"labels", [s](const Value& v) { return ReadStringMap(v, &s->labels); }},
      {"data", [s](const Value& v) { return ReadValueMap(v, &s->data); }},
  };
}

// start lets a test pre-fill values to show which reads leave them alone. strict maps to
// disallow_unknown_fields, and parse errors are passed through unchanged.
Result<Sample> DecodeSample(std::string_view text, Sample start = {}, bool strict = false) {
  TAVRIN_ASSIGN_OR_RETURN(Value v, Parse(text));
  Sample s = std::move(start);
  const auto fields = SampleFields(&s);
  TAVRIN_TRY(DecodeObject(v, fields, {.disallow_unknown_fields = strict}));
  return s;
}

TEST(DecodeObjectTest, ReadsFields) {
  auto s =
      DecodeSample(R"({"name":"n","count":-3,"on":true,"ratio":0.25,"note":"x","labels":{"a":"A"},)"
                   R"("data":{"k":[1]}})");
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(s->name, "n");
  EXPECT_EQ(s->count, -3);
  EXPECT_TRUE(s->on);
  EXPECT_EQ(s->ratio, 0.25);
  EXPECT_EQ(s->note, "x");
  EXPECT_EQ(s->labels, (std::map<std::string, std::string>{{"a", "A"}}));
  ASSERT_EQ(s->data.count("k"), 1u);
  EXPECT_EQ(s->data["k"].array().size(), 1u);
}

TEST(DecodeObjectTest, KeyMatching) {
  struct Case {
    const char* name;
    std::vector<std::string_view> keys;  // declared fields, in order
    std::string_view member;
    int want;  // index of the field read, -1 for none
  };
  // DecodeObject tries an exact match over all fields first, then falls back to folded keys in
  // declared order. FoldKey maps the Kelvin sign to k and long s to s. It folds no other non-ASCII
  // letters, so the É case finds no field. Under the lenient default an unmatched member is simply
  // skipped.
  const Case cases[] = {
      {"exact", {"name"}, "name", 0},
      {"ascii case", {"name"}, "NaMe", 0},
      {"exact preferred over earlier folded", {"Name", "name"}, "name", 1},
      {"exact preferred over later folded", {"name", "Name"}, "Name", 1},
      {"first folded when no exact", {"Name", "NAME"}, "name", 0},
      {"kelvin sign reads as k", {"kind"}, "\xE2\x84\xAAind", 0},
      {"kelvin sign reads as K", {"Kind"}, "\xE2\x84\xAAIND", 0},
      {"long s reads as s", {"score"}, "\u017Fcore", 0},
      {"long s reads as S", {"SCORE"}, "\u017FCORE", 0},
      {"no other unicode folding", {"cafe\xC3\xA9"}, "CAFE\xC3\x89", -1},
      {"different key", {"name"}, "names", -1},
  };
  for (const auto& c : cases) {
    int read = -1;
    std::vector<Field> fields;
    for (size_t i = 0; i < c.keys.size(); ++i) {
      // read records the index of the field whose reader ran, and stays -1 when none did.
      fields.push_back({c.keys[i], [&read, i](const Value&) -> Status {
                          read = static_cast<int>(i);
                          return OkStatus();
                        }});
    }
    // The member key goes through the Writer and back through Parse, so it takes the same quoting
    // and reading path as a real document.
    Writer w;
    w.BeginObject().Key(c.member).Int(1).EndObject();
    auto v = Parse(*std::move(w).Finish());
    ASSERT_TRUE(v.has_value()) << c.name;
    ASSERT_TRUE(DecodeObject(*v, fields).has_value()) << c.name;
    EXPECT_EQ(read, c.want) << c.name;
  }
  // The same key spelled with a \u212a escape in the document.
  Sample s;
  const auto fields = SampleFields(&s);
  auto v = Parse(R"({"\u212aIND":1, "cOUNT": 4})");
  ASSERT_TRUE(v.has_value());
  ASSERT_TRUE(DecodeObject(*v, fields).has_value());
  EXPECT_EQ(s.count, 4);
}

// A lenient decode skips an unknown member without reading its value, however deep. A strict
// decode fails and quotes the key in the message.
TEST(DecodeObjectTest, UnknownFields) {
  auto lenient = DecodeSample(R"({"name":"a","extra":{"deep":[1]}})");
  ASSERT_TRUE(lenient.has_value());
  EXPECT_EQ(lenient->name, "a");
  auto strict = DecodeSample(R"({"name":"a","extra":1})", {}, /*strict=*/true);
  ASSERT_FALSE(strict.has_value());
  EXPECT_TRUE(strict.error().Is(kTypeError));
  EXPECT_NE(strict.error().message().find("extra"), std::string::npos);
  // A folded match is a known field, also when strict.
  EXPECT_TRUE(DecodeSample(R"({"NAME":"a"})", {}, /*strict=*/true).has_value());
}

// The hint names the closest declared key of the same record, and none
// when nothing is a typo or two away.
TEST(DecodeObjectTest, UnknownFieldNamesTheNearestDeclaredKey) {
  struct Case {
    std::string_view key;
    std::string want;
  };
  const std::vector<std::string_view> declared = {"listen", "sessionHours", "loginPerMinute",
                                                  "url",    "id",           "tokenEnv"};
  // NearestKey's limit is each declared key's folded length divided by 3, clamped to 1 or 2. "url"
  // and "id" therefore allow one edit, and "listen" and "sessionhours" allow two. "sessoinHours"
  // is one transposition away, "uri" one substitution, and "SESIONHOURS" one deletion after
  // folding. "urls2" is two edits from "url" but allowed only one, and "token" differs from
  // "tokenenv" by three in length. The hint quotes the declared spelling.
  const Case cases[] = {
      {"sessionHour", R"(unknown field "sessionHour" (did you mean "sessionHours"?))"},
      {"SESIONHOURS", R"(unknown field "SESIONHOURS" (did you mean "sessionHours"?))"},
      {"sessoinHours", R"(unknown field "sessoinHours" (did you mean "sessionHours"?))"},
      {"lsiten", R"(unknown field "lsiten" (did you mean "listen"?))"},
      {"listenn", R"(unknown field "listenn" (did you mean "listen"?))"},
      {"loginPerMinuteX", R"(unknown field "loginPerMinuteX" (did you mean "loginPerMinute"?))"},
      {"uri", R"(unknown field "uri" (did you mean "url"?))"},
      {"tokenEnvs", R"(unknown field "tokenEnvs" (did you mean "tokenEnv"?))"},
      {"sessionHrs", R"(unknown field "sessionHrs" (did you mean "sessionHours"?))"},
      // Three edits, or two on a short key: too far to be a typo.
      {"sessionMinutes", R"(unknown field "sessionMinutes")"},
      {"token", R"(unknown field "token")"},
      {"urls2", R"(unknown field "urls2")"},
      {"sk_live_0123456789", R"(unknown field "sk_live_0123456789")"},
      {"", R"(unknown field "")"},
  };
  for (const Case& c : cases) {
    std::vector<Field> fields;
    for (std::string_view k : declared)
      fields.push_back({k, [](const Value&) { return OkStatus(); }});
    Writer w;
    w.BeginObject().Key(c.key).Int(1).EndObject();
    auto v = Parse(*std::move(w).Finish());
    ASSERT_TRUE(v.has_value());
    auto st = DecodeObject(*v, fields, {.disallow_unknown_fields = true});
    ASSERT_FALSE(st.has_value()) << c.key;
    EXPECT_EQ(st.error().message(), c.want) << c.key;
  }
}

// On null, the scalar readers leave their targets as they were, the optional is reset, and the
// maps are cleared.
TEST(DecodeObjectTest, NullSemantics) {
  Sample start;
  start.name = "kept";
  start.count = 9;
  start.on = true;
  start.ratio = 0.5;
  start.note = "gone";
  start.labels = {{"x", "X"}};
  start.data = {{"y", Value::Bool(true)}};
  auto s = DecodeSample(
      R"({"name":null,"count":null,"on":null,"ratio":null,"note":null,"labels":null,"data":null})",
      start);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->name, "kept");
  EXPECT_EQ(s->count, 9);
  EXPECT_TRUE(s->on);
  EXPECT_EQ(s->ratio, 0.5);
  EXPECT_EQ(s->note, std::nullopt);
  EXPECT_TRUE(s->labels.empty());
  EXPECT_TRUE(s->data.empty());

  // A null document leaves everything; a null map entry is the empty text.
  auto whole = DecodeSample("null", start);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->note, "gone");
  auto entry = DecodeSample(R"({"labels":{"x":null}})", start);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->labels, (std::map<std::string, std::string>{{"x", ""}}));
}

// A repeated key, even one matched only by folding like "NAME", runs its reader again, so for
// scalars the last value wins. ReadStringMap assigns into the existing map without clearing it, so
// the second "labels" overrides "y" and adds "z".
TEST(DecodeObjectTest, RepeatsReadAgainAndMapsMerge) {
  auto s = DecodeSample(
      R"({"name":"a","labels":{"x":"1","y":"2"},"NAME":"b","labels":{"y":"3","z":"4"}})");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->name, "b");
  EXPECT_EQ(s->labels, (std::map<std::string, std::string>{{"x", "1"}, {"y", "3"}, {"z", "4"}}));
}

TEST(DecodeObjectTest, WrongTypesRefused) {
  // Each text fails with kTypeError. Some fail on a kind mismatch, some in AsInt64 or AsDouble
  // (5.0, 1e2, 2^63, 1e400), and some because the top-level value is not an object. The map entry
  // failure is wrapped with its key, and the test still expects kTypeError from it.
  const std::string_view bad[] = {
      R"({"name":1})",
      R"({"count":"1"})",
      R"({"count":5.0})",
      R"({"count":1e2})",
      R"({"count":9223372036854775808})",
      R"({"on":0})",
      R"({"ratio":"0.5"})",
      R"({"ratio":1e400})",
      R"({"note":false})",
      R"({"labels":[]})",
      R"({"labels":{"a":1}})",
      R"({"data":"x"})",
      R"([])",
      R"("name")",
  };
  for (std::string_view text : bad) {
    auto s = DecodeSample(text);
    ASSERT_FALSE(s.has_value()) << text;
    EXPECT_TRUE(s.error().Is(kTypeError)) << text << ": " << s.error().message();
  }
}

}  // namespace
}  // namespace tavrin::json
