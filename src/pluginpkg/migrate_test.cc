// Old native manifests migrate to version 2 without losing a byte of the
// user's data: the old file is kept, a kill leaves the old or the new
// manifest whole, and only the installer's own copies migrate by themselves.
#include <filesystem>
#include <random>

#include <gtest/gtest.h>

#include "fileutil/atomic.h"
#include "platform/env.h"
#include "pluginpkg/installed.h"
#include "pluginpkg/migrate.h"
#include "pluginpkg/state.h"
#include "testing/child_process.h"
#include "testing/crash_harness.h"
#include "testing/temp_dir.h"

namespace qm::pluginpkg {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::WriteFile;

// Packs several cases into one old manifest: spaces around the name, a skills path with a trailing
// slash, an empty args list, angle brackets, an unknown "note" key and a lone 0xE9 byte, which is
// not valid UTF-8. The backup checks compare against these exact bytes, and the expected document
// in the first test is derived from them, so a change here must be carried there too.
const std::string kOld =
    "{\"name\":\" old \",\"skills\":\"skills/\",\"hooks\":{\"Stop\":[{\"command\":\"bin/x <y>\",\"args\":[]}]},"
    "\"note\":\"caf\xe9\"}";

class MigrateTest : public testing::TempDirTest {
 protected:
  std::string home() const { return dir().string(); }
  fs::path pkg(const std::string& name) const { return dir() / "plugins" / name; }
  // Root is stored as given: a relative "plugins/old" for a copy under the home, an absolute path
  // for a linked folder. A failing ASSERT returns only from this helper, and the calling test goes
  // on.
  void install(const std::string& name, const std::string& root) {
    InstalledPlugin row;
    row.Name = name;
    row.Root = root;
    row.Enabled = true;
    ASSERT_TRUE(Upsert(home(), row));
  }
};

TEST_F(MigrateTest, OldManifestIsRewrittenExplicitly) {
  WriteFile(pkg("old") / "quillmot-plugin.json", kOld);
  WriteFile(pkg("old") / "CLAUDE.md", "context");
  // B is written before A on purpose: the migrated document must list the environment in key
  // order.
  WriteFile(pkg("old") / ".mcp.json", R"({"mcpServers":{"docs":{"command":"d","env":{"B":"2","A":"1"}}}})");
  auto parsed = ParseNativeForMigrate(pkg("old").string());
  ASSERT_TRUE(parsed) << parsed.error().Message();
  auto doc = MigrateManifestToV2(parsed->package);
  ASSERT_TRUE(doc);
  // The whole text is compared, so key order, indentation and escaping are all fixed here.
  // CLAUDE.md has become a SessionStart hook and .mcp.json a server entry, " old " is trimmed,
  // "skills/" has lost its slash and "note" is gone. The empty args list must survive, because its
  // mere presence makes the hook exec-form. The version "1.0.0" is filled in, as the old manifest
  // has none.
  EXPECT_EQ(*doc,
            "{\n"
            "  \"apiVersion\": \"quillmot.dev/plugin/v2\",\n"
            "  \"contributes\": {\n"
            "    \"hooks\": {\n"
            "      \"SessionStart\": [\n"
            "        {\n"
            "          \"contextFile\": \"CLAUDE.md\",\n"
            "          \"description\": \"Plugin CLAUDE.md startup context from old\",\n"
            "          \"cwd\": \".\"\n"
            "        }\n"
            "      ],\n"
            "      \"Stop\": [\n"
            "        {\n"
            "          \"args\": [],\n"
            "          \"command\": \"bin/x \\u003cy\\u003e\"\n"
            "        }\n"
            "      ]\n"
            "    },\n"
            "    \"mcpServers\": {\n"
            "      \"docs\": {\n"
            "        \"type\": \"stdio\",\n"
            "        \"command\": \"d\",\n"
            "        \"env\": {\n"
            "          \"A\": \"1\",\n"
            "          \"B\": \"2\"\n"
            "        },\n"
            "        \"auto_start\": false,\n"
            "        \"display_name\": \"docs\",\n"
            "        \"imported\": true\n"
            "      }\n"
            "    },\n"
            "    \"skills\": [\n"
            "      \"skills\"\n"
            "    ]\n"
            "  },\n"
            "  \"name\": \"old\",\n"
            "  \"version\": \"1.0.0\"\n"
            "}\n");
  ASSERT_TRUE(WriteMigratedManifestV2(pkg("old").string(), *doc));
  EXPECT_EQ(ReadFile(pkg("old") / "quillmot-plugin.json.bak"), kOld);  // not UTF-8, kept as it was
  // Reads the result back through the strict parser, which refuses a missing apiVersion and
  // unknown keys, so the migration cannot write a document that the loader would reject.
  auto now = ParseDir(pkg("old").string());
  ASSERT_TRUE(now) << now.error().Message();
  // The map is keyed by event: Stop from the old manifest and SessionStart from CLAUDE.md.
  EXPECT_EQ(now->package.Manifest.Hooks.size(), 2u);
  // A second migration must be refused; otherwise it could replace the backup of the old bytes
  // with a version-2 document.
  auto again = ParseNativeForMigrate(pkg("old").string());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(),
            "quillmot-plugin.json: already uses quillmot.dev/plugin/v2; migration only supports pre-extension "
            "manifests without apiVersion");
  // A byte-order mark no longer hides the missing version.
  WriteFile(pkg("bom") / "quillmot-plugin.json", "\xEF\xBB\xBF{\"name\":\"bom\"}");
  EXPECT_TRUE(ParseNativeForMigrate(pkg("bom").string()));
}

// Four packages, each lacking apiVersion, separate the cases: "old" is a managed copy and
// migrates, "linked" lies outside the plugins folder, "shell" is managed but has a hook that fails
// validation, and "vialink" has a managed-looking root that is really a symlink to a folder
// elsewhere.
TEST_F(MigrateTest, LoadInstalledMigratesOnlyManagedCopies) {
  WriteFile(pkg("old") / "quillmot-plugin.json", kOld);
  WriteFile(dir() / "linked" / "quillmot-plugin.json", R"({"name":"linked"})");
  WriteFile(pkg("shell") / "quillmot-plugin.json", R"({"name":"shell","hooks":{"Stop":[{"command":"x","shell":"fish"}]}})");
  WriteFile(dir() / "real" / "quillmot-plugin.json", R"({"name":"vialink"})");
  fs::create_directory_symlink(dir() / "real", pkg("vialink"));
  install("old", "plugins/old");
  install("linked", (dir() / "linked").string());
  install("shell", "plugins/shell");
  install("vialink", "plugins/vialink");

  LoadedPackages got = LoadInstalled(home());
  ASSERT_EQ(got.packages.size(), 1u);
  EXPECT_EQ(got.packages[0].Installed.Name, "old");
  EXPECT_EQ(ReadFile(pkg("old") / "quillmot-plugin.json.bak"), kOld);
  ASSERT_EQ(got.warnings.size(), 4u);
  // Warnings come in name order (linked, old, shell, vialink), not in the order of installation,
  // which is why fixed indexes can be used here.
  EXPECT_TRUE(got.warnings[0].starts_with("linked: disabled_incompatible: quillmot-plugin.json: missing apiVersion"));
  EXPECT_TRUE(got.warnings[0].ends_with("; remediation: quillmot plugin migrate linked --to-v2"));
  EXPECT_EQ(got.warnings[1],
            "old: automatically migrated managed manifest to quillmot.dev/plugin/v2 (backup: quillmot-plugin.json.bak)");
  EXPECT_EQ(got.warnings[2],
            "shell: disabled_incompatible: automatic managed-plugin migration failed: hook shell \"fish\" is not "
            "supported (use auto, bash, powershell, pwsh, or cmd); remediation: repair or reinstall the plugin");
  EXPECT_TRUE(got.warnings[3].ends_with("; remediation: quillmot plugin migrate vialink --to-v2")) << got.warnings[3];
  // No backup may appear where the migration was refused or not attempted, so its absence shows
  // that these folders were not written to.
  EXPECT_FALSE(fs::exists(pkg("shell") / "quillmot-plugin.json.bak"));
  EXPECT_FALSE(fs::exists(dir() / "linked" / "quillmot-plugin.json.bak"));
  EXPECT_FALSE(fs::exists(dir() / "real" / "quillmot-plugin.json.bak"));

  // The next load loads the migrated copy; this process still says what it did.
  got = LoadInstalled(home());
  // The manifest of "old" is already version 2 by now, so its message can only come from what the
  // process remembers of the first load.
  EXPECT_EQ(got.warnings.size(), 4u);
  EXPECT_EQ(got.warnings[1],
            "old: automatically migrated managed manifest to quillmot.dev/plugin/v2 (backup: quillmot-plugin.json.bak)");
  EXPECT_EQ(got.packages.size(), 1u);

  // A backup that cannot be written leaves the manifest as it was.
  WriteFile(pkg("stuck") / "quillmot-plugin.json", R"({"name":"stuck"})");
  // A directory with a child stands where the backup file must go, so it can neither be
  // overwritten by a file nor removed as an empty directory.
  fs::create_directories(pkg("stuck") / "quillmot-plugin.json.bak" / "busy");
  install("stuck", "plugins/stuck");
  got = LoadInstalled(home());
  // Searches all warnings, because only the presence of this one matters here and not its position
  // among the others.
  const bool named = std::any_of(got.warnings.begin(), got.warnings.end(), [](const std::string& w) {
    return w.starts_with("stuck: disabled_incompatible: automatic managed-plugin migration failed: migrate: backup: ");
  });
  EXPECT_TRUE(named) << testing::ReadFile(dir() / "plugin-packages.json");
  EXPECT_EQ(ReadFile(pkg("stuck") / "quillmot-plugin.json"), R"({"name":"stuck"})");
}

// The state file is cut off in the middle of an object. Loading gives one warning and no packages,
// and each changing call must fail rather than save a fresh state over text the user may still be
// able to repair.
TEST_F(MigrateTest, BadStateIsLeftAsItIs) {
  const std::string broken = "{\"plugins\": [ {\"name\": \"x\",";
  WriteFile(dir() / "plugin-packages.json", broken);
  LoadedPackages got = LoadInstalled(home());
  EXPECT_TRUE(got.packages.empty());
  ASSERT_EQ(got.warnings.size(), 1u);
  InstalledPlugin row;
  row.Name = "y";
  EXPECT_FALSE(Upsert(home(), row));
  EXPECT_FALSE(SetEnabled(home(), "x", true));
  EXPECT_FALSE(Remove(home(), "x"));
  EXPECT_EQ(ReadFile(dir() / "plugin-packages.json"), broken);
}

// One automatic migration in a process of its own; each move is a step it may die at.
TEST(MigrateCrashChild, Migrator) {
  // In an ordinary test run this process has no child role, so the body is skipped; it does its
  // work only when the crash test below launches it.
  if (testing::ChildRole() != "plugin-migrator") GTEST_SKIP() << "runs only as a crash-test child";
  testing::KillAtStep at;
  // Counts a step on both sides of the real rename, so a death can fall just before a move, with
  // the old file still in place, or just after it, before the caller learns of the success.
  fileutil::ScopedMoveSeams seams([&](const fs::path& from, const fs::path& to) {
    at.Step();
    auto r = fileutil::SystemRename(from, to);
    at.Step();
    return r;
  });
  testing::ChildReport("start");
  LoadedPackages got = LoadInstalled(platform::Getenv("QM_MIGRATE_HOME"));
  testing::ChildReport(got.packages.size() == 1 ? "loaded" : "failed");
}

TEST_F(MigrateTest, KilledMigrationLosesNothing) {
  // Keeps a child process from starting crash rounds of its own.
  if (!testing::ChildRole().empty()) GTEST_SKIP();
  testing::MemoryTempDir mem;
  const fs::path folder = mem.Path() / "plugins" / "old";
  const fs::path manifest = folder / "quillmot-plugin.json", backup = folder / "quillmot-plugin.json.bak";
  std::mt19937 rng(testing::CrashSeed());
  int killed = 0;
  for (int round = 0; round < 16; ++round) {
    // Each round starts from nothing, so a backup left by an earlier round cannot satisfy the
    // checks of this one.
    fs::remove_all(mem.Path());
    WriteFile(manifest, kOld);
    InstalledPlugin row;
    row.Name = "old";
    row.Root = "plugins/old";
    row.Enabled = true;
    ASSERT_TRUE(Upsert(mem.Path().string(), row));
    // Rounds 0 to 7 ask for death at steps 1 to 8, and rounds 8 to 15 pass step 0. The random
    // delay, 0 to 3000 microseconds, is drawn in every round from a generator with a known seed.
    const int step = round < 8 ? round + 1 : 0;
    const auto delay = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(rng));
    testing::CrashOutcome out = testing::RunCrashRound("MigrateCrashChild.Migrator", "plugin-migrator",
                                                       {{"QM_MIGRATE_HOME", mem.Path().string()}}, step, delay);
    killed += out.killed ? 1 : 0;
    // Old or new, never torn; the backup, once there, is the old bytes.
    const std::string now = ReadFile(manifest);
    // A new manifest is recognised here by its opening lines only; the load further down parses it
    // in full.
    ASSERT_TRUE(now == kOld || now.starts_with("{\n  \"apiVersion\": \"quillmot.dev/plugin/v2\"")) << round << now;
    if (fs::exists(backup)) {
      ASSERT_EQ(ReadFile(backup), kOld) << round;
    }
    // Whatever the kill left, the next start ends with the package loaded and the old bytes kept.
    LoadedPackages got = LoadInstalled(mem.Path().string());
    ASSERT_EQ(got.packages.size(), 1u) << round;
    // Here the backup must exist, not merely be correct if present: a round killed before the
    // backup was made has to create it during this load.
    ASSERT_EQ(ReadFile(backup), kOld) << round;
    auto st = LoadState(mem.Path().string());
    ASSERT_TRUE(st);
    ASSERT_EQ(st->Plugins.size(), 1u);
    // An interrupted migration must not leave a status behind on the plugin's row.
    EXPECT_EQ(st->Plugins[0].Status, "");
  }
  // Guards the test itself: if fewer than four of the sixteen children were really killed, the
  // rounds above would have shown little.
  EXPECT_GT(killed, 3);
}

}  // namespace
}  // namespace qm::pluginpkg
