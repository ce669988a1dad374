/*
 * Checks how a config path given by a caller becomes the real file that may be opened. The cases
 * build real files, folders and symlinks under the fixture's directory and compare the outcome
 * with the canonical path. A project path has to stay inside its own folder once links are
 * followed, while a user path may lead elsewhere. The last case shows that holding the user edit
 * lock fixes what the user path resolves to until the release.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "config/config_paths.h"
#include "config/edit_lock.h"
#include "config/test_env.h"
#include "testing/temp_dir.h"

namespace qm::config {
namespace {

namespace fs = std::filesystem;
using qm::testing::WriteFile;
using testenv::ConfigEnvTest;

class PathAccessTest : public ConfigEnvTest {
 protected:
  // Expected paths go through the same canonical form, since the temporary directory may itself
  // sit behind a link; weakly_canonical also accepts a tail that does not exist.
  std::string Real(const fs::path& p) { return fs::weakly_canonical(p).string(); }
};

TEST_F(PathAccessTest, ProjectLinkOutsideTheFolderIsRefused) {
  const fs::path ws = dir() / "ws";
  WriteFile(dir() / "elsewhere" / "x.toml", "");
  fs::create_directories(ws);
  fs::create_symlink(dir() / "elsewhere" / "x.toml", ws / "quillmot.toml");
  auto r = resolveConfigAccessPath((ws / "quillmot.toml").string(), false);
  ASSERT_FALSE(r);
  // The message quotes the link as the caller gave it, but the root and the target in resolved
  // form.
  EXPECT_EQ(r.error().Message(), "project config path \"" + (ws / "quillmot.toml").string() +
                                     "\" resolves outside project root \"" + Real(ws) + "\": \"" +
                                     Real(dir() / "elsewhere" / "x.toml") + "\"");
  // The same link is fine for a user file.
  auto user = resolveConfigAccessPath((ws / "quillmot.toml").string(), true);
  ASSERT_TRUE(user);
  EXPECT_EQ(*user, Real(dir() / "elsewhere" / "x.toml"));
}

TEST_F(PathAccessTest, LinkInsideAndLinkedFolderAreAccepted) {
  const fs::path real = dir() / "real";
  WriteFile(real / "target.toml", "");
  fs::create_symlink(real / "target.toml", real / "quillmot.toml");
  EXPECT_EQ(*resolveConfigAccessPath((real / "quillmot.toml").string(), false), Real(real / "target.toml"));
  fs::create_directory_symlink(real, dir() / "alias");
  EXPECT_EQ(*resolveConfigAccessPath((dir() / "alias" / "quillmot.toml").string(), false), Real(real / "target.toml"));
}

TEST_F(PathAccessTest, MissingFilesResolveBehindLinks) {
  fs::create_directories(dir() / "real");
  fs::create_directory_symlink(dir() / "real", dir() / "link");
  auto r = resolveConfigAccessPath((dir() / "link" / "new" / "deeper" / "quillmot.toml").string(), false);
  ASSERT_TRUE(r);
  // Only the existing part, link, is resolved; the missing new/deeper/quillmot.toml is appended
  // unchanged.
  EXPECT_EQ(*r, Real(dir() / "real") + "/new/deeper/quillmot.toml");
  auto st = statConfigPath((dir() / "link" / "none.toml").string());
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->exists);
  EXPECT_EQ(st->path, Real(dir() / "real") + "/none.toml");
}

TEST_F(PathAccessTest, BlankAndTrimmed) {
  EXPECT_EQ(resolveConfigAccessPath("   ", true).error().Message(), "config path is empty");
  WriteFile(dir() / "a.toml", "");
  EXPECT_EQ(*resolveConfigAccessPath("  " + (dir() / "a.toml").string() + " ", false), Real(dir() / "a.toml"));
}

TEST(PathWithinRoot, Cases) {
  EXPECT_TRUE(pathWithinRoot("/a", "/a"));
  EXPECT_TRUE(pathWithinRoot("/a", "/a/b/c"));
  // "..b" is an ordinary name that merely starts with two dots, whereas "/ab" below shares
  // characters with "/a" but no path component.
  EXPECT_TRUE(pathWithinRoot("/a", "/a/..b"));
  EXPECT_FALSE(pathWithinRoot("/a", "/ab"));
  EXPECT_FALSE(pathWithinRoot("/a/b", "/a"));
}

TEST_F(PathAccessTest, PinnedPathWinsWhileAnEditRuns) {
  const fs::path user = quillmotHome() / "config.toml";
  WriteFile(dir() / "one.toml", "");
  WriteFile(dir() / "two.toml", "");
  fs::create_directories(quillmotHome());
  fs::create_symlink(dir() / "one.toml", user);
  EditRelease release = LockUserConfigEdits();
  EXPECT_FALSE(recordedUserConfigEditLockFailure());
  fs::remove(user);
  fs::create_symlink(dir() / "two.toml", user);
  // The link already points to two.toml, yet the lock taken earlier still yields one.toml.
  EXPECT_EQ(*resolveConfigReadPath(user.string()), Real(dir() / "one.toml"));
  release();
  // A second call must be harmless.
  release();
  EXPECT_EQ(*resolveConfigReadPath(user.string()), Real(dir() / "two.toml"));
}

}  // namespace
}  // namespace qm::config
