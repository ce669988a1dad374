/*
 * Pins the normalised spelling of paths for both styles, and that lists lose blanks but keep
 * duplicates.
 */
#include "evidence/paths.h"

#include <gtest/gtest.h>

namespace qm::evidence {
namespace {

using path::PathStyle;

TEST(NormalizePath, WindowsStyle) {
  struct Case {
    const char* in;
    const char* want;
  };
  // The first row passes through each step: blanks trimmed, slashes turned, Pkg\.. cancelled, then
  // lower-cased to src\main.go. A leading .. has nothing to cancel and stays.
  const Case cases[] = {
      {" Src/Pkg/../Main.GO ", "src\\main.go"},
      {"C:/Work//x/./y.TXT", "c:\\work\\x\\y.txt"},
      {"./", "."},
      {"a\\b/c\\", "a\\b\\c"},
      {"   ", ""},
      {"", ""},
      {"..\\x", "..\\x"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizePath(c.in, PathStyle::Windows), c.want) << c.in;
}

TEST(NormalizePath, PosixKeepsCase) {
  EXPECT_EQ(normalizePath(" Src/Pkg/../Main.GO ", PathStyle::Posix), "Src/Main.GO");
  EXPECT_EQ(normalizePath("a\\b//c/", PathStyle::Posix), "a/b/c");
  EXPECT_EQ(normalizePath("./", PathStyle::Posix), ".");
}

TEST(NormalizePaths, DropsBlanksKeepsDuplicates) {
  // The last two entries differ only in separator, so they become equal and both remain; the blank
  // one disappears.
  const std::vector<std::string> in = {" ", "A/B.go", "A\\B.go"};
  EXPECT_EQ(normalizePaths(in, PathStyle::Windows), (std::vector<std::string>{"a\\b.go", "a\\b.go"}));
  EXPECT_EQ(normalizePaths(in, PathStyle::Posix), (std::vector<std::string>{"A/B.go", "A/B.go"}));
  EXPECT_TRUE(normalizePaths({}, PathStyle::Posix).empty());
}

}  // namespace
}  // namespace qm::evidence
