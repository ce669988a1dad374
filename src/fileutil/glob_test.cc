/*
 * Checks path cleaning, glob matching and the recognition of version-control store folders against
 * tables of inputs and wanted results. Each table row goes through a non-fatal expectation that
 * prints its input, so one failing row does not hide those after it. The paths are plain strings
 * and the tests create no files.
 */
#include "fileutil/glob.h"

#include <gtest/gtest.h>

namespace qm::fileutil {
namespace {

// In "../x/../../y" the x is cancelled by the ".." after it, and the two ".." left over are kept
// because they climb above the start. From "/" there is nothing to climb to, so "/a/../.." ends at
// "/".
TEST(NormalizeSlashPath, Cases) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "."},         {"a\\b\\..\\c", "a/c"},          {"a//b/./c/", "a/b/c"}, {"../x/../../y", "../../y"},
      {"/a/../..", "/"}, {"src\\main.go", "src/main.go"},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeSlashPath(c.in), c.want) << c.in;
}

TEST(MatchSlashGlob, Cases) {
  struct Case {
    std::string path, pattern;
    bool want;
  } cases[] = {
      {"src\\pkg\\main.go", "src/pkg/*.go", true},  // backslashes compare as slashes
      {"src/pkg/main.go", "src\\pkg\\*.go", true},
      {"main.go", "**/*.go", true},  // "**/" also matches at the top level
      {"a/b/c/main.go", "**/*.go", true},
      {"a/main.go", "*.go", false},  // a star stays within one element
      {"main.go", "*.go", true},
      {"a/b", "a/**", true},
      {"a/b/c", "a/**", true},
      {"a", "a/**", true},
      {"a/x/y/b", "a/**/b", true},
      {"a/b", "a/**/b", true},
      {"a/xb", "a/**/b", false},
      {"a/b/c", "a/*/c", true},
      {"a/b/x/c", "a/*/c", false},
      {"a.go", "?.go", true},
      {"ab.go", "?.go", false},
      {"\xE4\xB8\xAD.go", "?.go", true},  // one character, three bytes
      {"a/b", "a?b", false},              // "?" never matches "/"
      {"x.ts", "*.{ts,tsx}", true},
      {"x.tsx", "*.{ts,tsx}", true},
      {"x.js", "*.{ts,tsx}", false},
      {"src/a/b.go", "{src/**,lib}/*.go", true},
      {"lib/b.go", "{src/**,lib}/*.go", true},
      {"b1", "b[0-9]", true},
      {"bx", "b[0-9]", false},
      {"bx", "b[!0-9]", true},
      {"bx", "b[^x]", false},
      {"Main.GO", "*.go", false},  // case-sensitive
      {"a/b", "a[/]b", false},
      // Malformed patterns match nothing.
      {"a[", "a[", false},
      {"a{b", "a{b", false},
      {"ab", "a[]b", false},
      {"b", "[z-a]", false},
  };
  for (const auto& c : cases) EXPECT_EQ(MatchSlashGlob(c.path, c.pattern), c.want) << c.path << " ~ " << c.pattern;
}

// Both patterns fail only at the very end, the worst case for a matcher that retries every choice.
// Thirty stars over 60 equal letters can be split in about 10^17 ways, and 25 groups of two
// alternatives expand to 2^25, or 33,554,432, equal strings. There is no time limit here: a slow
// matcher shows up as a test that hangs.
TEST(MatchSlashGlob, HostilePatternEndsQuickly) {
  std::string pattern, path(60, 'a');
  for (int i = 0; i < 30; ++i) pattern += "*a";
  pattern += "b";
  EXPECT_FALSE(MatchSlashGlob(path, pattern));
  std::string braces;
  for (int i = 0; i < 25; ++i) braces += "{a,a}";
  EXPECT_FALSE(MatchSlashGlob(std::string(25, 'a') + "z", braces));
}

TEST(VCSStores, TableAndPaths) {
  auto stores = VCSStores();
  // Fatal, since the lines below index into the vector.
  ASSERT_EQ(stores.size(), 4u);
  EXPECT_EQ(stores[0].Dir, ".jj");
  EXPECT_EQ(stores[1].Name, "git");
  stores[0].Dir = "changed";  // a copy
  EXPECT_EQ(VCSStores()[0].Dir, ".jj");

  EXPECT_TRUE(IsVCSStoreDir(".hg"));
  EXPECT_FALSE(IsVCSStoreDir(".GIT"));

  EXPECT_TRUE(UnderVCSStore("repo/.git/objects/ab"));
  EXPECT_TRUE(UnderVCSStore("repo\\.svn\\entries"));
  EXPECT_TRUE(UnderVCSStore("repo/.git"));
  // Whole path elements are compared, so ".github" is no match although it begins with ".git".
  EXPECT_FALSE(UnderVCSStore("repo/.github/workflows"));
  EXPECT_FALSE(UnderVCSStore("repo/.GIT/config"));
  EXPECT_FALSE(UnderVCSStore(""));
  EXPECT_FALSE(UnderVCSStore("  \t"));
}

}  // namespace
}  // namespace qm::fileutil
