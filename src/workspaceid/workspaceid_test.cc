#include "workspaceid/workspaceid.h"

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace qm::workspaceid {
namespace {

namespace fs = std::filesystem;

void Git(const fs::path& dir, const std::string& args) {
  const std::string cmd = "git -C '" + dir.string() +
                          "' -c user.name=t -c user.email=t@example.com -c init.defaultBranch=main " + args +
                          " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

bool IsHex16(std::string_view s) {
  if (s.size() != 16) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

class WorkspaceIDTest : public qm::testing::TempDirTest {
 protected:
  // Whether the temp folder itself lies inside some repository, which would
  // make every folder below it a repository folder.
  bool InsideRepository() {
    for (fs::path p = Root();; p = p.parent_path()) {
      if (fs::exists(p / ".git")) return true;
      if (p == p.parent_path()) return false;
    }
  }
  // The temp folder with its links resolved, as Describe reports folders.
  fs::path Root() { return fs::canonical(dir()); }
};

TEST_F(WorkspaceIDTest, WorktreesShareTheRepositoryKey) {
  const fs::path main = Root() / "main";
  fs::create_directories(main / "pkg" / "deep");
  Git(main, "init -q");
  Git(main, "commit -q --allow-empty -m init");
  Git(main, "worktree add -q -b feature '" + (Root() / "linked").string() + "'");

  const Identity m = Describe(main.string());
  const Identity l = Describe((Root() / "linked").string());
  EXPECT_TRUE(m.Key.starts_with("repo:")) << m.Key;
  EXPECT_TRUE(IsHex16(m.Key.substr(5))) << m.Key;
  EXPECT_EQ(m.Key, l.Key);
  EXPECT_EQ(m.CommonDir, (main / ".git").string());
  EXPECT_EQ(m.GitDir, m.CommonDir);
  EXPECT_EQ(l.CommonDir, m.CommonDir);
  EXPECT_EQ(l.GitDir, (main / ".git" / "worktrees" / "linked").string());
  EXPECT_EQ(m.Branch, "main");
  EXPECT_EQ(l.Branch, "feature");
  EXPECT_EQ(m.Trees, 2);
  EXPECT_EQ(l.Trees, 2);

  // A sub-folder belongs to the repository too.
  EXPECT_EQ(Key((main / "pkg" / "deep").string()), m.Key);

  // A detached HEAD (a bare commit hash) has no branch.
  Git(main, "checkout -q --detach");
  EXPECT_EQ(Describe(main.string()).Branch, "");
}

TEST_F(WorkspaceIDTest, PlainFolderKeyedByPathAlsoThroughALink) {
  if (InsideRepository()) GTEST_SKIP() << "the temporary folder is inside a repository";
  const fs::path plain = Root() / "plain";
  fs::create_directories(plain);
  fs::create_directory_symlink(plain, Root() / "alias");
  const Identity id = Describe(plain.string());
  EXPECT_TRUE(id.Key.starts_with("path:")) << id.Key;
  EXPECT_TRUE(IsHex16(id.Key.substr(5)));
  EXPECT_EQ(id.CommonDir, "");
  EXPECT_EQ(id.GitDir, "");
  EXPECT_EQ(id.Branch, "");
  EXPECT_EQ(id.Trees, 1);
  EXPECT_EQ(Key((Root() / "alias").string()), id.Key);
  EXPECT_EQ(Key("  " + (Root() / "alias").string() + "/  "), id.Key);
  EXPECT_NE(Key((Root() / "PLAIN").string()), id.Key);  // letter case is not folded
}

TEST_F(WorkspaceIDTest, GitFileWithRelativeGitdir) {
  // A hand-made linked worktree whose .git file points back relatively.
  const fs::path common = Root() / "repo" / ".git";
  fs::create_directories(common / "worktrees" / "wt");
  qm::testing::WriteFile(common / "worktrees" / "wt" / "HEAD", "ref: refs/heads/topic\n");
  qm::testing::WriteFile(common / "HEAD", "ref: refs/remotes/origin/x\n");
  const fs::path wt = Root() / "wt";
  fs::create_directories(wt);
  qm::testing::WriteFile(wt / ".git", "junk line\n  gitdir:  ../repo/.git/worktrees/wt  \n");

  const Identity id = Describe(wt.string());
  EXPECT_EQ(id.GitDir, (common / "worktrees" / "wt").string());
  EXPECT_EQ(id.CommonDir, common.string());
  EXPECT_EQ(id.Branch, "topic");
  EXPECT_EQ(id.Trees, 2);
  EXPECT_EQ(id.Key, Key((Root() / "repo").string()));
  EXPECT_EQ(Describe((Root() / "repo").string()).Branch, "refs/remotes/origin/x");  // a ref elsewhere stays whole

  // A .git file without a usable gitdir line is no repository.
  qm::testing::WriteFile(wt / ".git", "gitdir:   \n");
  if (!InsideRepository()) {
    EXPECT_TRUE(Key(wt.string()).starts_with("path:"));
  }
}

TEST(WorkspaceID, BlankPath) {
  for (std::string p : {"", "  ", "\t\n"}) {
    const Identity id = Describe(p);
    EXPECT_EQ(id.Key, "");
    EXPECT_EQ(id.Trees, 1);
  }
}

}  // namespace
}  // namespace qm::workspaceid
