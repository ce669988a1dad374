#include "json/cursor.h"

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/decode.h"
#include "json/encode.h"

namespace qm::json {
namespace {

// Whatever the cursor takes as a whole text, Decode takes too and reads the
// same; what the cursor refuses is never silently read differently.
TEST(CursorTest, StringsReadAsDecodeReadsThem) {
  const std::string cases[] = {
      R"("")",
      R"("role")",
      R"("a \"quoted\" word, a \\ and a \/ slash")",
      R"("\b\f\n\r\t")",
      R"("caf\u00e9 and \u20AC")",
      R"("\ud83d\ude00 pair")",
      R"("lone \ud800 high")",
      R"("lone \udc00 low")",
      "\"raw caf\xc3\xa9 and a bad \xff byte\"",
      "\"eight plain bytes then \xe2\x82\xac past the fast scan\"",
      R"("bad \x escape")",
      R"("short \u12 escape")",
      "\"control \x01 byte\"",
      "\"tab \t inside\"",
      R"("unterminated)",
      R"("ends in a backslash\)",
      R"(  "blanks around"  )",
      R"("two" "values")",
      // As the encoder writes them, or not.
      R"("\u003c\u003e\u0026 and \u0001 and \u001f")",
      R"("<raw> & html")",
      R"("\u003C upper-case hex")",
      R"("\u0008 instead of \b")",
      R"("\u0041 for A")",
      R"("\u2028 and \u2029")",
      "\"raw \xe2\x80\xa8 separator\"",
      R"("\ufffd written out")",
      "\"\xef\xbf\xbd as bytes\"",
      R"("\u007f")",
      "\"\x7f raw\"",
  };
  for (const std::string& text : cases) {
    Cursor c(text);
    std::string got;
    bool as_written = false;
    const bool read = c.String(got, &as_written) && c.AtEnd();
    auto want = Decode(text);
    const bool decoded = want && want->is_string();
    EXPECT_EQ(read, decoded) << text;
    if (read && decoded) {
      EXPECT_EQ(got, want->get<std::string>()) << text;
      std::string_view literal = text;
      while (literal.front() == ' ') literal.remove_prefix(1);
      while (literal.back() == ' ') literal.remove_suffix(1);
      EXPECT_EQ(as_written, Quote(got) == literal) << text;
    }
  }
}

// The scans step over plain bytes many at a time and stop for fewer kinds
// once a string is known not to be plain or not as written: each special
// byte or escape is tried at every place around a block's edge, alone and
// after one of each kind, and read as Decode reads it and judged as the
// encoder writes it.
TEST(CursorTest, EverySpecialAtEveryPlaceOfALongString) {
  const std::string specials[] = {"<",       "&",  "\\\"", "\\n",     "\\/",           "\\u003c", "\\u003C",
                                  "\\u0041", "\xc3\xa9", "\xe2\x80\xa8", "\xff", "\x7f",    "\x01",     "\\u00e9"};
  const std::string before[] = {"", "&", "\\t", "\xc3\xa9", "\xff", "\\/"};
  for (const std::string& first : before) {
    for (const std::string& special : specials) {
      for (size_t at = 0; at < 40; ++at) {
        const std::string text = "\"" + first + std::string(at, 'a') + special + std::string(37 - at % 11, 'b') + "\"";
        Cursor c(text);
        std::string got;
        bool as_written = false;
        const bool read = c.String(got, &as_written) && c.AtEnd();
        auto want = Decode(text);
        ASSERT_EQ(read, want && want->is_string()) << text;
        if (!read) continue;
        ASSERT_EQ(got, want->get<std::string>()) << text;
        ASSERT_EQ(as_written, Quote(got) == text) << text;
        Cursor plain(text);
        std::string_view body;
        const bool is_plain = plain.PlainString(body);
        const auto plain_part = [](const std::string& part) {
          return part.empty() || part == "<" || part == "&" || part == "\x7f";
        };
        ASSERT_EQ(is_plain, plain_part(first) && plain_part(special)) << text;
      }
    }
  }
}

TEST(CursorTest, IntsAreWholeNumbersThatFitAndPlainStringsNeedNoDecoding) {
  const struct {
    std::string text;
    bool ok;
    int64_t value;
  } ints[] = {
      {"0", true, 0},
      {"-17", true, -17},
      {" 1700000000000 ", true, 1700000000000},
      {"999999999999999999", true, 999999999999999999},
      {"-999999999999999999", true, -999999999999999999},
      {"1000000000000000000", true, 1000000000000000000},
      {"9223372036854775807", true, std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", true, std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", false, 0},  // Decode reads it, but not as a 64-bit signed field
      {"-0", false, 0},                   // Decode reads a float
      {"1.0", false, 0},
      {"1e3", false, 0},
      {"01", false, 0},
      {"-01", false, 0},
      {"5E2", false, 0},
      {"123456789012345678.5", false, 0},
      {"-", false, 0},
      {"+1", false, 0},
      {"\"1\"", false, 0},
  };
  for (const auto& c : ints) {
    Cursor cur(c.text);
    int64_t v = 0;
    const bool ok = cur.Int(v) && cur.AtEnd();
    EXPECT_EQ(ok, c.ok) << c.text;
    if (ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }

  const struct {
    std::string text;
    bool plain;
  } keys[] = {
      {R"("tool_calls")", true}, {R"("ro\u006ce")", false}, {"\"caf\xc3\xa9\"", false}, {R"("a\"b")", false}};
  for (const auto& k : keys) {
    Cursor cur(k.text);
    std::string_view body;
    EXPECT_EQ(cur.PlainString(body), k.plain) << k.text;
    if (k.plain) {
      EXPECT_EQ(std::string(body), Decode(k.text)->get<std::string>());
    }
    // A refused key leaves the cursor where it was, for a slower reader.
    if (!k.plain) {
      EXPECT_EQ(cur.pos(), 0u) << k.text;
    }
  }
}

TEST(CursorTest, ScalarsAndStructureFollowTheDecoder) {
  const std::string scalars[] = {"1.5e+3", "-0.25", "0e0", "true", "false", "null", "\"s\"",
                                 "1.",     ".5",    "1e",  "tru",  "nul",   "-"};
  for (const std::string& text : scalars) {
    Cursor c(text);
    EXPECT_EQ(c.SkipScalar() && c.AtEnd(), static_cast<bool>(Decode(text))) << text;
  }
  Cursor c(R"( { "a" : [ true , null ] } tail)");
  bool b = false;
  std::string_view key;
  EXPECT_TRUE(c.Take('{') && c.PlainString(key) && c.Take(':') && c.Take('[') && c.Bool(b) && c.Take(',') &&
              c.Null() && c.Take(']') && c.Take('}'));
  EXPECT_EQ(key, "a");
  EXPECT_TRUE(b);
  EXPECT_EQ(c.Peek(), 't');
  EXPECT_FALSE(c.AtEnd());
}

}  // namespace
}  // namespace qm::json
