/*
 * Checks the change builder against exact diff texts, counts and JSON, and the two functions
 * beneath it directly. The builder tests cover new, equal, binary, edited and very large files,
 * including both sides of the window limit. Random texts then test LineEdits by applying its edits
 * and comparing their size with an independently computed longest common subsequence. The last
 * test gives ToUnified edits that it must refuse, then an empty and a valid list.
 */
#include "diff/diff.h"

#include <gtest/gtest.h>

#include <random>

#include "diff/unified.h"

namespace qm::diff {
namespace {

std::string NumberedLines(int from, int to, std::string_view tag = "line") {
  std::string s;
  for (int i = from; i < to; ++i) s += fmt::format("{} {}\n", tag, i);
  return s;
}

TEST(BuildTest, CreatingAFile) {
  Change c = Build("f.txt", "", "one\ntwo\n", kKindCreate);
  EXPECT_EQ(c.Added, 2);
  EXPECT_EQ(c.Removed, 0);
  EXPECT_EQ(c.Hunks, 1);
  // The empty old side is written as start 0 with length 0.
  EXPECT_EQ(c.Diff, "--- a/f.txt\n+++ b/f.txt\n@@ -0,0 +1,2 @@\n+one\n+two\n");
  EXPECT_EQ(c.Kind, "create");
  EXPECT_FALSE(c.Binary);
}

TEST(BuildTest, EqualTextsAndBinary) {
  Change same = Build("f", "a\nb\n", "a\nb\n", kKindModify);
  EXPECT_EQ(same.Diff, "");
  EXPECT_EQ(same.Added + same.Removed + same.Hunks, 0);
  EXPECT_EQ(
      ToJSON(same),
      R"({"path":"f","kind":"modify","old_text":"a\nb\n","new_text":"a\nb\n","added":0,"removed":0,"diff":"","binary":false})");

  // The explicit lengths keep the NUL inside the strings, since construction from a plain literal
  // would stop at it. The pairs put the NUL once in the old text and once in the new.
  for (auto [o, n] :
       {std::pair<std::string, std::string>{std::string("a\0b", 3), "ab"}, {"ab", std::string("a\0", 2)}}) {
    Change bin = Build("f.bin", o, n, kKindModify);
    EXPECT_TRUE(bin.Binary);
    EXPECT_EQ(bin.Diff, "");
    EXPECT_EQ(bin.Added + bin.Removed + bin.Hunks, 0);
  }
}

TEST(BuildTest, ModifyWithContextAndMissingFinalNewline) {
  Change c = Build("x.go", "a\nb\nc\nd\ne\nf\ng\nh\n", "a\nb\nc\nd\nE\nf\ng\nh\n", kKindModify);
  EXPECT_EQ(c.Diff, "--- a/x.go\n+++ b/x.go\n@@ -2,7 +2,7 @@\n b\n c\n d\n-e\n+E\n f\n g\n h\n");
  EXPECT_EQ(c.Added, 1);
  EXPECT_EQ(c.Removed, 1);

  // Gaining only a final newline still counts as one line removed and one added.
  Change nl = Build("n", "a", "a\n", kKindModify);
  EXPECT_EQ(nl.Diff, "--- a/n\n+++ b/n\n@@ -1 +1 @@\n-a\n\\ No newline at end of file\n+a\n");
  EXPECT_EQ(nl.Added, 1);
  EXPECT_EQ(nl.Removed, 1);
}

TEST(BuildTest, OptionsAndHunks) {
  BuildOptions opts;
  opts.Context = 0;
  opts.Mode = "preview";
  Change c = BuildWithOptions("p", "1\n2\n3\n4\n5\n6\n", "1\nX\n3\n4\n5\n6\nY\n", kKindModify, opts);
  EXPECT_EQ(c.Diff, "--- before/p\n+++ after/p\n@@ -2 +2 @@\n-2\n+X\n@@ -6,0 +7 @@\n+Y\n");
  EXPECT_EQ(c.Hunks, 2);
  EXPECT_EQ(c.Mode, "preview");
  EXPECT_NE(ToJSON(c).find(R"("mode":"preview","hunks":2})"), std::string::npos);

  BuildOptions named;
  named.FromHeader = "old";
  named.ToHeader = "new";
  named.Mode = "patch";
  Change d = BuildWithOptions("p", "a\n", "b\n", kKindModify, named);
  // Each header line is 8 characters with its newline, so 16 cover both.
  EXPECT_EQ(d.Diff.substr(0, 16), "--- old\n+++ new\n");
  EXPECT_EQ(d.Mode, "");

  // Nearby changes share a hunk when the gap is within twice the context.
  auto two_changes = [](int gap) {
    std::string s = NumberedLines(0, 3) + "X\n" + NumberedLines(0, gap) + "Y\n" + NumberedLines(0, 3);
    return s;
  };
  auto edited_changes = [](int gap) {
    std::string s = NumberedLines(0, 3) + "x\n" + NumberedLines(0, gap) + "y\n" + NumberedLines(0, 3);
    return s;
  };
  // With the default context of 3, a gap of 6 lines is just filled by 3 after the first change and
  // 3 before the second; a gap of 7 leaves one line over and splits the hunk.
  EXPECT_EQ(Build("j", two_changes(6), edited_changes(6), kKindModify).Hunks, 1);
  EXPECT_EQ(Build("j", two_changes(7), edited_changes(7), kKindModify).Hunks, 2);
}

TEST(BuildTest, LargeFilesAndTheWindow) {
  std::string big = NumberedLines(0, 1500) + "middle\n" + NumberedLines(1500, 3000);
  std::string edited = NumberedLines(0, 1500) + "MIDDLE\n" + NumberedLines(1500, 3000);
  // The files have 3001 lines each, but all except one match at the start or end, so the window is
  // 1 + 1 = 2. The changed line is number 1501, and three lines of context make the hunk start at
  // 1498.
  Change small_window = Build("big", big, edited, kKindModify);
  EXPECT_EQ(small_window.Added, 1);
  EXPECT_EQ(small_window.Removed, 1);
  EXPECT_EQ(small_window.Hunks, 1);
  EXPECT_NE(small_window.Diff.find("@@ -1498,7 +1498,7 @@\n"), std::string::npos);

  // No line is shared, so the window is 1500 + 1500 = 3000 and exceeds the limit.
  Change rewrite = Build("r", NumberedLines(0, 1500, "old"), NumberedLines(0, 1500, "new"), kKindModify);
  EXPECT_EQ(rewrite.Diff, "(diff omitted: change too large to render \u2014 +1500 / -1500 lines)");
  EXPECT_EQ(rewrite.Added, 1500);
  EXPECT_EQ(rewrite.Removed, 1500);
  EXPECT_EQ(rewrite.Hunks, 0);

  // A moved line in a file too large to diff tallies nothing.
  std::string lines = NumberedLines(0, 3000);
  std::string moved = NumberedLines(1, 3000) + "line 0\n";
  // The shift leaves no equal line at the start or end, so the window is 6000, while the tally
  // ignores position and matches every line.
  Change move = Build("m", lines, moved, kKindModify);
  EXPECT_EQ(move.Diff, "(diff omitted: change too large to render \u2014 +0 / -0 lines)");
  EXPECT_EQ(move.Added + move.Removed, 0);

  // Exactly 2000 window lines still diff; 2001 do not.
  Change at_limit = Build("l", NumberedLines(0, 1000, "a"), NumberedLines(0, 1000, "b"), kKindModify);
  EXPECT_EQ(at_limit.Hunks, 1);
  EXPECT_EQ(at_limit.Added, 1000);
  Change over = Build("l", NumberedLines(0, 1000, "a"), NumberedLines(0, 1001, "b"), kKindModify);
  EXPECT_EQ(over.Hunks, 0);
  EXPECT_EQ(over.Diff, "(diff omitted: change too large to render \u2014 +1001 / -1000 lines)");
}

// Applies edits to text.
std::string Apply(std::string_view text, const std::vector<Edit>& edits) {
  std::string out;
  size_t pos = 0;
  // Edits must be sorted and must not overlap, because pos only moves forward through the old
  // text.
  for (const Edit& e : edits) {
    out += text.substr(pos, e.Start - pos);
    out += e.New;
    pos = e.End;
  }
  out += text.substr(pos);
  return out;
}

size_t LCS(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // Cell t[i][j] holds the longest common length of the tails starting at i and j. The extra row
  // and column stay zero for empty tails, and filling runs backwards because each cell reads its
  // neighbours at i + 1 and j + 1.
  std::vector<std::vector<size_t>> t(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = a.size(); i-- > 0;) {
    for (size_t j = b.size(); j-- > 0;)
      t[i][j] = a[i] == b[j] ? t[i + 1][j + 1] + 1 : std::max(t[i + 1][j], t[i][j + 1]);
  }
  return t[0][0];
}

TEST(LineEditsTest, RandomTextsGetShortestCorrectScripts) {
  // The fixed seed makes a failing round repeatable.
  std::mt19937 rng(7);
  for (int round = 0; round < 400; ++round) {
    auto make = [&](std::vector<std::string>& lines) {
      std::string s;
      int n = static_cast<int>(rng() % 30);
      for (int i = 0; i < n; ++i) {
        // With just four letters, lines repeat often, which gives the edit search many possible
        // matches to choose from.
        lines.push_back(std::string(1, static_cast<char>('a' + rng() % 4)) + "\n");
        s += lines.back();
      }
      // About a quarter of the non-empty texts lose their final newline. The line list is cut as
      // well, so that "a" and "a\n" count as different lines in LCS.
      if (!s.empty() && rng() % 4 == 0) {
        s.pop_back();
        lines.back().pop_back();
      }
      return s;
    };
    std::vector<std::string> la, lb;
    std::string a = make(la), b = make(lb);
    std::vector<Edit> edits = LineEdits(a, b);
    ASSERT_EQ(Apply(a, edits), b) << a << "|" << b;
    // Count lines (the last one may lack "\n") of deleted and inserted text.
    size_t del = 0, ins = 0;
    for (const Edit& e : edits) {
      auto count = [](std::string_view s) {
        // An unfinished last line adds one to the newline count: "a\nb" gives 1 + 1 = 2.
        return s.empty() ? 0 : std::count(s.begin(), s.end(), '\n') + (s.back() != '\n');
      };
      del += count(std::string_view(a).substr(e.Start, e.End - e.Start));
      ins += count(e.New);
    }
    // A shortest script keeps exactly the common lines, deleting and inserting the rest. With 3
    // old lines, 2 new ones and 1 in common, that is 3 + 2 - 2 = 3.
    ASSERT_EQ(del + ins, la.size() + lb.size() - 2 * LCS(la, lb)) << a << "|" << b;
    ASSERT_TRUE(ToUnified("a", "b", a, edits, 3).has_value());
  }
}

TEST(ToUnifiedTest, RejectsBadEdits) {
  // The lines start at offsets 0, 2 and 4, and the text ends at 6.
  std::string text = "a\nb\nc\n";
  EXPECT_FALSE(ToUnified("a", "b", text, {Edit{1, 2, ""}}, 3).has_value());                  // not on a line start
  EXPECT_FALSE(ToUnified("a", "b", text, {Edit{4, 2, ""}}, 3).has_value());                  // reversed
  EXPECT_FALSE(ToUnified("a", "b", text, {Edit{0, 99, ""}}, 3).has_value());                 // past the end
  EXPECT_FALSE(ToUnified("a", "b", text, {Edit{2, 4, ""}, Edit{0, 2, ""}}, 3).has_value());  // out of order
  EXPECT_EQ(ToUnified("a", "b", text, {}, 3).value(), "");
  EXPECT_EQ(ToUnified("a", "b", text, {Edit{6, 6, "d\n"}}, 1).value(), "--- a\n+++ b\n@@ -3 +3,2 @@\n c\n+d\n");
}

}  // namespace
}  // namespace qm::diff
