#include "textutil/textutil.h"

#include <gtest/gtest.h>

namespace qm::textutil {
namespace {

// U+1F468 U+200D U+1F469 U+200D U+1F467 U+200D U+1F466: one family cluster.
const std::string kFamily =
    "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7\xE2\x80\x8D\xF0\x9F\x91\xA6";
const std::string kZWJ = "\xE2\x80\x8D";

TEST(SanitizeDisplay, Cases) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"alpha\tbeta\r\n\x1b[31mgamma\x1b[0m", "alpha beta gamma"},
      {std::string("a\0b", 3), "ab"},
      {"  lead   and\x7f trail\x01  ", "lead and trail"},
      {"bell\x1b]0;title\x07 after", "bell after"},
      {"osc\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\ end", "osclink end"},
      {"c1\xC2\x85"
       "x\xC2\x9F"
       "y",
       "c1xy"},  // NEL and APC controls dropped
      {"bad\xFF"
       "utf",
       "bad\xEF\xBF\xBD"
       "utf"},  // invalid byte -> U+FFFD
      {"nbsp\xC2\xA0"
       "and\xE3\x80\x80"
       "ideographic",
       "nbsp and ideographic"},  // Unicode spaces collapse
      {"soft\xC2\xAD"
       "hyphen",
       "soft\xC2\xAD"
       "hyphen"},  // format characters stay
      {"charset\x1b(Bok", "charsetok"},
      {"", ""},
      {" \t\r\n ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeDisplay(c.in), c.want) << c.in;
}

TEST(SanitizeDisplay, KeepsZWJInsideEmoji) {
  std::string with_nul = "x" + kFamily;
  with_nul.push_back('\0');
  EXPECT_EQ(SanitizeDisplay(with_nul), "x" + kFamily);
  EXPECT_NE(SanitizeDisplay(kFamily).find(kZWJ), std::string::npos);
}

TEST(Graphemes, Clip) {
  const std::string ten = "abcdefghij";
  EXPECT_EQ(ClipGraphemes(ten, 5, "\xE2\x80\xA6"), "abcd\xE2\x80\xA6");
  EXPECT_EQ(ClipGraphemes(ten, 1, ".."), "a");    // suffix of two clusters does not fit
  EXPECT_EQ(ClipGraphemes(ten, 2, ".."), "a");    // limit - suffix == 0
  EXPECT_EQ(ClipGraphemes(ten, 0, ""), "a");      // limit 0 counts as 1
  EXPECT_EQ(ClipGraphemes(ten, 10, "..."), ten);  // fits exactly: unchanged
  EXPECT_EQ(ClipGraphemes("", 3, "..."), "");
  // A cluster of many code points is one character and never split.
  const std::string fam3 = kFamily + kFamily + kFamily;
  EXPECT_EQ(ClipGraphemes(fam3, 2, "~"), kFamily + "~");
  EXPECT_EQ(ClipGraphemes(fam3, 3, "~"), fam3);
  // Combining marks stay with their base: e + U+0301.
  EXPECT_EQ(ClipGraphemes("e\xCC\x81"
                          "e\xCC\x81"
                          "e\xCC\x81",
                          2, "."),
            "e\xCC\x81.");
}

TEST(Graphemes, Truncate) {
  EXPECT_EQ(TruncateGraphemes("abc", 0, "..."), "...");
  EXPECT_EQ(TruncateGraphemes("", 0, "..."), "");
  EXPECT_EQ(TruncateGraphemes("abc", -4, "."), ".");
  EXPECT_EQ(TruncateGraphemes("abcdef", 3, "..."), "abc...");
  EXPECT_EQ(TruncateGraphemes("abc", 3, "..."), "abc");
  EXPECT_EQ(TruncateGraphemes(kFamily + "x", 1, ""), kFamily);
  // Regional indicator pairs (flags) are one cluster each: DE then FR.
  const std::string de = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", fr = "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7";
  EXPECT_EQ(TruncateGraphemes(de + fr + de, 2, ""), de + fr);
  // Invalid bytes count as one character each and come back unchanged.
  EXPECT_EQ(TruncateGraphemes("\xFF\xFE"
                              "abc",
                              2, ""),
            "\xFF\xFE");
}

}  // namespace
}  // namespace qm::textutil
