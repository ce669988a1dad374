/*
 * Checks the git status and diff functions on two levels. The first tests feed fixed strings to
 * the porcelain parser, the JSON form and the path helpers; a PathStyle argument lets Posix and
 * Windows rules both be checked on one host. The tests on the GitStatus fixture build a real
 * repository in a temporary directory, change its files with git commands and direct writes, and
 * compare what Status and Diff report. They are skipped where git is not available.
 */
#include "gitstatus/gitstatus.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "gitcmd/gitcmd.h"
#include "testing/temp_dir.h"

namespace qm::gitstatus {
namespace {

namespace fs = std::filesystem;
using path::PathStyle;
using qm::testing::WriteFile;

TEST(Porcelain, RecordsRenamesAndShortRecords) {
  using namespace std::string_literals;
  // The s suffix keeps the NUL separators inside the string; as a plain char pointer it would end
  // at the first one. The record "ab" is too short to hold a status and a path.
  std::string out = " M a.txt\0R  new name.txt\0old name.txt\0?? dir/x\0ab\0C  c2\0c1\0 D gone\0"s;
  // The blank half of a two-letter status is dropped, so " M" becomes "M" and "R " becomes "R".
  // Records after "ab" are still read, which shows that a short record is skipped without ending
  // the parse. For R and C the following record is the old path.
  std::vector<Change> want = {{"a.txt", "", "M"},
                              {"new name.txt", "old name.txt", "R"},
                              {"dir/x", "", "??"},
                              {"c2", "c1", "C"},
                              {"gone", "", "D"}};
  EXPECT_EQ(ParsePorcelainZ(out), want);
  // A rename at the very end takes the next record whatever its length.
  EXPECT_EQ(ParsePorcelainZ("RM b\0a"s), (std::vector<Change>{{"b", "a", "RM"}}));
  EXPECT_TRUE(ParsePorcelainZ("").empty());

  // An untracked file counts as added, and so does one added to the index and then modified
  // ("AM"); a plain "M" does not.
  EXPECT_TRUE((Change{"x", "", "??"}.Added()));
  EXPECT_TRUE((Change{"x", "", "AM"}.Added()));
  EXPECT_FALSE((Change{"x", "", "M"}.Added()));
  EXPECT_TRUE((Change{"x", "", "D"}.Deleted()));
  EXPECT_EQ(ToJSON({"b", "a", "R"}).dump(), R"({"path":"b","oldPath":"a","status":"R"})");
  // Without an old path the key is left out of the JSON, not written as an empty string.
  EXPECT_EQ(ToJSON({"b", "", "M"}).dump(), R"({"path":"b","status":"M"})");
}

TEST(Paths, InsideTheFolder) {
  struct Case {
    PathStyle style;
    std::string dir, prefix, path, want;
  };
  // An empty want means the path is outside the folder or blank. The prefix is the folder's place
  // in the repository, so "app/x/y.txt" under "app/" becomes "x/y.txt". Windows rows mix both
  // separators in prefix and path, and results always use "/".
  const Case cases[] = {
      {PathStyle::Posix, "/r/app", "app/", "app/x/y.txt", "x/y.txt"},
      {PathStyle::Posix, "/r/app", "app/", "other/y.txt", ""},
      {PathStyle::Posix, "/r", "", "a/b", "a/b"},
      {PathStyle::Posix, "/r", "", "  a/./b  ", "a/b"},
      {PathStyle::Posix, "/r", "", "", ""},
      {PathStyle::Posix, "/r", "", "../x", ""},
      // A backslash is part of a Posix name.
      {PathStyle::Posix, "/r", "", "a\\b", "a\\b"},
      {PathStyle::Windows, "C:\\s\\app", "app/", "app\\x\\y.txt", "x/y.txt"},
      {PathStyle::Windows, "C:\\s\\app", "app\\", "app/x/y.txt", "x/y.txt"},
      {PathStyle::Windows, "C:\\s\\app", "app/", "web/y.txt", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(relFromPrefix(c.dir, c.prefix, c.path, c.style), c.want) << c.dir << " " << c.prefix << " " << c.path;
  }
  // The folder itself and a path outside it give the same empty result, so a caller cannot tell
  // the two apart from the return value.
  EXPECT_EQ(RelPath("/r", "/r/a/b", PathStyle::Posix), "a/b");
  EXPECT_EQ(RelPath("/r", "/r", PathStyle::Posix), "");
  EXPECT_EQ(RelPath("/r", "/elsewhere/x", PathStyle::Posix), "");
  EXPECT_EQ(RelPath("C:\\s", "C:\\s\\a\\b", PathStyle::Windows), "a/b");
  EXPECT_EQ(RelPath("C:\\s", "..\\x", PathStyle::Windows), "");
}

TEST(Paths, SafeDiffPaths) {
  struct Case {
    PathStyle style;
    std::string path, want;  // want empty: refused
  };
  // Paths are judged after normalising, not by the mere presence of "..": "a/../b.txt" stays
  // inside and is accepted, "a/../../b" ends above the root and is refused. A leading "-" is
  // refused too, as git could read it as an option, while "..x" is an ordinary name.
  const Case cases[] = {
      {PathStyle::Posix, "a/b.txt", "a/b.txt"},
      {PathStyle::Posix, "a/../b.txt", "b.txt"},
      {PathStyle::Posix, "../r/b.txt", "b.txt"},  // out and back in
      {PathStyle::Posix, "../x/b.txt", ""},
      {PathStyle::Posix, "a/../../b", ""},
      {PathStyle::Posix, "..", ""},
      {PathStyle::Posix, "/etc/passwd", ""},
      {PathStyle::Posix, "--output=x", ""},
      {PathStyle::Posix, "   ", ""},
      {PathStyle::Posix, ".", "."},
      {PathStyle::Posix, "..x", "..x"},
      {PathStyle::Windows, "a\\b.txt", "a/b.txt"},
      {PathStyle::Windows, "..\\x", ""},
      {PathStyle::Windows, "C:\\x", ""},
  };
  for (const auto& c : cases) {
    // The root's last part is "r", which is what lets "../r/b.txt" leave the root and return to it
    // as "b.txt".
    std::string root = c.style == PathStyle::Posix ? "/r" : "C:\\r";
    auto got = safeRel(root, c.path, c.style);
    if (c.want.empty()) {
      // ASSERT ends the test here on an unexpected success, so error() is not read from a result
      // that holds a value.
      ASSERT_FALSE(got) << c.path;
      EXPECT_TRUE(Is(got.error(), ErrOutsideTree)) << c.path;
    } else {
      ASSERT_TRUE(got) << c.path;
      EXPECT_EQ(*got, c.want);
    }
  }
}

// Gives each test its own repository below the temporary directory, with helpers to run git and to
// commit everything.
class GitStatus : public qm::testing::TempDirTest {
 protected:
  void SetUp() override {
    // A skip raised in SetUp also keeps the test body from running, so the bodies may assume that
    // git works.
    if (!gitcmd::Available()) GTEST_SKIP() << "git is not installed";
    repo = dir() / "repo";
    fs::create_directories(repo);
    git({"init", "-q"});
    // git refuses to commit without an identity; setting one in the repository keeps the tests
    // independent of the host's own settings.
    git({"config", "user.email", "t@example.com"});
    git({"config", "user.name", "t"});
  }
  // Runs git in the repository and prints its output on failure. The ASSERT leaves only this
  // helper: the calling test goes on with a failure recorded.
  void git(const std::vector<std::string>& args) {
    auto cmd = gitcmd::CommandWithConfig(Background(), repo.string(), {}, args);
    std::string out;
    cmd->CombinedOutput = true;
    cmd->Stdout = [&](std::string_view b) { out.append(b); };
    Error err = cmd->Run();
    ASSERT_TRUE(err.IsNil()) << out;
  }
  void commitAll() {
    git({"add", "-A"});
    git({"commit", "-q", "-m", "c"});
  }
  fs::path repo;
};

// Status on a sub-folder reports paths relative to that folder and hides changes outside it.
TEST_F(GitStatus, ASubFolderListsOnlyItsOwnChanges) {
  WriteFile(repo / "app" / "keep.txt", "1\n");
  WriteFile(repo / "app" / "old.txt", "moved content\nline two\nline three\n");
  WriteFile(repo / "top.txt", "t\n");
  // The two files to be moved differ in content, so git can pair each new name with its own old
  // one.
  WriteFile(repo / "lib" / "far.txt", "far content\nline two\nline three\n");
  commitAll();
  WriteFile(repo / "app" / "keep.txt", "2\n");
  WriteFile(repo / "top.txt", "changed\n");
  // git mv also stages the move, so both renames show in the status without a further add.
  git({"mv", "app/old.txt", "app/new.txt"});
  git({"mv", "lib/far.txt", "app/near.txt"});
  WriteFile(repo / "app" / "fresh" / "deep" / "a.txt", "a\n");
  WriteFile(repo / "app" / "fresh" / "b.txt", "b\n");

  auto st = Status(Background(), (repo / "app").string());
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(st->Repo);
  std::map<std::string, Change> by;
  for (const auto& c : st->Changes) by[c.Path] = c;
  // The count is checked before the lookups below because operator[] inserts an empty Change for a
  // missing path.
  EXPECT_EQ(by.size(), 5u);
  EXPECT_EQ(by["keep.txt"].Status, "M");
  EXPECT_EQ(by["new.txt"].Status, "R");
  EXPECT_EQ(by["new.txt"].OldPath, "old.txt");
  // Renamed in from outside the folder: no former path.
  EXPECT_TRUE(by["near.txt"].Added()) << by["near.txt"].Status;
  EXPECT_EQ(by["near.txt"].OldPath, "");
  // An untracked folder comes file by file.
  EXPECT_EQ(by["fresh/deep/a.txt"].Status, "??");
  EXPECT_EQ(by["fresh/b.txt"].Status, "??");
  EXPECT_FALSE(by.contains("top.txt"));

  auto whole = Status(Background(), repo.string());
  ASSERT_TRUE(whole);
  // The whole repository adds top.txt to the five changes in app; the move from lib to app is one
  // change, not two.
  EXPECT_EQ(whole->Changes.size(), 6u);
}

// A folder without a repository, or a blank path, is a successful answer with Repo false and not
// an error.
TEST_F(GitStatus, NoRepository) {
  fs::path plain = dir() / "plain";
  fs::create_directories(plain);
  auto st = Status(Background(), plain.string());
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->Repo);
  EXPECT_TRUE(st->Changes.empty());
  auto blank = Status(Background(), "  ");
  ASSERT_TRUE(blank);
  EXPECT_FALSE(blank->Repo);
}

TEST_F(GitStatus, DiffsOfTrackedAndNewFiles) {
  // Before the first commit a tracked file diffs against the index.
  WriteFile(repo / "a.txt", "one\n");
  // The index holds "one" while the file has "one" and "two", so "+two" can only come from
  // comparing with the index: no commit exists yet.
  git({"add", "a.txt"});
  WriteFile(repo / "a.txt", "one\ntwo\n");
  auto early = Diff(Background(), repo.string(), "a.txt");
  ASSERT_TRUE(early) << early.error().Message();
  EXPECT_NE(early->Text.find("+two"), std::string::npos);

  commitAll();
  // commitAll stored "one, two", so writing "one, three" must show as "-two" and "+three". The
  // folder "sub" does not exist, so the ".." has to be resolved on the text of the path.
  WriteFile(repo / "a.txt", "one\nthree\n");
  auto tracked = Diff(Background(), repo.string(), "sub/../a.txt");
  ASSERT_TRUE(tracked) << tracked.error().Message();
  EXPECT_NE(tracked->Text.find("-two"), std::string::npos);
  EXPECT_NE(tracked->Text.find("+three"), std::string::npos);

  WriteFile(repo / "new.txt", "brand\nnew\n");
  auto fresh = Diff(Background(), repo.string(), "new.txt");
  ASSERT_TRUE(fresh);
  // An untracked file has nothing to be compared with, so its whole content appears as added
  // lines.
  EXPECT_NE(fresh->Text.find("+brand\n+new\n"), std::string::npos);
  EXPECT_FALSE(fresh->Truncated);

  auto back = Diff(Background(), repo.string(), "../repo/a.txt");
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->Text, tracked->Text);
  // The absolute path is refused even though it names a file inside the repository; "-p" is
  // refused because it looks like an option.
  for (std::string bad : {std::string("../elsewhere/a.txt"), (repo / "a.txt").string(), std::string("-p")}) {
    auto refused = Diff(Background(), repo.string(), bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_TRUE(Is(refused.error(), ErrOutsideTree)) << bad;
  }
}

TEST_F(GitStatus, DiffsAreCutAtTheLimit) {
  // A new file of one line: the diff is a fixed header plus the line.
  auto diffOf = [&](size_t n) {
    WriteFile(repo / "big.txt", std::string(n, 'x') + "\n");
    auto d = Diff(Background(), repo.string(), "big.txt");
    EXPECT_TRUE(d);
    return d ? *d : DiffResult{};
  };
  // What remains after taking off the ten "x" is the header, the "+" and the newline. A diff for n
  // is thus overhead + n bytes, and n = kMaxDiffBytes - overhead lands exactly on the limit.
  size_t overhead = diffOf(10).Text.size() - 10;
  auto exact = diffOf(kMaxDiffBytes - overhead);
  EXPECT_EQ(exact.Text.size(), kMaxDiffBytes);
  EXPECT_FALSE(exact.Truncated);
  // One byte more must set Truncated while the text stays at the limit. The byte lost is the final
  // newline, so the text now ends in "x".
  auto over = diffOf(kMaxDiffBytes - overhead + 1);
  EXPECT_EQ(over.Text.size(), kMaxDiffBytes);
  EXPECT_TRUE(over.Truncated);
  EXPECT_EQ(over.Text.back(), 'x') << "cut inside the line";
}

}  // namespace
}  // namespace qm::gitstatus
