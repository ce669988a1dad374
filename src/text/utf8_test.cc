/*
 * Checks decoding from both ends, encoding, validation, counting, repair and clipping against
 * fixed byte strings. Much of the input is malformed, since the width reported for bad bytes
 * decides how far the scanning callers advance.
 */
#include "text/utf8.h"

#include <gtest/gtest.h>

namespace qm::text {
namespace {

TEST(UTF8Test, DecodeRune) {
  struct Case {
    std::string_view in;
    char32_t rune;
    size_t size;
  };
  // Every malformed entry expects size 1, even when several bytes are bad. A size of 3 with
  // kRuneError marks a genuine encoded U+FFFD, so callers need the size to tell the two apart.
  const Case cases[] = {
      {"", kRuneError, 0},
      {"a", U'a', 1},
      {"\xc3\xa9x", 0xE9, 2},
      {"\xe2\x82\xac", 0x20AC, 3},
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\xef\xbf\xbd", kRuneError, 3},      // an encoded U+FFFD is valid
      {"\x80", kRuneError, 1},              // stray continuation byte
      {"\xc0\x80", kRuneError, 1},          // overlong NUL
      {"\xe0\x80\xaf", kRuneError, 1},      // overlong '/'
      {"\xed\xa0\x80", kRuneError, 1},      // surrogate U+D800
      {"\xf4\x90\x80\x80", kRuneError, 1},  // above U+10FFFF
      {"\xe2\x82", kRuneError, 1},          // truncated
      {"\xff", kRuneError, 1},
  };
  for (const auto& c : cases) {
    const DecodedRune d = DecodeRune(c.in);
    // PrintToString escapes unprintable bytes, which keeps failure messages readable for malformed
    // input.
    EXPECT_EQ(d.rune, c.rune) << testing::PrintToString(std::string(c.in));
    EXPECT_EQ(d.size, c.size) << testing::PrintToString(std::string(c.in));
  }
}

TEST(UTF8Test, DecodeLastRune) {
  EXPECT_EQ(DecodeLastRune("").size, 0u);
  EXPECT_EQ(DecodeLastRune("a\xc3\xa9").rune, 0xE9u);
  EXPECT_EQ(DecodeLastRune("a\xc3\xa9").size, 2u);
  // The truncated pair counts as separate bad bytes, so only the final one is taken.
  EXPECT_EQ(DecodeLastRune("a\xe2\x82").rune, kRuneError);
  EXPECT_EQ(DecodeLastRune("a\xe2\x82").size, 1u);
  EXPECT_EQ(DecodeLastRune("\xf0\x9f\x98\x80").size, 4u);
}

TEST(UTF8Test, EncodeRoundTripsAndReplacesInvalid) {
  // The values sit on both sides of each change in encoded length: 0x7F and 0x80, 0x7FF and 0x800,
  // 0xFFFF and 0x10000, then the largest rune.
  for (char32_t r : {U'a', char32_t{0x7F}, char32_t{0x80}, char32_t{0x7FF}, char32_t{0x800}, char32_t{0xFFFF},
                     char32_t{0x10000}, kMaxRune}) {
    const std::string s = EncodeRune(r);
    EXPECT_EQ(DecodeRune(s).rune, r);
    EXPECT_EQ(DecodeRune(s).size, s.size());
  }
  EXPECT_EQ(EncodeRune(0xD800), "\xef\xbf\xbd");
  EXPECT_EQ(EncodeRune(0x110000), "\xef\xbf\xbd");
}

TEST(UTF8Test, ValidityCountsAndRepair) {
  EXPECT_TRUE(ValidUTF8(""));
  EXPECT_TRUE(ValidUTF8("h\xc3\xa9llo \xe4\xb8\x96"));
  EXPECT_FALSE(ValidUTF8("a\xff"));
  EXPECT_FALSE(ValidUTF8("\xed\xa0\x80"));
  // Long ASCII runs are skipped eight bytes at a time: what follows them counts.
  const std::string run(21, 'a');
  // A run of 21 is two blocks of eight plus five bytes, so the accented character falls inside a
  // block and the scan must stop short of it.
  EXPECT_TRUE(ValidUTF8(run + "\xc3\xa9" + run));
  EXPECT_FALSE(ValidUTF8(run + "\xc3" + run));
  // Sixteen bytes are consumed as whole blocks, leaving the stray byte alone to be checked.
  EXPECT_FALSE(ValidUTF8(std::string(16, 'a') + "\x80"));
  EXPECT_FALSE(ValidUTF8(std::string(8, 'a') + "\xe4\xb8"));
  EXPECT_EQ(RuneCount("a\xff\xc3\xa9"), 3u);
  EXPECT_EQ(RuneCount("\xe4\xb8\x96\xe7\x95\x8c"), 2u);
  // Each run of invalid bytes becomes one replacement.
  EXPECT_EQ(ToValidUTF8("a\xff\xfe"
                        "b\xff"
                        "c",
                        "?"),
            "a?b?c");
  // The three bytes of an encoded surrogate are each invalid but adjacent, so they yield one
  // replacement.
  EXPECT_EQ(ToValidUTF8("\xed\xa0\x80", "\xef\xbf\xbd"), "\xef\xbf\xbd");
  EXPECT_EQ(ToValidUTF8("fine", ""), "fine");
  EXPECT_EQ(ToValidUTF8("x\x80y", ""), "xy");
}

}  // namespace
}  // namespace qm::text

namespace qm::text {
namespace {

TEST(ClipBytesTest, StopsAtARuneBoundary) {
  std::string s = "a";
  for (int i = 0; i < 50; ++i) s += "é";  // byte 80 falls inside a rune
  // One byte plus 39 two-byte characters makes 79; the next would reach 81, so the cut stays at
  // 79.
  EXPECT_EQ(ClipBytes(s, 80), s.substr(0, 79) + "…");
  EXPECT_EQ(ClipBytes(std::string(80, 'x'), 80), std::string(80, 'x'));
  EXPECT_EQ(ClipBytes(std::string(81, 'x'), 80), std::string(80, 'x') + "…");
  EXPECT_EQ(ClipBytes("\xff\xfe"
                      "abc",
                      2, "..."),
            "\xff\xfe...")
      << "invalid bytes count one each";
}

}  // namespace
}  // namespace qm::text
