/*
 * Pins the edge cases of the string helpers: list printing, folding, trimming, case mapping and
 * splitting. Each test feeds literal text, often with non-ASCII characters spelled as hex byte
 * escapes, and compares the result with a fixed expectation. The tests share no state, so they can
 * run in any order.
 */
#include "text/strings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "text/unicode.h"

namespace qm::text {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(StringsTest, ListAndJoin) {
  EXPECT_EQ(List(std::vector<std::string>{"a", "b"}), "[a b]");
  EXPECT_EQ(List(std::vector<std::string>{}), "[]");
  // One empty element adds no text and no separator, so the output matches that of an empty list
  // and cannot tell the two apart.
  EXPECT_EQ(List(std::vector<std::string>{""}), "[]");  // as Go prints []string{""}
  EXPECT_EQ(List(std::vector<std::string_view>{"x y", "z"}), "[x y z]");
  EXPECT_EQ(Join(std::vector<std::string>{"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(Join(std::vector<std::string>{}, ","), "");
}

TEST(StringsTest, EqualFold) {
  struct Case {
    std::string_view a, b;
    bool want;
  };
  // Sigma has two lower-case forms that must both match the capital, so lowering each side is not
  // enough. The Kelvin sign takes three bytes against one for k, so differing byte lengths do not
  // prove two texts unequal.
  const Case cases[] = {
      {"Go", "GO", true},
      {"", "", true},
      {"abc", "abd", false},
      {"ab", "a", false},
      {"\xcf\x83", "\xce\xa3", true},  // σ Σ
      {"\xcf\x82", "\xce\xa3", true},  // final ς Σ
      {"k", "\xe2\x84\xaa", true},     // Kelvin sign
      {"\xc3\x89T\xc3\x89", "\xc3\xa9t\xc3\xa9", true},
      {"C:\\Users", "c:\\users", true},
      {"a", "\xc3\xa0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(EqualFold(c.a, c.b), c.want) << c.a << " / " << c.b;
}

// Texts with a plain byte at one end still lose the Unicode blanks at the other.
TEST(StringsTest, TrimSpaceWithOnePlainEnd) {
  const std::pair<const char*, const char*> cases[] = {
      {"ls -la", "ls -la"}, {"x\xc2\xa0", "x"}, {"\xe3\x80\x80x", "x"}, {"x ", "x"}, {"\tx", "x"}, {"a", "a"},
      {"\xc3\xa9", "\xc3\xa9"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(TrimSpace(in), want) << in;
}

TEST(StringsTest, SpacesAndFields) {
  EXPECT_EQ(TrimSpace(" \t\n a b \r\v\f"), "a b");
  EXPECT_EQ(TrimSpace("\xe3\x80\x80x\xc2\xa0\xc2\x85"), "x");  // ideographic space, NBSP, NEL
  EXPECT_EQ(TrimSpace("\xe2\x80\x8bx"), "\xe2\x80\x8bx");      // zero-width space is not white space
  EXPECT_EQ(TrimSpace("   "), "");
  // An invalid byte is not white space, so trimming stops at it and leaves it unchanged.
  EXPECT_EQ(TrimSpace("\xff "), "\xff");
  // The literal is split because a hex escape takes in every hex digit after it: written together,
  // \x83 and d would form one escape. The same holds for the split literals below.
  EXPECT_THAT(Fields("  a b\tc\xe2\x80\x83"
                     "d \n"),
              ElementsAre("a", "b", "c", "d"));
  EXPECT_THAT(Fields(" \t "), IsEmpty());
  EXPECT_TRUE(IsSpace(0x2028));
  EXPECT_FALSE(IsSpace(0x200B));
}

TEST(StringsTest, CaseMapping) {
  EXPECT_EQ(ToLower("HeLLo W\xc3\x96RLD"), "hello w\xc3\xb6rld");
  EXPECT_EQ(ToUpper("h\xc3\xa9llo"), "H\xc3\x89LLO");
  EXPECT_EQ(ToUpper("\xce\xb1\xce\xb2"), "\xce\x91\xce\x92");
  EXPECT_EQ(ToLower("\xc4\xb0"), "i");  // İ has a one-rune lower form
  EXPECT_EQ(ToLower("\xff"
                    "A"),
            "\xef\xbf\xbd"
            "a");  // invalid bytes become U+FFFD, as in Go
  // Here the accented capital and the invalid byte both come back untouched, where ToLower would
  // change them.
  EXPECT_EQ(ToLowerASCII("\xc3\x89"
                         "AB\xff"),
            "\xc3\x89"
            "ab\xff");
}

TEST(StringsTest, SplitNAndCut) {
  EXPECT_THAT(SplitN("a,b,c", ",", 2), ElementsAre("a", "b,c"));
  EXPECT_THAT(SplitN("a,b,c", ",", 0), IsEmpty());
  EXPECT_THAT(SplitN("a,b,c", ",", -1), ElementsAre("a", "b", "c"));
  EXPECT_THAT(SplitN("a,b,c", ",", 10), ElementsAre("a", "b", "c"));
  // Neighbouring and trailing separators yield empty parts, unlike Fields, which drops blank runs.
  EXPECT_THAT(Split("a,,b,", ","), ElementsAre("a", "", "b", ""));
  EXPECT_THAT(Split("", ","), ElementsAre(""));
  EXPECT_THAT(Split("a--b", "--"), ElementsAre("a", "b"));
  EXPECT_THAT(Split("ab\xe6\x97\xa5", ""), ElementsAre("a", "b", "\xe6\x97\xa5"));
  // With an empty separator the limit counts characters, so the first part is one three-byte
  // character and the second holds the other two.
  EXPECT_THAT(SplitN("\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", "", 2),
              ElementsAre("\xe6\x97\xa5", "\xe6\x9c\xac\xe8\xaa\x9e"));

  const CutResult kv = Cut("key=val=ue", "=");
  EXPECT_EQ(kv.before, "key");
  EXPECT_EQ(kv.after, "val=ue");
  EXPECT_TRUE(kv.found);
  const CutResult none = Cut("key", "=");
  EXPECT_EQ(none.before, "key");
  EXPECT_EQ(none.after, "");
  EXPECT_FALSE(none.found);
}

}  // namespace
}  // namespace qm::text
