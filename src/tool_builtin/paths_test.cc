/*
 * Checks path resolution under explicitly passed rules, so the Windows cases give the same results
 * on any host. References are followed in both directions, from token to folder and back to the
 * text shown, and the temp placeholders are checked against a manager that counts how often it
 * makes its folder.
 */
#include "tool_builtin/paths.h"

#include <gtest/gtest.h>

#include "tool_builtin/builtin_test.h"

namespace qm::tool::builtin {
namespace {

TEST(ResolveIn, WindowsStyle) {
  const PathRules w = WindowsRules();
  struct Case {
    std::string base, p, want;
  } cases[] = {
      {"C:\\w", "", "C:\\w"},          {"C:\\w", ".", "C:\\w"},           {"C:\\w", "D:\\x", "D:\\x"},
      {"C:\\w", "\\x", "C:\\w\\x"},    {"C:\\w", "a\\..\\b", "C:\\w\\b"}, {"", "a", "a"},
      {"C:\\w", "a/b", "C:\\w\\a\\b"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolveIn(c.base, c.p, w), c.want) << c.base << " + " << c.p;
}

TEST(PathResolver, ReferencesShowTheirToken) {
  const PathRules w = WindowsRules();
  PathResolver r(w);
  r.RegisterReadRoot("@ref/tok", "D:\\outside\\proj\\");
  auto sub = r.Resolve("@ref/tok/src\\main.go");
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->Path, "D:\\outside\\proj\\src\\main.go");
  EXPECT_EQ(sub->DisplayPath, "ref/tok/src/main.go");
  EXPECT_TRUE(sub->External);
  // All three spellings normalise to the key "ref/tok" and so reach the folder itself.
  for (const char* same : {"ref/tok", "ref/tok/", "@ref/tok///"}) {
    auto self = r.Resolve(same);
    ASSERT_TRUE(self) << same;
    EXPECT_EQ(self->Path, "D:\\outside\\proj") << same;
    EXPECT_EQ(self->DisplayPath, "ref/tok") << same;
  }
  // Refused in turn for climbing out, for a colon, for a device name in a later element, for an
  // unknown token and for being empty.
  for (const char* bad : {"ref/tok/../secret", "ref/tok/C:x", "ref/tok/sub/NUL", "other", ""}) {
    EXPECT_FALSE(r.Resolve(bad)) << bad;
  }
  // The declined reference becomes a workspace path, where ".." merely cancels "tok".
  const ResolvedPath viaWork = resolveReadablePath("C:\\w", "ref/tok/../secret", &r, w);
  EXPECT_FALSE(viaWork.External);
  EXPECT_EQ(viaWork.Path, "C:\\w\\ref\\secret");

  EXPECT_EQ(sub->DisplayFor("D:\\outside\\proj"), "ref/tok");
  // Windows rules ignore letter case when comparing with the root, but the part below it keeps its
  // own spelling.
  EXPECT_EQ(sub->DisplayFor("d:\\OUTSIDE\\proj\\a\\b.txt"), "ref/tok/a/b.txt");
  EXPECT_EQ(sub->DisplayFor("D:\\elsewhere\\x"), "D:\\elsewhere\\x");
  EXPECT_EQ(sub->ErrorText(Error::New("open D:\\outside\\proj\\x: denied")), "open ref/tok\\x: denied");

  r.RegisterReadRoot("zz/second", "E:\\z");
  // Tokens are found as plain substrings, hence the match inside "xref/tok/a".
  EXPECT_EQ(r.TokensIn("cat xref/tok/a && ls zz/second"), (std::vector<std::string>{"ref/tok", "zz/second"}));
  EXPECT_TRUE(r.TokensIn("").empty());
}

TEST(ResolveSessionTemp, Placeholders) {
  qm::testing::TempDir dir;
  auto made = std::make_shared<int>(0);
  auto temp = testing::dirTempManager(dir.Path(), made);
  const PathRules posix{path::PathStyle::Posix, false};
  const std::string folder = (dir.Path() / "session-tmp").string();
  EXPECT_EQ(resolveSessionTemp(temp, "$TMPDIR/a/b.txt", posix), folder + "/a/b.txt");
  EXPECT_EQ(*made, 1);  // made on first use
  EXPECT_EQ(resolveSessionTemp(temp, "${TMP}\\a\\b.txt", posix), folder + "/a/b.txt");
  EXPECT_EQ(resolveSessionTemp(temp, "%temp%/a/b.txt", posix), folder + "/a/b.txt");
  EXPECT_EQ(resolveSessionTemp(temp, "$TEMP", posix), folder);
  // Still one: the later expansions reused the folder.
  EXPECT_EQ(*made, 1);
  // Kept because of wrong case, a longer name, a placeholder that is not the first element, and no
  // placeholder at all.
  for (const char* kept : {"$tmpdir/x", "$TMPDIRX/y", "x/$TMPDIR", "plain.txt"}) {
    EXPECT_EQ(resolveSessionTemp(temp, kept, posix), kept);
  }
  EXPECT_EQ(resolveSessionTemp(sessiontemp::Manager(), "$TMPDIR/x", posix), "$TMPDIR/x");
}

}  // namespace
}  // namespace qm::tool::builtin
