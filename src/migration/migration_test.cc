/*
 * Checks the copy helpers and the quiet memory import against real files in temporary folders. The
 * first test covers what a tree copy takes, keeps and leaves behind. The second points the home
 * and storage variables into a temporary folder, then runs the import three times: with data to
 * bring, with nothing left to bring, and with a pinned state root.
 */
#include "migration/migration.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "config/storage.h"
#include "event/recording_sink_test.h"
#include "platform/env.h"
#include "testing/temp_dir.h"

namespace qm::migration {
namespace {

namespace fs = std::filesystem;
using qm::testing::WriteFile;

std::string read(const fs::path& p) {
  std::stringstream s;
  s << std::ifstream(p).rdbuf();
  return s.str();
}

TEST(CopyMissingTest, NothingThatExistsIsOverwritten) {
  qm::testing::TempDir d;
  WriteFile(d.Path() / "src" / "a.md", "new a");
  // The restrictive mode is set so that the copy can be checked for keeping it.
  WriteFile(d.Path() / "src" / "sub" / "b.md", "new b", 0600);
  // A link inside the source tree, which the copy must leave behind.
  fs::create_symlink("a.md", d.Path() / "src" / "link.md");
  WriteFile(d.Path() / "dst" / "a.md", "kept a");
  auto r = copyMissingTree((d.Path() / "src").string(), (d.Path() / "dst").string());
  ASSERT_FALSE(r.err) << r.err.Message();
  // Of the three entries with content, a.md is already at the destination and link.md is a link,
  // which leaves sub/b.md.
  EXPECT_EQ(r.count, 1);
  EXPECT_EQ(read(d.Path() / "dst" / "a.md"), "kept a");
  EXPECT_EQ(read(d.Path() / "dst" / "sub" / "b.md"), "new b");
  EXPECT_EQ(fs::status(d.Path() / "dst" / "sub" / "b.md").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // symlink_status is used so that a copied link would be noticed even if its target were missing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(d.Path() / "dst" / "link.md")));
  // A missing source is no error and copies nothing.
  auto none = copyMissingTree((d.Path() / "nope").string(), (d.Path() / "dst").string());
  EXPECT_FALSE(none.err);
  EXPECT_EQ(none.count, 0);
}

TEST(LegacyImportTest, MemoryOfTheLegacyFolderComesAcrossOnce) {
  qm::testing::TempDir d;
  // The two pinning variables are unset, since either one would make the import return at once.
  platform::ScopedEnv env({{"HOME", d.Path().string()},
                           {"QUILLMOT_HOME", std::nullopt},
                           {"QUILLMOT_STATE_HOME", std::nullopt},
                           {"XDG_STATE_HOME", (d.Path() / "xdg-state").string()},
                           {"XDG_CONFIG_HOME", (d.Path() / "xdg-config").string()}});
  // The state root moved away from the home root, as [storage] allows.
  WriteFile(d.Path() / ".quillmot" / "config.toml", "[storage]\nstate = \"" + (d.Path() / "state").string() + "\"\n");
  // Comes after the variables and config.toml are in place and before the state root is asked for.
  config::InvalidateStorageDirs();
  const std::string state = config::storageRootDir("state");
  ASSERT_FALSE(state.empty());
  const fs::path legacy = d.Path() / ".quillmot";
  if (fs::path(state) == legacy) GTEST_SKIP() << "the state root is the legacy folder here";
  WriteFile(legacy / "AGENTS.md", "legacy agents");
  WriteFile(legacy / "memory" / "note.md", "remember me");
  WriteFile(legacy / "projects" / "p1" / "memory" / "p.md", "project memory");
  // Clashes with the legacy AGENTS.md on purpose; the existing text must survive.
  WriteFile(fs::path(state) / "AGENTS.md", "current agents");

  auto sink = std::make_shared<event::RecordingSink>();
  auto first = MigrateLegacyMemorySources(sink);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].Source, "~/.quillmot");
  // note.md and p.md are counted; AGENTS.md is not, as the state root already has one.
  EXPECT_EQ(first[0].Count, 2);
  EXPECT_EQ(read(fs::path(state) / "AGENTS.md"), "current agents");
  EXPECT_EQ(read(fs::path(state) / "memory" / "note.md"), "remember me");
  EXPECT_EQ(read(fs::path(state) / "projects" / "p1" / "memory" / "p.md"), "project memory");
  ASSERT_EQ(sink->Events().size(), 1u);
  EXPECT_EQ(sink->Events()[0].Text, "imported 2 memory file(s) from ~/.quillmot");

  // The second run finds each file in place, so it reports no import and sends no further notice.
  EXPECT_TRUE(MigrateLegacyMemorySources(sink).empty());
  EXPECT_EQ(sink->Events().size(), 1u);

  // A pinned state root leaves everything where it is.
  WriteFile(legacy / "memory" / "later.md", "later");
  // later.md is new, so an unpinned run would have something to copy; the empty result therefore
  // comes from the pin.
  platform::ScopedEnv pinned({{"QUILLMOT_STATE_HOME", (d.Path() / "pinned").string()}});
  EXPECT_TRUE(MigrateLegacyMemorySources(sink).empty());
  EXPECT_FALSE(fs::exists(d.Path() / "pinned" / "memory" / "later.md"));
  config::InvalidateStorageDirs();
}

}  // namespace
}  // namespace qm::migration
