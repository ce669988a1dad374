/*
 * Runs the path functions on real folders, files and links in a temporary directory. The workspace
 * tests change the current folder of the whole process, so a scope guard puts it back. Expected
 * paths are canonical where the code resolves links and plain where it only cleans them.
 */
#include "boot/roots.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace qm::boot {
namespace {

namespace fs = std::filesystem;
using qm::testing::WriteFile;

class RootsTest : public qm::testing::TempDirTest {
 protected:
  // Leaves the process in its old working folder afterwards.
  struct Chdir {
    explicit Chdir(const fs::path& p) : old(fs::current_path()) { fs::current_path(p); }
    ~Chdir() { fs::current_path(old); }
    fs::path old;
  };
  // The temporary directory may itself lie behind a link, so expected values are resolved the same
  // way as the results.
  std::string real(const fs::path& p) const { return fs::canonical(p).string(); }
};

TEST_F(RootsTest, NoRequestedRootFindsTheWorkTreeTopEvenWhenGitIsAFile) {
  // The content is never read: a regular file named .git is a marker by its type alone, wherever
  // it points.
  WriteFile(dir() / "wt" / ".git", "gitdir: /elsewhere/.git/worktrees/wt\n");
  fs::create_directories(dir() / "wt" / "a" / "b" / "c");
  {
    // The guard ends with this block, so the later checks start from the old folder.
    Chdir in(dir() / "wt" / "a" / "b" / "c");
    EXPECT_EQ(resolveWorkspaceRoot(""), real(dir() / "wt"));
  }
  // A requested root is taken as given.
  EXPECT_EQ(resolveWorkspaceRoot(" rel "), " rel ");
  // Outside any repository the current folder is the root.
  fs::create_directories(dir() / "plain");
  Chdir in(dir() / "plain");
  auto [git, found] = nearestGitRoot(fs::current_path().string());
  // The temporary directory could lie inside a repository, in which case the walk finds that one
  // and this check does not apply.
  if (!found) {
    EXPECT_EQ(resolveWorkspaceRoot(""), real(dir() / "plain"));
  }
}

TEST_F(RootsTest, GitLinkIsNoMarker) {
  fs::create_directories(dir() / "target");
  fs::create_directories(dir() / "repo" / "sub");
  fs::create_symlink(dir() / "target", dir() / "repo" / "sub" / ".git");
  EXPECT_FALSE(isGitMarker((dir() / "repo" / "sub" / ".git").string()));
  fs::create_directories(dir() / "repo" / ".git");
  // The walk passes the link in sub and stops at the real .git folder of repo. Links in the path
  // are not resolved, hence the plain expected value.
  EXPECT_EQ(nearestGitRoot((dir() / "repo" / "sub").string()).first, (dir() / "repo").string());
}

TEST_F(RootsTest, AdditionalDirsAreResolvedOnceAndFailExactly) {
  fs::create_directories(dir() / "src");
  WriteFile(dir() / "f", "x");
  const std::string root = dir().string();

  // The blank entry is skipped and the other three name the same folder, so one path remains.
  auto dirs = normalizeAdditionalDirs(root, {"src", "./src", "  ", (dir() / "src").string()});
  ASSERT_TRUE(dirs) << dirs.error().Message();
  EXPECT_EQ(*dirs, std::vector<std::string>{real(dir() / "src")});

  auto missing = normalizeAdditionalDirs(root, {"src", "x"});
  ASSERT_FALSE(missing);
  // Only the start of the message is compared, because the rest is the wrapped error's own text.
  EXPECT_TRUE(missing.error().Message().starts_with("resolve additional directory \"x\": "))
      << missing.error().Message();

  auto file = normalizeAdditionalDirs(root, {"f"});
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().Message(), "additional path \"f\" is not a directory");

  EXPECT_TRUE(normalizeAdditionalDirs(root, {})->empty());
}

TEST_F(RootsTest, ComparisonKeysFoldCaseOnlyWhereTheVolumeIgnoresIt) {
  fs::create_directories(dir() / "src");
  const std::string a = (dir() / "src").string();
  const std::string upper = (dir() / "SRC").string();
  // With folding, both spellings share one key and the first is kept; without it, the upper-case
  // path counts as another folder.
  EXPECT_EQ(appendUniquePaths({a}, {upper}, path::PathStyle::Posix, true), std::vector<std::string>{a});
  EXPECT_EQ(appendUniquePaths({a}, {upper}, path::PathStyle::Posix, false), (std::vector<std::string>{a, upper}));
  // The base list keeps its repeats; further paths are cleaned.
  EXPECT_EQ(appendUniquePaths({a, a}, {a + "/./", dir().string() + "/x/../other"}),
            (std::vector<std::string>{a, a, dir().string() + "/other"}));
}

}  // namespace
}  // namespace qm::boot
