/*
 * Encodes strings, numbers and small trees and compares the text byte for byte with literals.
 * Strings go through Quote, doubles through AppendDouble and again through a tree, and most whole
 * trees through the Enc helpers. Failing input is given to Encode directly so that the error can
 * be read. Raw nodes must come out with new spacing but with their numbers as written. The last
 * test decodes a text and encodes it again, which ties both directions together.
 */
#include "json/encode.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/decode.h"
#include "json/raw.h"

namespace qm::json {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

std::string Enc(const json& v, const EncodeOptions& o = {}) {
  auto r = Encode(v, o);
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  // EXPECT does not leave the function, so a failed encode needs a value to return; the marker
  // text then shows up in the caller's comparison.
  return r.value_or("<error>");
}

// Ordered trees need their own overload: going through json would sort the keys that must stay in
// insertion order.
std::string Enc(const ordered_json& v, const EncodeOptions& o = {}) {
  auto r = Encode(v, o);
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  return r.value_or("<error>");
}

TEST(Quote, Escapes) {
  struct Case {
    std::string in;
    std::string html;   // escape_html on (Go's default)
    std::string plain;  // SetEscapeHTML(false)
  };
  // The row with the NUL passes its length, as a plain literal would end at the first byte. The
  // two columns differ only for the HTML characters; U+2028 and U+2029 are escaped in both.
  const Case cases[] = {
      {"", R"("")", R"("")"},
      {"plain text / slash", R"("plain text / slash")", R"("plain text / slash")"},
      {"a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")", R"("\n\r\t")"},
      {"\b\f", R"("\b\f")", R"("\b\f")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")", R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\"", "\"\x7f\""},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")",
       R"("<a href=\"x\">&amp;</a>")"},
      {"line\xE2\x80\xA8para\xE2\x80\xA9", R"("line\u2028para\u2029")", R"("line\u2028para\u2029")"},
      {"h\xC3\xA9llo \xE4\xB8\x96\xE7\x95\x8C \xF0\x9F\x9A\x80",
       "\"h\xC3\xA9llo \xE4\xB8\x96\xE7\x95\x8C \xF0\x9F\x9A\x80\"",
       "\"h\xC3\xA9llo \xE4\xB8\x96\xE7\x95\x8C \xF0\x9F\x9A\x80\""},
      // Long runs go through the word-at-a-time scan; specials at every position.
      {"abcdefghijklmnop<qrstuvwxyz", R"("abcdefghijklmnop\u003cqrstuvwxyz")", R"("abcdefghijklmnop<qrstuvwxyz")"},
      {"abcdefg\"", R"("abcdefg\"")", R"("abcdefg\"")"},
      {"abcdefgh\n12345678\t", R"("abcdefgh\n12345678\t")", R"("abcdefgh\n12345678\t")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.html) << c.in;
    EXPECT_EQ(Quote(c.in, false), c.plain) << c.in;
  }
}

TEST(Quote, InvalidUtf8BecomesReplacementPerByte) {
  struct Case {
    std::string name;
    std::string in;
    std::string want;
  };
  // The count follows the bytes, not the broken sequences: the overlong C0 AF gives two escapes,
  // and F4 90 80 80, above the last code point, gives four. A correctly encoded U+FFFD is ordinary
  // text and stays as three bytes.
  const Case cases[] = {
      {"lone continuation",
       "a\x80"
       "b",
       R"("a\ufffdb")"},
      {"truncated 3-byte",
       "\xE2\x82"
       "a",
       R"("\ufffd\ufffda")"},
      {"truncated at end", "ok\xF0\x9F\x9A", R"("ok\ufffd\ufffd\ufffd")"},
      {"overlong slash", "\xC0\xAF", R"("\ufffd\ufffd")"},
      {"overlong 3-byte", "\xE0\x80\xAF", R"("\ufffd\ufffd\ufffd")"},
      {"surrogate D800", "\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"surrogate DFFF", "x\xED\xBF\xBFy", R"("x\ufffd\ufffd\ufffdy")"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"FF byte", "\xFF", R"("\ufffd")"},
      {"inside a long run", "abcdefghij\x80klmnopqrstu", R"("abcdefghij\ufffdklmnopqrstu")"},
      {"valid neighbours kept", "\xC3\xA9\x80\xC3\xA9", "\"\xC3\xA9\\ufffd\xC3\xA9\""},
      {"U+FFFD itself passes", "\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.name;
}

TEST(Numbers, DoublesInGoForm) {
  struct Case {
    double in;
    std::string want;
  };
  // The rows sit on both sides of the switch to exponents: 9.999999999999999e20 is padded to 21
  // digits and 1e21 is not, 0.000001 stays plain and 1e-7 does not. 9007199254740993 is 2^53 + 1,
  // which no double holds, so the literal itself already rounds to the even neighbour ending in 2.
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1e20, "100000000000000000000"},
      {9.999999999999999e20, "999999999999999900000"},
      {590295810358705651712.0, "590295810358705700000"},  // 2^69: shortest digits, zero padded
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {0.000001, "0.000001"},
      {0.0000012345, "0.0000012345"},
      {1e-10, "1e-10"},
      {1e-100, "1e-100"},
      {123456789.125, "123456789.125"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {9007199254740993.0, "9007199254740992"},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(AppendDouble(out, c.in).has_value());
    EXPECT_EQ(out, c.want) << c.want;
    EXPECT_EQ(Enc(json(c.in)), c.want);
  }
}

TEST(Numbers, IntegersExact) {
  EXPECT_EQ(Enc(json(0)), "0");
  // A double cannot hold 2^63 - 1, so this passes only if the integer is not turned into a double
  // on the way.
  EXPECT_EQ(Enc(json(std::numeric_limits<int64_t>::max())), "9223372036854775807");
  EXPECT_EQ(Enc(json(std::numeric_limits<int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(Enc(json(std::numeric_limits<uint64_t>::max())), "18446744073709551615");
  EXPECT_EQ(Enc(json::array({1, -1, 1u << 31})), "[1,-1,2147483648]");
}

TEST(Numbers, NaNAndInfinityFail) {
  const std::pair<double, std::string> cases[] = {
      {std::nan(""), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& [v, msg] : cases) {
    // The bad number sits in an array within an object, so the error has to come up through both
    // levels with its text unchanged.
    auto r = Encode(json{{"a", json::array({1, v})}});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), msg);
    std::string out = "x";
    EXPECT_FALSE(AppendDouble(out, v).has_value());
    EXPECT_EQ(out, "x");
  }
}

TEST(Encode, SortedAndOrderedKeys) {
  json sorted;
  ordered_json ordered;
  // In hex C is 43, a is 61, b is 62 and the last letter starts with C3; aa follows a because the
  // shorter of two keys with the same start comes first.
  for (const char* k : {"b", "a", "C", "\xC3\xA9", "aa"}) {
    sorted[k] = 1;
    ordered[k] = 1;
  }
  // Byte order, as Go sorts map keys: upper case first, UTF-8 last.
  EXPECT_EQ(Enc(sorted), "{\"C\":1,\"a\":1,\"aa\":1,\"b\":1,\"\xC3\xA9\":1}");
  EXPECT_EQ(Enc(ordered), "{\"b\":1,\"a\":1,\"C\":1,\"\xC3\xA9\":1,\"aa\":1}");
}

TEST(Encode, KeysAndValuesEscapedAlike) {
  json v = {{"<k>", "a&b"}, {"bad\xFF", nullptr}, {"t", true}, {"f", false}};
  EXPECT_EQ(Enc(v), R"({"\u003ck\u003e":"a\u0026b","bad\ufffd":null,"f":false,"t":true})");
  EncodeOptions plain;
  plain.escape_html = false;
  EXPECT_EQ(Enc(v, plain), R"({"<k>":"a&b","bad\ufffd":null,"f":false,"t":true})");
}

TEST(Encode, IndentLikeMarshalIndent) {
  // json::array is spelled out because nlohmann reads a braced list of pairs that begin with
  // strings as an object, which is how a and b become members here.
  json v = {{"a", json::array({1, "x", json::object()})},
            {"b", {{"c", nullptr}, {"d", json::array({json::array()})}}},
            {"e", json::array()},
            {"f", json::object()}};
  // json.MarshalIndent(v, "", "  ")
  const char* two_spaces = R"({
  "a": [
    1,
    "x",
    {}
  ],
  "b": {
    "c": null,
    "d": [
      []
    ]
  },
  "e": [],
  "f": {}
})";
  auto r = EncodeIndent(v, "", "  ");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, two_spaces);

  // A prefix starts every line but the first; MarshalIndent("", "") still
  // breaks lines.
  json small = {{"a", json::array({1, 2})}, {"b", json::object()}};
  // Members have one tab and array elements two, and a closing bracket falls back to the level of
  // the line that opened it. The tabs come after the prefix.
  EXPECT_EQ(EncodeIndent(small, ">", "\t").value(), "{\n>\t\"a\": [\n>\t\t1,\n>\t\t2\n>\t],\n>\t\"b\": {}\n>}");
  EXPECT_EQ(EncodeIndent(small, "", "").value(), "{\n\"a\": [\n1,\n2\n],\n\"b\": {}\n}");
  EXPECT_EQ(EncodeIndent(json(7), "  ", "  ").value(), "7");
  EXPECT_EQ(EncodeIndent(json::array(), "", "  ").value(), "[]");

  // The state file layout ends with one line feed; compact with a newline is
  // Go's Encoder.Encode.
  EXPECT_EQ(Enc(small, FileOptions()), "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": {}\n}\n");
  EncodeOptions line;
  line.trailing_newline = true;
  EXPECT_EQ(Enc(small, line), "{\"a\":[1,2],\"b\":{}}\n");
}

TEST(Raw, SplicedCompactedAndReindented) {
  ordered_json v;
  v["name"] = "t";
  // z stands before a and the numbers are spelled 1.50, 2e3 and -0, so reading the text into a
  // sorted tree of doubles would show as a changed order or spelling.
  v["parameters"] = RawOrdered("{ \"z\" : 1 ,\n \"a\" : [ 1.50 , 2e3, -0, true, null ], \"e\": {}, \"l\": [ ] }");
  EXPECT_EQ(Enc(v), R"({"name":"t","parameters":{"z":1,"a":[1.50,2e3,-0,true,null],"e":{},"l":[]}})");
  auto indented = EncodeIndent(v, "", "  ");
  ASSERT_TRUE(indented.has_value());
  EXPECT_EQ(*indented, R"({
  "name": "t",
  "parameters": {
    "z": 1,
    "a": [
      1.50,
      2e3,
      -0,
      true,
      null
    ],
    "e": {},
    "l": []
  }
})");
  EXPECT_TRUE(IsRaw(v["parameters"]));
  EXPECT_FALSE(IsRaw(v["name"]));
  EXPECT_EQ(RawText(v["name"]), "");
}

TEST(Raw, StringsKeepTheirBytesButGetHtmlEscapes) {
  // Like Go's Compact: escapes stay as written, invalid UTF-8 is left alone,
  // < > & and U+2028/U+2029 are escaped only when HTML escaping is on.
  const std::string text = "{\"k<\":\"a&b>\\u00e9\\n\xE2\x80\xA8\xFF\"}";
  json v = json::array({Raw(text)});
  EXPECT_EQ(Enc(v), "[{\"k\\u003c\":\"a\\u0026b\\u003e\\u00e9\\n\\u2028\xFF\"}]");
  EncodeOptions plain;
  plain.escape_html = false;
  // U+2028 stays as it is here, while in an ordinary string it is escaped under either setting.
  EXPECT_EQ(Enc(v, plain), "[" + text + "]");
}

TEST(Raw, EmptyIsNullInvalidFails) {
  // Empty text counts as null, whereas text that begins a value and then ends, like the lone brace
  // below, is an error.
  EXPECT_EQ(Enc(json{{"a", Raw("")}}), R"({"a":null})");
  EXPECT_EQ(Enc(json{{"a", Raw(" 12 ")}}), R"({"a":12})");

  const std::pair<std::string, std::string> bad[] = {
      {"{", "unexpected end of JSON input"},
      {"{\"a\":1}x", "invalid character 'x' after top-level value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
  };
  for (const auto& [text, msg] : bad) {
    auto r = Encode(json{{"a", Raw(text)}});
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().Message(), "json: error calling MarshalJSON for type json.RawMessage: " + msg);
    // The payload keeps the scanner's own text, without the MarshalJSON wording put in front of
    // the message.
    const SyntaxError* se = As<SyntaxError>(r.error());
    ASSERT_NE(se, nullptr);
    EXPECT_EQ(se->msg, msg);
  }
}

TEST(Encode, OtherBinaryValuesFail) {
  // Without the raw subtype the bytes are not taken for JSON text, so the value has no form to be
  // written in.
  auto r = Encode(json::binary({1, 2, 3}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "json: unsupported type: binary");
}

TEST(Valid, AcceptsJsonOnly) {
  EXPECT_TRUE(Valid(" {\"a\": [1, 2.5e-3, \"x\", true, false, null]} "));
  EXPECT_TRUE(Valid("\"\xFF\""));  // Go's scanner does not look at UTF-8
  EXPECT_FALSE(Valid(""));
  EXPECT_FALSE(Valid("{} {}"));
  EXPECT_FALSE(Valid("[01]"));
  EXPECT_FALSE(Valid("NaN"));
}

TEST(Encode, DecodeRoundTripKeepsText) {
  // The text must already be in the encoder's own form for this to hold: keys sorted, HTML
  // characters escaped, exponents with their sign. Written as 1e21, the large number would come
  // back as 1e+21 and the comparison would fail.
  const std::string text =
      R"({"content":"say \u003chi\u003e \u0026 \"bye\"\n","n":[0,-1,1.5,1e-7,1e+21,18446744073709551615],"role":"user"})";
  auto v = Decode(text);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(Enc(*v), text);
}

}  // namespace
}  // namespace qm::json
