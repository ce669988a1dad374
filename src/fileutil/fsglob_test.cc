/*
 * Checks element matching on plain strings, glob expansion on files written to a temporary folder,
 * and the splitting of patterns into base and rest.
 */
#include "fileutil/fsglob.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace qm::fileutil {
namespace {

TEST(MatchElement, Cases) {
  struct Case {
    std::string pattern, name;
    bool want;
  } cases[] = {
      {"*.go", "main.go", true}, {"*.go", "a/main.go", false},  {"a?c", "abc", true},
      {"a?c", "a/c", false},     {"[a-c]*", "bx", true},        {"[^a-c]*", "bx", false},
      {"\\*", "*", true},        {"Main.go", "main.go", false}, {"*", "", true},
  };
  for (const auto& c : cases) {
    auto got = MatchElement(c.pattern, c.name);
    ASSERT_TRUE(got.has_value()) << c.pattern;
    EXPECT_EQ(*got, c.want) << c.pattern << " ~ " << c.name;
  }
  // "a[" and "x\" already differ from "zzz" at the first character, so they show that the syntax
  // check goes on after a mismatch.
  for (const char* bad : {"[", "a[", "[]", "x\\", "[a-]"}) {
    auto got = MatchElement(bad, "zzz");
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_TRUE(Is(got.error(), kBadPattern));
  }
}

class GlobTest : public qm::testing::TempDirTest {};

TEST_F(GlobTest, ElementsInNameOrder) {
  const std::string root = dir().string();
  // The files are written out of name order, so the expected lists hold only if the results are
  // sorted.
  for (const char* f : {"b.go", "a.go", "c.txt", "src/z.go", "src/y.go", "lib/x.go"}) {
    qm::testing::WriteFile(dir() / f, "x");
  }
  auto top = Glob(root + "/*.go");
  ASSERT_TRUE(top.has_value());
  EXPECT_EQ(*top, (std::vector<std::string>{root + "/a.go", root + "/b.go"}));
  // The first "*" also matches a.go, b.go and c.txt, which must drop out because they are not
  // folders.
  auto nested = Glob(root + "/*/*.go");
  ASSERT_TRUE(nested.has_value());
  EXPECT_EQ(*nested, (std::vector<std::string>{root + "/lib/x.go", root + "/src/y.go", root + "/src/z.go"}));
  auto literal = Glob(root + "/c.txt");
  ASSERT_TRUE(literal.has_value());
  EXPECT_EQ(*literal, std::vector<std::string>{root + "/c.txt"});
  // A literal path that does not exist is an empty result, not an error.
  auto missing = Glob(root + "/nope.txt");
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->empty());
  EXPECT_FALSE(Glob(root + "/[").has_value());
}

TEST(SplitGlobPattern, Cases) {
  struct Case {
    std::string in, base, rest;
  } cases[] = {
      {"/w/src/**/*.go", "/w/src", "**/*.go"}, {"*.go", ".", "*.go"},  {"/w/a/b", "/w/a", "b"},
      {"/w/{a,b}/c", "/w", "{a,b}/c"},         {"/*.go", "/", "*.go"},
  };
  for (const auto& c : cases) {
    const GlobSplit s = SplitGlobPattern(c.in);
    EXPECT_EQ(s.base, c.base) << c.in;
    EXPECT_EQ(s.rest, c.rest) << c.in;
  }
}

}  // namespace
}  // namespace qm::fileutil
