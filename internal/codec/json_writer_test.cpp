/*
 * Pins the JSON writer's output byte for byte: numbers, integers, escaped texts, nesting and the
 * two answer bodies. Number and text cases come from tables, with a trace naming the row that
 * fails, and a loop over pseudo-random doubles backs the number table. FormatNumber and
 * AppendQuoted are called directly, while JsonWriter is driven through its calls in document order
 * and its buffer compared at the end. The tests share no state.
 */
#include "internal/codec/json_writer.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>

namespace brivantelo::codec {
namespace {

TEST(JsonWriterTest, NumbersInShortestRoundTripForm) {
  struct Row {
    const char* name;
    double value;
    const char* want;
  };
  // The rows stand on both sides of the format's borders: 1e20 is written out and 1e21 takes an
  // exponent, 1e-6 is plain and 9.99e-7 is not. 0.29 guards against scaling to cents and
  // truncating: 0.29 * 100 is 28.999999999999996 as a double, which would give 0.28.
  const Row rows[] = {
      {"integer", 42, "42"},
      {"hundred thousand stays plain", 100000, "100000"},
      {"just below 1e21 stays plain", 1e20, "100000000000000000000"},
      {"1e21 takes an exponent", 1e21, "1e+21"},
      {"big value padded with zeros, not exact binary digits", 123456789012345680000.0,
       "123456789012345680000"},
      {"1e-6 stays plain", 1e-6, "0.000001"},
      {"1e-7 takes an exponent", 1e-7, "1e-7"},
      {"fraction with exponent", 1.5e-7, "1.5e-7"},
      {"shortest digits of 0.1+0.2", 0.1 + 0.2, "0.30000000000000004"},
      {"cents", 1234.56, "1234.56"},
      {"negative", -0.5, "-0.5"},
      {"negative zero keeps its sign", -0.0, "-0"},
      {"zero", 0.0, "0"},
      {"huge", 1.5e300, "1.5e+300"},
      {"smallest subnormal", 5e-324, "5e-324"},
      {"largest double", std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {"2^53 - 1", 9007199254740991.0, "9007199254740991"},
      {"2^53", 9007199254740992.0, "9007199254740992"},
      {"2^53 + 2", 9007199254740994.0, "9007199254740994"},
      {"negative whole", -1234.0, "-1234"},
      {"1.5e-6 stays plain", 1.5e-6, "0.0000015"},
      {"just below 1e-6 takes an exponent", 9.99e-7, "9.99e-7"},
      {"a half below 2^52", 4503599627370495.5, "4503599627370495.5"},
      {"cents whose double is below them", 0.29, "0.29"},
      {"a tenth", -0.3, "-0.3"},
      {"four decimals", 12.0625, "12.0625"},
      {"five decimals", 1.00001, "1.00001"},
      {"cents at 10^9 and up", 1234567890.12, "1234567890.12"},
      {"NaN has no JSON form", std::nan(""), "null"},
      {"infinity has no JSON form", -std::numeric_limits<double>::infinity(), "null"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(FormatNumber(row.value), row.want);
  }
}

TEST(JsonWriterTest, EveryFiniteDoubleReadsBackTheSame) {
  // The fixed seed gives the same 20000 bit patterns in each run, so a failure can be repeated.
  std::mt19937_64 random(20261221);
  for (int i = 0; i < 20000; ++i) {
    // Random bits reach the whole range of exponents, subnormals included; a uniform distribution
    // over values would hardly produce small magnitudes.
    const double value = std::bit_cast<double>(random());
    // NaN and the infinities are written as null, which strtod cannot read back.
    if (!std::isfinite(value)) continue;
    const std::string text = FormatNumber(value);
    ASSERT_EQ(std::strtod(text.c_str(), nullptr), value) << text;
    // Exponents carry no leading zero: 1e+21, not the padded form printf gives for small ones,
    // such as 1e+05.
    ASSERT_EQ(text.find("e+0"), std::string::npos) << text;
  }
}

TEST(JsonWriterTest, IntegersAreExact) {
  JsonWriter writer;
  writer.BeginArray();
  // Both limits would lose digits on the way through a double, and the minimum has no positive
  // counterpart in int64_t, so its digits cannot come from simply negating it.
  writer.Int(std::numeric_limits<int64_t>::max());
  writer.Int(std::numeric_limits<int64_t>::min());
  writer.Int(0);
  writer.EndArray();
  EXPECT_EQ(writer.str(), "[9223372036854775807,-9223372036854775808,0]");
}

TEST(JsonWriterTest, TextEscaping) {
  struct Row {
    const char* name;
    std::string text;
    std::string want;
  };
  // The two bytes of "é" and 4093 letters make 4095, so the three bytes of "€" start on the last
  // byte of the first 4096-byte slice and end in the next.
  const std::string as = std::string(4093, 'a');
  const std::string bs = std::string(5000, 'b');
  std::string controls_json;
  for (int i = 0; i < 10000; ++i) controls_json += R"(\u0001)";
  // The text with a NUL needs its explicit length, as a plain literal would end there. The encoded
  // surrogate yields three replacement characters, one per byte, while the cut E2 82 at the end of
  // the long text yields one for both.
  const Row rows[] = {
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"named controls", "\n\t\r\b\f", R"("\n\t\r\b\f")"},
      {"other controls", std::string("\x01\x1f\0", 3), R"("\u0001\u001f\u0000")"},
      {"delete and slash unescaped", "\x7f/", "\"\x7f/\""},
      {"UTF-8 as is", "ñ € 😀 \u2028", "\"ñ € 😀 \u2028\""},
      {"HTML characters as is", "<a&b>", "\"<a&b>\""},
      {"stray continuation byte", "a\x80z", "\"a\uFFFDz\""},
      {"truncated sequence", "\xC3", "\"\uFFFD\""},
      {"encoded surrogate", "\xED\xA0\x80", "\"\uFFFD\uFFFD\uFFFD\""},
      {"empty", "", R"("")"},
      // Long texts are scanned a word at a time: a byte needing care at
      // each place of a later word, and texts that end at a word's end.
      {"plain, two whole words", "Gran Via 1234567", "\"Gran Via 1234567\""},
      {"quote in the second word", "0123456789\"abcdef", R"("0123456789\"abcdef")"},
      {"control just after a word", "abcdefgh\x1f", R"("abcdefgh\u001f")"},
      {"backslash last of a word", "abcdefghijklmno\\", R"("abcdefghijklmno\\")"},
      {"bad byte after words", "abcdefghijklmnop\xFFq", "\"abcdefghijklmnop\uFFFDq\""},
      {"byte 0x7f and 0x20 in words", "\x7f \x7f \x7f \x7f \x7f", "\"\x7f \x7f \x7f \x7f \x7f\""},
      // Short texts are checked in one step: a byte needing care at each
      // place that step reads.
      {"care in the middle of three", "a\nb", R"("a\nb")"},
      {"care last of two", "a\x01", R"("a\u0001")"},
      {"care in the second half of six", "abcd\"e", R"("abcd\"e")"},
      {"care in the middle of twelve", "abcde\\fghijk", R"("abcde\\fghijk")"},
      // Text that needs care is written in slices of 4 KiB.
      {"a sequence across a slice's end", "é" + as + "€z", "\"é" + as + "€z\""},
      {"escapes through many slices", std::string(10000, '\x01'), '"' + controls_json + '"'},
      {"a truncated sequence ending a long text", "é" + bs + "\xE2\x82", "\"é" + bs + "\uFFFD\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string out;
    AppendQuoted(out, row.text);
    EXPECT_EQ(out, row.want);
  }
}

TEST(JsonWriterTest, NestedStructureIsCompactAndOrdered) {
  JsonWriter writer;
  writer.BeginObject();
  // "z" goes before "a" so that sorted keys would fail the comparison.
  writer.Key("z");
  writer.BeginArray();
  writer.BeginObject();
  writer.EndObject();
  writer.Bool(true);
  writer.Null();
  writer.EndArray();
  writer.Key("a");
  // The spaces inside this value must come out untouched, though the writer adds none itself.
  writer.Raw(R"({"x": 1 })");
  writer.Key("b");
  writer.BeginArray();
  writer.EndArray();
  writer.EndObject();
  EXPECT_EQ(writer.str(), R"({"z":[{},true,null],"a":{"x": 1 },"b":[]})");
}

TEST(JsonWriterTest, ErrorAndMessageBodies) {
  EXPECT_EQ(ErrorBody("client not found"), R"({"error":"client not found"})");
  EXPECT_EQ(MessageBody("línea \"1\""), R"({"message":"línea \"1\""})");
}

}  // namespace
}  // namespace brivantelo::codec
