/*
 * Feeds literal JSON texts to the decoder and checks the trees, error texts and byte offsets that
 * come back. Bad input is judged by the message and by the SyntaxError payload. Good input is
 * judged by looking into the tree or by encoding it again, which also shows key order and number
 * spelling. Raw decoding is read back through RawText, which shows a member's text as it stood in
 * the input. The tests share no state and can run in any order.
 */
#include "json/decode.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/encode.h"
#include "json/raw.h"

namespace qm::json {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

TEST(Decode, SyntaxErrorsInGoWording) {
  struct Case {
    std::string in;
    std::string msg;
    int64_t offset;
  };
  // The offset counts the offending byte itself: in {"a" 1} the 1 is the sixth byte, so it is 6.
  // Input that just ends reports its full length, as three blanks do with 3.
  const Case cases[] = {
      {"", "unexpected end of JSON input", 0},
      {"   ", "unexpected end of JSON input", 3},
      {"x", "invalid character 'x' looking for beginning of value", 1},
      {"  }", "invalid character '}' looking for beginning of value", 3},
      {"{\"a\" 1}", "invalid character '1' after object key", 6},
      {"{\"X\": \"foo\", \"Y\"}", "invalid character '}' after object key", 17},
      {"{\"a\":1 \"b\"}", "invalid character '\"' after object key:value pair", 8},
      {"{\"X\":12x}", "invalid character 'x' after object key:value pair", 8},
      {"[1, 2, 3+]", "invalid character '+' after array element", 9},
      {"[1,]", "invalid character ']' looking for beginning of value", 4},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string", 8},
      {"{1:2}", "invalid character '1' looking for beginning of object key string", 2},
      {"01", "invalid character '1' after top-level value", 2},
      {"{} {}", "invalid character '{' after top-level value", 4},
      {"-x", "invalid character 'x' in numeric literal", 2},
      {"1.x", "invalid character 'x' after decimal point in numeric literal", 3},
      {"1e+x", "invalid character 'x' in exponent of numeric literal", 4},
      {"trux", "invalid character 'x' in literal true (expecting 'e')", 4},
      {"nUll", "invalid character 'U' in literal null (expecting 'u')", 2},
      {"\"a\tb\"", "invalid character '\\t' in string literal", 3},
      {"\"\\x\"", "invalid character 'x' in string escape code", 3},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape", 6},
      {"'a'", "invalid character '\\'' looking for beginning of value", 1},
      {"\x01", "invalid character '\\x01' looking for beginning of value", 1},
      {"\xEF\xBB\xBF{}", "invalid character '\xC3\xAF' looking for beginning of value", 1},  // BOM: 'ï'
      {"\x80", "invalid character '\\u0080' looking for beginning of value", 1},
      // At the end of input Go steps a blank through the scanner.
      {"[", "unexpected end of JSON input", 1},
      {"{\"a\":", "unexpected end of JSON input", 5},
      {"\"abc", "unexpected end of JSON input", 4},
      {"-", "invalid character ' ' in numeric literal", 1},
      {"1.", "invalid character ' ' after decimal point in numeric literal", 2},
      {"1e", "invalid character ' ' in exponent of numeric literal", 2},
      {"tru", "invalid character ' ' in literal true (expecting 'e')", 3},
      {"fa", "invalid character ' ' in literal false (expecting 'l')", 2},
      {"\"\\", "invalid character ' ' in string escape code", 2},
      {"\"\\u00", "invalid character ' ' in \\u hexadecimal character escape", 5},
  };
  for (const auto& c : cases) {
    auto r = Decode(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().Message(), c.msg) << c.in;
    const SyntaxError* se = As<SyntaxError>(r.error());
    ASSERT_NE(se, nullptr) << c.in;
    EXPECT_EQ(se->msg, c.msg);
    EXPECT_EQ(se->offset, c.offset) << c.in;
    // The ordered tree and the plain syntax check must refuse the same text, so the entry points
    // cannot drift apart on what they accept.
    EXPECT_FALSE(DecodeOrdered(c.in).has_value());
    EXPECT_FALSE(Valid(c.in));
  }
}

// Long strings are scanned eight bytes at a time: a byte that ends or breaks
// the string is found at every offset of the word, with Go's offset.
TEST(Decode, LongStringsStopAtTheirFirstSpecialByte) {
  // 37 bytes are four words of eight and a rest of five, so the loop puts the special byte at each
  // place in a word and also in the tail that is shorter than a word.
  const std::string plain(37, 'a');
  for (size_t at = 0; at < plain.size(); ++at) {
    const std::string head = plain.substr(0, at), tail = plain.substr(at);
    auto broken = Decode("\"" + head + "\x1f" + tail + "\"");
    ASSERT_FALSE(broken) << at;
    EXPECT_EQ(broken.error().Message(), "invalid character '\\x1f' in string literal") << at;
    // The opening quote is byte 1 and head takes the next at bytes, so the control byte is number
    // at + 2; with at = 0 that is 2.
    EXPECT_EQ(As<SyntaxError>(broken.error())->offset, static_cast<int64_t>(at + 2));
    auto early = Decode("\"" + head + "\"" + tail + "\"");
    ASSERT_FALSE(early) << at;
    // The early quote, byte at + 2, closes a valid string, and the fault is the first byte of tail
    // right after it. The loop ends with at = 36, so tail is never empty and there is such a byte.
    EXPECT_EQ(As<SyntaxError>(early.error())->offset, static_cast<int64_t>(at + 3)) << early.error().Message();
    // None of these may end or break the string: the quote sits behind a backslash, the two-byte
    // letter has its high bits set, and the blank is the lowest byte allowed unescaped.
    const struct {
      std::string in, out;
    } fine[] = {{"\\n", "\n"}, {"\\\"", "\""}, {"\xc3\xa9", "\xc3\xa9"}, {"\x7f", "\x7f"}, {" ", " "}};
    for (const auto& f : fine) {
      auto v = Decode("\"" + head + f.in + tail + "\"");
      ASSERT_TRUE(v) << at << " " << v.error().Message();
      EXPECT_EQ(v->get<std::string>(), head + f.out + tail);
      EXPECT_TRUE(Valid("[\"" + head + f.in + tail + "\"]"));
    }
  }
}

TEST(Decode, NestingLimit) {
  const std::string ok = std::string(10000, '[') + std::string(10000, ']');
  EXPECT_TRUE(Decode(ok).has_value());
  auto r = Decode(std::string(10001, '[') + std::string(10001, ']'));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "invalid character '[' exceeded max depth");
  EXPECT_EQ(As<SyntaxError>(r.error())->offset, 10001);
}

TEST(Decode, Values) {
  auto r = Decode(
      " {\"s\":\"a\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\u4e16\",\"t\":true,\"f\":false,\"n\":null,"
      "\"a\":[],\"o\":{},\"x\":[1,{\"y\":[2]}]} ");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  const json& v = *r;
  EXPECT_EQ(v["s"], "a\"\\/\b\f\n\r\t\xC3\xA9\xE4\xB8\x96");
  EXPECT_EQ(v["t"], true);
  EXPECT_EQ(v["f"], false);
  EXPECT_TRUE(v["n"].is_null());
  EXPECT_EQ(v["a"], json::array());
  EXPECT_EQ(v["o"], json::object());
  EXPECT_EQ(v["x"][1]["y"][0], 2);
}

TEST(Decode, InvalidUtf8AndSurrogatesBecomeReplacement) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"\"a\x80"
       "b\"",
       "a" + fffd + "b"},
      {"\"\xE2\x82\"", fffd + fffd},
      {"\"\xC0\xAF\"", fffd + fffd},
      {"\"\xED\xA0\x80\"", fffd + fffd + fffd},
      {"\"0123456789\xFF"
       "0123456789\"",
       "0123456789" + fffd + "0123456789"},
      {"\"\\ud83d\\ude80\"", "\xF0\x9F\x9A\x80"},
      {"\"\\ud800\"", fffd},
      {"\"\\udc00x\"", fffd + "x"},
      {"\"\\ud800\\u0041\"", fffd + "A"},
      {"\"\\ud800\\ud800\\udc00\"", fffd + "\xF0\x90\x80\x80"},
      {"\"\\u0000\"", std::string(1, '\0')},
  };
  for (const auto& c : cases) {
    auto r = Decode(c.in);
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().Message();
    EXPECT_EQ(r->get<std::string>(), c.want) << c.in;
  }
  // Each invalid byte lengthens the text by two: any number of them, with
  // escapes that shorten it between them, reads whole.
  for (int n : {1, 2, 3, 17, 200}) {
    // The first kind of piece grows from 2 bytes to 6, the other shrinks from 12 to 9. With n = 2
    // the content goes from 14 bytes to 15, so output sized by the input alone would be too small.
    std::string in = "\"";
    std::string want;
    for (int i = 0; i < n; ++i) {
      in += i % 3 == 0 ? "\xFF\xFE" : "\\n\xFFx\xC3\xA9\\u00e9";
      want += i % 3 == 0 ? fffd + fffd : "\n" + fffd + "x\xC3\xA9\xC3\xA9";
    }
    auto r = Decode(in + "\"");
    ASSERT_TRUE(r.has_value()) << n;
    EXPECT_EQ(r->get<std::string>(), want) << n;
  }
  // Keys too.
  auto k = Decode("{\"k\xFF\":1}");
  ASSERT_TRUE(k.has_value());
  EXPECT_TRUE(k->contains("k" + fffd));
}

TEST(Decode, NumbersKeepIntegersExact) {
  // The list walks the edges of the integer types: the largest and smallest int64, the largest
  // uint64, then one step past each outer end, where the value turns into a double.
  auto r = Decode(
      "[0,9223372036854775807,-9223372036854775808,18446744073709551615,"
      "18446744073709551616,-9223372036854775809,1.5,1e2,-0,1e-400]");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  const json& a = *r;
  EXPECT_EQ(a[0].get<uint64_t>(), 0u);
  EXPECT_EQ(a[1].get<int64_t>(), std::numeric_limits<int64_t>::max());
  EXPECT_TRUE(a[2].is_number_integer());
  EXPECT_EQ(a[2].get<int64_t>(), std::numeric_limits<int64_t>::min());
  EXPECT_TRUE(a[3].is_number_unsigned());
  EXPECT_EQ(a[3].get<uint64_t>(), std::numeric_limits<uint64_t>::max());
  EXPECT_TRUE(a[4].is_number_float());
  EXPECT_EQ(a[4].get<double>(), 18446744073709551616.0);
  EXPECT_TRUE(a[5].is_number_float());
  EXPECT_EQ(a[6].get<double>(), 1.5);
  EXPECT_TRUE(a[7].is_number_float());
  // No integer keeps the sign of -0, so it must arrive as a double; signbit tells it from 0, which
  // == cannot.
  EXPECT_TRUE(a[8].is_number_float());
  EXPECT_TRUE(std::signbit(a[8].get<double>()));
  // A number too small for a double becomes zero without an error, unlike one that is too large,
  // as tested below.
  EXPECT_EQ(a[9].get<double>(), 0.0);
  EXPECT_EQ(Encode(a).value(),
            "[0,9223372036854775807,-9223372036854775808,18446744073709551615,"
            "18446744073709552000,-9223372036854776000,1.5,100,-0,0]");

  auto big = Decode("[1e400]");
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().Message(), "json: cannot unmarshal number 1e400 into Go value of type float64");
  // The syntax check of the whole text comes first, as in Go.
  auto both = Decode("[1e400,]");
  // The text holds two faults, and the payload shows that the trailing comma was reported, not the
  // number before it.
  ASSERT_FALSE(both.has_value());
  EXPECT_NE(As<SyntaxError>(both.error()), nullptr);
}

TEST(Decode, KeyOrderAndRepeats) {
  auto sorted = Decode(R"({"b":1,"a":{"x":1},"b":2,"a":{"y":2}})");
  ASSERT_TRUE(sorted.has_value());
  // The second a replaces the first as a whole and is not merged into it, so x is gone.
  EXPECT_EQ(Encode(*sorted).value(), R"({"a":{"y":2},"b":2})");
  auto ordered = DecodeOrdered(R"({"z":1,"a":2,"m":[3]})");
  ASSERT_TRUE(ordered.has_value());
  EXPECT_EQ(Encode(*ordered).value(), R"({"z":1,"a":2,"m":[3]})");
}

TEST(DecodeRaw, ObjectMembersKeepTheirText) {
  // The last key is written with an escape but is looked up as f below: keys are decoded while the
  // values stay raw.
  auto r = DecodeRawObject(
      "{\"b\": 1.50, \"a\": {\"x\" : [1, 2e3]}, \"c\": \"s<\", \"d\": null, \"e\": true, \"\\u0066\": []}");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  const json& m = *r;
  EXPECT_EQ(RawText(m["b"]), "1.50");
  EXPECT_EQ(RawText(m["a"]), "{\"x\" : [1, 2e3]}");
  EXPECT_EQ(RawText(m["c"]), "\"s<\"");
  EXPECT_EQ(RawText(m["d"]), "null");
  EXPECT_EQ(RawText(m["e"]), "true");
  EXPECT_EQ(RawText(m["f"]), "[]");
  // Written back: sorted keys, raw members compacted and indented again.
  EXPECT_EQ(EncodeIndent(m, "", " ").value(),
            "{\n \"a\": {\n  \"x\": [\n   1,\n   2e3\n  ]\n },\n \"b\": 1.50,\n \"c\": \"s\\u003c\",\n"
            " \"d\": null,\n \"e\": true,\n \"f\": []\n}");

  auto none = DecodeRawObject(" null ");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, json::object());

  auto arr = DecodeRawObject("[1]");
  ASSERT_FALSE(arr.has_value());
  EXPECT_EQ(arr.error().Message(), "json: cannot unmarshal array into Go value of type map[string]json.RawMessage");
  EXPECT_EQ(DecodeRawObject("\"x\"").error().Message(),
            "json: cannot unmarshal string into Go value of type map[string]json.RawMessage");
  // An array is the wrong kind of value and the x is a syntax error; the payload shows that the
  // syntax error is the one reported.
  auto broken = DecodeRawObject("[1, x");
  ASSERT_FALSE(broken.has_value());
  EXPECT_NE(As<SyntaxError>(broken.error()), nullptr);
}

TEST(DecodeRaw, ArrayElements) {
  // Blanks around an element are dropped and those inside it stay, as the first element shows.
  auto r = DecodeRawArray("[ {\"a\": 1} , 2 ,\"x\", [null] ]");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  ASSERT_EQ(r->size(), 4u);
  EXPECT_EQ(RawText((*r)[0]), "{\"a\": 1}");
  EXPECT_EQ(RawText((*r)[1]), "2");
  EXPECT_EQ(RawText((*r)[2]), "\"x\"");
  EXPECT_EQ(RawText((*r)[3]), "[null]");
  EXPECT_EQ(DecodeRawArray("{}").error().Message(),
            "json: cannot unmarshal object into Go value of type []json.RawMessage");
  EXPECT_EQ(DecodeRawArray("null").value(), json::array());
}

TEST(FindKeyFold, MatchesLikeGoFields) {
  auto ordered = DecodeOrdered(R"({"Name":1,"other":2,"NAME":3})").value();
  const ordered_json* got = FindKeyFold(ordered, "name");
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(*got, 3);  // the later member wins, as when Go decodes into a field
  EXPECT_EQ(FindKeyFold(ordered, "missing"), nullptr);
  EXPECT_EQ(FindKeyFold(ordered_json::array(), "name"), nullptr);

  // In hex K is 4B and k is 6B, so Kind sorts before kind in whatever order they are listed.
  json sorted = {{"Kind", 1}, {"kind", 2}};
  ASSERT_NE(FindKeyFold(sorted, "kind"), nullptr);
  EXPECT_EQ(*FindKeyFold(sorted, "kind"), 2);
  EXPECT_EQ(*FindKeyFold(sorted, "KIND"), 2);  // no exact match: the last fold match in key order

  EXPECT_TRUE(KeyEqualFold("mcpServers", "MCPSERVERS"));
  // The Kelvin sign takes three bytes and k takes one, so keys of different length can match and a
  // length check alone may not refuse them.
  EXPECT_TRUE(KeyEqualFold("\xE2\x84\xAAind", "kind"));  // KELVIN SIGN
  EXPECT_TRUE(KeyEqualFold("\xC5\xBFhell", "SHELL"));    // LONG S
  EXPECT_FALSE(KeyEqualFold("kind", "kinds"));
  EXPECT_FALSE(KeyEqualFold("a_b", "a-b"));
}

}  // namespace
}  // namespace qm::json
