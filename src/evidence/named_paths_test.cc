/*
 * Pins down which words of a text count as paths and how paths are grouped and classified. The
 * cases run from whole sentences down to the single token steps, then cover splitting, containment
 * and roles. Many of them come in Windows and Posix pairs, because letter case and separators are
 * treated differently in the two styles.
 */
#include "evidence/named_paths.h"

#include <gtest/gtest.h>

namespace qm::evidence {
namespace {

using path::PathStyle;

TEST(NamedPaths, FromText) {
  // Folding to lower case also changes the order: "docs" comes first here, while under Posix the
  // capital R sorts ahead of it.
  EXPECT_EQ(NamedPaths("See src/main.go:12, docs/ and README.md!", PathStyle::Windows),
            (std::vector<std::string>{"docs", "readme.md", "src\\main.go"}));
  EXPECT_EQ(NamedPaths("See src/main.go:12, docs/ and README.md!", PathStyle::Posix),
            (std::vector<std::string>{"README.md", "docs", "src/main.go"}));
  // "e.g." loses its final dot, and the remaining "e.g" has only one character before its dot.
  EXPECT_TRUE(NamedPaths("e.g. plain words only", PathStyle::Posix).empty());
  EXPECT_TRUE(NamedPaths("visit https://example.com/a.go now", PathStyle::Posix).empty());
  // Brackets, braces and backticks all separate words. The a.go and b.go in braces are then
  // dropped for their one-letter stems, while pkg/a.go passes because it has a slash.
  EXPECT_EQ(NamedPaths("`@pkg/a.go:10-20` (lib.rs) [x/y] {a.go,b.go}", PathStyle::Posix),
            (std::vector<std::string>{"lib.rs", "pkg/a.go", "x/y"}));
  EXPECT_EQ(NamedPaths("main.go main.go Main.go", PathStyle::Windows), (std::vector<std::string>{"main.go"}));
}

TEST(NamedPaths, TokenPieces) {
  EXPECT_EQ(trimLineRef("main.go:12:5"), "main.go");
  EXPECT_EQ(trimLineRef("a.go:10-20"), "a.go");
  EXPECT_EQ(trimLineRef("C:\\x"), "C:\\x");
  EXPECT_EQ(trimLineRef("a.go:L10"), "a.go:L10");
  // A dash alone is no line range; at least one digit is needed.
  EXPECT_EQ(trimLineRef("a.go:-"), "a.go:-");
  EXPECT_EQ(trimLineRef("a.go:"), "a.go:");
  // The trailing colon is removed in both cases, but only "abc.go" has a stem long enough to pass
  // without a slash.
  EXPECT_EQ(namedPathToken("a.go:", PathStyle::Posix), "");
  EXPECT_EQ(namedPathToken("abc.go:", PathStyle::Posix), "abc.go");
  EXPECT_EQ(namedPathToken("@x/y?!.", PathStyle::Posix), "x/y");
  for (const char* yes : {"ab.go", "lib.rs", "a/bc.x1"}) EXPECT_TRUE(hasFileExtension(yes)) << yes;
  // The last three fail for an extension of eight letters, a dash in the extension, and no dot at
  // all.
  for (const char* no : {"a.go", ".env", "e.g", "notes.", "file.markdown", "ab.g-o", "abc"})
    EXPECT_FALSE(hasFileExtension(no)) << no;
  EXPECT_TRUE(namedPathBreak('|'));
  EXPECT_FALSE(namedPathBreak(':'));
  EXPECT_FALSE(namedPathBreak('#'));
}

TEST(SplitNamedPaths, ByLastElement) {
  // "a.go" lands among the hints, since only the last element is measured.
  auto s = SplitNamedPaths({"src\\pkg", "src\\pkg\\main.go", "src\\pkg\\a.go"});
  EXPECT_EQ(s.scope_hints, (std::vector<std::string>{"src\\pkg", "src\\pkg\\a.go"}));
  EXPECT_EQ(s.named_files, (std::vector<std::string>{"src\\pkg\\main.go"}));
}

TEST(UnderNamedPath, WholeElements) {
  const std::vector<std::string> named = {"src/pkg"};
  EXPECT_TRUE(UnderNamedPath(named, "src/pkg/a.go", PathStyle::Posix));
  EXPECT_TRUE(UnderNamedPath(named, "src/pkg", PathStyle::Posix));
  EXPECT_TRUE(UnderNamedPath(named, "repo/src/pkg/x", PathStyle::Posix));
  EXPECT_FALSE(UnderNamedPath(named, "src/pkgx/a.go", PathStyle::Posix));
  // A parent of the named path does not lie under it.
  EXPECT_FALSE(UnderNamedPath(named, "src", PathStyle::Posix));
  EXPECT_FALSE(UnderNamedPath(named, "", PathStyle::Posix));
  // Names that reduce to nothing must match nothing, not everything.
  EXPECT_FALSE(UnderNamedPath({".", ""}, "a.go", PathStyle::Posix));
  // Windows style ignores case and the kind of slash; the next line shows that Posix keeps case.
  EXPECT_TRUE(UnderNamedPath({"SRC\\Pkg"}, "src/pkg/a.go", PathStyle::Windows));
  EXPECT_FALSE(UnderNamedPath({"SRC/Pkg"}, "src/pkg/a.go", PathStyle::Posix));
  EXPECT_EQ(namedPathSegments("/a/b/", PathStyle::Posix), "/a/b/");
  EXPECT_EQ(namedPathSegments("./", PathStyle::Posix), "");
}

TEST(ClassifyPath, Roles) {
  struct Case {
    const char* path;
    PathRole want;
  };
  // Near misses are listed too: ".spec.tsx" is not among the known suffixes, a "tests" folder has
  // no meaning of its own, and a leading "testdata" has no slash before it.
  const Case cases[] = {
      {"internal/x_test.go", PathRoleTestOrDoc},
      {"web/a.spec.ts", PathRoleTestOrDoc},
      {"pkg/testdata/in.json", PathRoleTestOrDoc},
      {"README.md", PathRoleTestOrDoc},
      {"notes.TXT", PathRoleTestOrDoc},
      {"web\\__tests__\\a.js", PathRoleTestOrDoc},
      {"", PathRoleTestOrDoc},
      {"  ", PathRoleTestOrDoc},
      {".git/config", PathRoleVCSStore},
      {"repo\\.hg\\store", PathRoleVCSStore},
      {"web/a.spec.tsx", PathRoleProduction},
      {"tests/test_x.py", PathRoleProduction},
      {"testdata/x.json", PathRoleProduction},
      {"src/main.go", PathRoleProduction},
  };
  // Every case must give the same role in both styles, including the paths written with
  // backslashes.
  for (const auto& c : cases) {
    EXPECT_EQ(ClassifyPath(c.path, PathStyle::Windows), c.want) << c.path;
    EXPECT_EQ(ClassifyPath(c.path, PathStyle::Posix), c.want) << c.path;
  }
}

}  // namespace
}  // namespace qm::evidence
