/*
 * Checks the wildcard matcher on pattern and text pairs, then the rules that compiled ignore lists
 * add to it, and finally that a pattern with many stars comes to an end.
 */
#include "fileutil/gitignore.h"

#include <gtest/gtest.h>

namespace qm::fileutil {
namespace {

TEST(WildMatch, PathnameCases) {
  struct Case {
    std::string pattern, text;
    bool want;
  } cases[] = {
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"**/b", "b", true},
      {"**/b", "x/y/b", true},
      {"a/**", "a/x/y", true},
      {"a/**", "a", false},
      {"a/*", "a/x/y", false},
      {"a/*/c", "a/b/c", true},
      {"a/?", "a/b", true},
      {"a?b", "a/b", false},
      {"a**b", "axxb", true},
      {"a**b", "ax/xb", false},  // "**" not between slashes is a plain "*"
      {"[a-c]x", "bx", true},
      {"[!a-c]x", "bx", false},
      {"[^a-c]x", "dx", true},
      {"[]]x", "]x", true},
      {"[[:digit:]]x", "7x", true},
      {"[[:digit:]]x", "ax", false},
      {"[[:bogus:]]x", "ax", false},
      {"\\#x", "#x", true},
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"src/lib/**/build", "src/lib/build", true},
      {"src/lib/**/build", "src/lib/x/build", true},
      {"src/lib/**/build", "src/build", false},
  };
  // All pairs run with pathname set, so the stars and classes here are held to the slash rules.
  for (const auto& c : cases) EXPECT_EQ(WildMatch(c.pattern, c.text, true), c.want) << c.pattern << " ~ " << c.text;
}

TEST(GitIgnore, LastMatchWinsAndFolderRules) {
  const GitIgnore g = GitIgnore::Compile({"# comment", "", "*.log", "!keep.log", "build/", "/top", "doc/*.md"});
  struct Case {
    std::string rel;
    bool want;
  } cases[] = {
      {"a.log", true},       {"x/y/a.log", true},  {"keep.log", false}, {"x/keep.log", false},
      {"build/", true},      {"x/build/", true},   {"build", false},  // a file named build
      {"top", true},         {"x/top", false},     {"doc/a.md", true},  {"x/doc/a.md", false},
      {"doc/x/a.md", false}, {"# comment", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(g.Match(c.rel), c.want) << c.rel;
  EXPECT_TRUE(GitIgnore::Compile({}).Empty());
}

TEST(WildMatch, HostilePatternEnds) {
  const std::string text(200, 'a');
  std::string pattern;
  // Thirty stars over 200 letters would allow a huge number of alignments. The last star tries its
  // starts until the text runs out, and the AbortAll it returns ends the outer stars too, after
  // about 200 calls.
  for (int i = 0; i < 30; ++i) pattern += "*a";
  pattern += "b";
  EXPECT_FALSE(WildMatch(pattern, text, true));
}

}  // namespace
}  // namespace qm::fileutil
