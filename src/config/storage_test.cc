/*
 * Pins down where each storage root resolves under the variables, the user file's [storage] table
 * and the built-in defaults, and how Config stores a chosen folder. The tests with the fixture set
 * variables through env() and write config.toml below the test's own folders. Lookups go through a
 * cached table, so the order of writing, reading and invalidating matters in the tests that change
 * the file.
 */
#include <gtest/gtest.h>

#include "config/layout.h"
#include "config/storage.h"
#include "config/test_env.h"
#include "testing/temp_dir.h"

namespace qm::config {
namespace {

using qm::testing::WriteFile;
using testenv::ConfigEnvTest;

class StorageTest : public ConfigEnvTest {};

// With no variable and no table, state shares the home folder, and cache and locks share the
// system cache folder. The expected paths use the non-Windows layout.
TEST_F(StorageTest, DefaultsOnThisSystem) {
  const std::string h = home().string();
  EXPECT_EQ(storageRootDir("home"), h + "/.quillmot");
  EXPECT_EQ(storageRootDir("state"), h + "/.quillmot");
  EXPECT_EQ(storageRootDir("cache"), h + "/.cache/quillmot");
  EXPECT_EQ(storageRootDir("locks"), h + "/.cache/quillmot");
  EXPECT_EQ(storageRootDir("worktrees"), h + "/.quillmot/worktrees");
  // Root names are matched with case, and an unknown one gives "" rather than an error.
  EXPECT_EQ(storageRootDir("Home"), "");
  EXPECT_EQ(RootIDs(), (std::vector<RootID>{"home", "state", "cache", "worktrees", "locks"}));
  EXPECT_EQ(RootOwns("locks"), (std::vector<std::string>{"workspace-leases", "repair-mutation-locks"}));
  EXPECT_TRUE(RootOwns("nope").empty());
  EXPECT_EQ(RootPinnedBy("nope"), "");
}

TEST_F(StorageTest, WindowsLayout) {
  // Together with the folder queries below, this lets the Windows rules be tested on another
  // system.
  ScopedLayout windows("windows");
  platform::UserDirQueries q;
  q.home = []() -> Result<std::string> { return std::string("C:\\Users\\a"); };
  q.config = []() -> Result<std::string> { return std::string("C:\\Users\\a\\AppData\\Roaming"); };
  q.cache = []() -> Result<std::string> { return std::string("C:\\Users\\a\\AppData\\Local"); };
  platform::ScopedUserDirs dirs(q);
  EXPECT_EQ(storageRootDir("home"), "C:\\Users\\a\\AppData\\Roaming\\quillmot");
  EXPECT_EQ(storageRootDir("state"), "C:\\Users\\a\\AppData\\Roaming\\quillmot");
  EXPECT_EQ(storageRootDir("cache"), "C:\\Users\\a\\AppData\\Local\\quillmot");
  EXPECT_EQ(storageRootDir("locks"), "C:\\Users\\a\\AppData\\Local\\quillmot");
  // Worktrees sit under Local here, not under Roaming where state is.
  EXPECT_EQ(storageRootDir("worktrees"), "C:\\Users\\a\\AppData\\Local\\quillmot\\worktrees");

  // Without the folder queries the profile folder stands in.
  platform::UserDirQueries bare;
  // Just the profile folder is supplied, so the AppData parts must be added by the code, and the
  // results match those above.
  bare.home = q.home;
  platform::ScopedUserDirs only(bare);
  EXPECT_EQ(storageRootDir("home"), "C:\\Users\\a\\AppData\\Roaming\\quillmot");
  EXPECT_EQ(storageRootDir("cache"), "C:\\Users\\a\\AppData\\Local\\quillmot");
}

TEST_F(StorageTest, HomeVariableMovesEverythingButLocks) {
  const std::string d = (dir() / "qh").string();
  env().Set("QUILLMOT_HOME", d);
  EXPECT_EQ(storageRootDir("home"), d);
  EXPECT_EQ(storageRootDir("state"), d);
  EXPECT_EQ(storageRootDir("cache"), d + "/cache");
  EXPECT_EQ(storageRootDir("worktrees"), d + "/worktrees");
  // Locks ignore the home variable, so they stay under the system cache folder.
  EXPECT_EQ(storageRootDir("locks"), home().string() + "/.cache/quillmot");
  EXPECT_EQ(RootPinnedBy("home"), "QUILLMOT_HOME");
  const std::string cache = (dir() / "cache-here").string();
  // The cache's own variable beats the "cache" folder that the pinned home would give.
  env().Set("QUILLMOT_CACHE_HOME", cache);
  EXPECT_EQ(storageRootDir("cache"), cache);
  EXPECT_EQ(RootPinnedBy("cache"), "QUILLMOT_CACHE_HOME");
  const std::string state = (dir() / "state-here").string();
  env().Set("QUILLMOT_STATE_HOME", state);
  EXPECT_EQ(storageRootDir("state"), state);
  // Worktrees have no variable of their own; they follow the state variable ahead of the home
  // variable.
  EXPECT_EQ(storageRootDir("worktrees"), state + "/worktrees");
  EXPECT_EQ(storageRootDir("home"), d);
}

TEST_F(StorageTest, DirectoryValues) {
  env().Set("QUILLMOT_HOME", "~/qm");
  EXPECT_EQ(storageRootDir("home"), home().string() + "/qm");
  // A relative value is taken from the current directory.
  env().Set("QUILLMOT_HOME", "rel/dir");
  EXPECT_EQ(storageRootDir("home"), std::filesystem::current_path().string() + "/rel/dir");
  // Blank text counts as not set, so the default applies and nothing is reported as pinning the
  // root.
  env().Set("QUILLMOT_HOME", "   ");
  EXPECT_EQ(storageRootDir("home"), home().string() + "/.quillmot");
  EXPECT_EQ(RootPinnedBy("home"), "");
  // Expansion comes first, then cleaning removes "x/.." and the trailing slash.
  env().Set("QM_TEST_BASE", "/base").Set("QUILLMOT_HOME", "${QM_TEST_BASE}/x/../y/");
  EXPECT_EQ(storageRootDir("home"), "/base/y");
}

TEST_F(StorageTest, StorageTableOfTheUserFile) {
  const std::string cache = (dir() / "c").string();
  const std::string state = (dir() / "s").string();
  // Just cache and state should take effect. home and locks cannot move, "Cache" differs in case,
  // and the worktrees value expands to nothing because its variable is unset below.
  WriteFile(quillmotHome() / "config.toml",
            "[storage]\nhome = \"/nope\"\nlocks = \"/nope\"\nCache = \"/nope\"\ncache = \"" + cache +
                "\"\nworktrees = \"${QM_TEST_UNSET_VAR}\"\nstate = \"" + state + "\"\n");
  env().Unset("QM_TEST_UNSET_VAR");
  EXPECT_EQ(storageRootDir("cache"), cache);
  EXPECT_EQ(storageRootDir("state"), state);
  EXPECT_EQ(storageRootDir("home"), quillmotHome().string());
  EXPECT_EQ(storageRootDir("locks"), home().string() + "/.cache/quillmot");
  // The dropped worktrees entry leaves the default, which follows the state folder from the table.
  EXPECT_EQ(storageRootDir("worktrees"), state + "/worktrees");

  // The variable wins over the table and pins the root.
  const std::string pinned = (dir() / "pinned").string();
  env().Set("QUILLMOT_STATE_HOME", pinned);
  EXPECT_EQ(storageRootDir("state"), pinned);
  EXPECT_EQ(RootPinnedBy("state"), "QUILLMOT_STATE_HOME");
  env().Unset("QUILLMOT_STATE_HOME");

  // A changed file is seen only after the cache is dropped.
  WriteFile(quillmotHome() / "config.toml", "[storage]\n");
  // Still the old folder, because home has not changed and the cached table is therefore reused.
  EXPECT_EQ(storageRootDir("cache"), cache);
  InvalidateStorageDirs();
  EXPECT_EQ(storageRootDir("cache"), home().string() + "/.cache/quillmot");
}

TEST_F(StorageTest, BrokenTableIsNoTable) {
  // A number where text is expected fails the decoding, so the whole table is ignored and the
  // default stands.
  WriteFile(quillmotHome() / "config.toml", "[storage]\ncache = 3\n");
  EXPECT_EQ(storageRootDir("cache"), home().string() + "/.cache/quillmot");
  EXPECT_FALSE(readStorageDirs((dir() / "missing.toml").string()));
}

TEST_F(StorageTest, SetStorageDir) {
  Config c = Default();
  auto unknown = c.SetStorageDir("nope", "/x");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "set storage: no root named \"nope\"");
  EXPECT_EQ(c.SetStorageDir("home", "/x").error().Message(), "set storage: home cannot be moved");
  env().Set("QUILLMOT_CACHE_HOME", (dir() / "cc").string());
  // The refusal names the variable, so the user knows what to unset.
  EXPECT_EQ(c.SetStorageDir("cache", "/x").error().Message(),
            "set storage: cache is held by QUILLMOT_CACHE_HOME; unset it to choose a location here");
  env().Unset("QUILLMOT_CACHE_HOME");
  ASSERT_TRUE(c.SetStorageDir("cache", "~/caches"));
  // The tilde is expanded when the value is set, not when it is read back.
  EXPECT_EQ(c.StorageDir("cache"), home().string() + "/caches");
  ASSERT_TRUE(c.SetStorageDir("state", "/s"));
  // Blank and empty values both erase their entry, leaving no empty strings in the table.
  ASSERT_TRUE(c.SetStorageDir("cache", "  "));
  ASSERT_TRUE(c.SetStorageDir("state", ""));
  EXPECT_TRUE(c.Storage.empty());
  EXPECT_TRUE(c.Storage.empty());
}

TEST(SamePath, ComparesCleanedAbsolutePaths) {
  EXPECT_TRUE(samePath("/a/b/../c", "/a/c/"));
  EXPECT_FALSE(samePath("/a/C", "/a/c"));
  // Two empty paths are not the same, since "" stands for a root that is not available.
  EXPECT_FALSE(samePath("", ""));
  // Relative paths are made absolute before comparing.
  EXPECT_TRUE(samePath("x", std::filesystem::current_path().string() + "/x"));
}

}  // namespace
}  // namespace qm::config
