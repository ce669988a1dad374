/*
 * Tests the removal of retired keys at three levels: one strip function on plain text, the line
 * scanner helpers, and the merge that cleans a file on disk before loading it. The file cases run
 * in the fixture's own folder and check both the loaded Config and the bytes left on disk. The
 * last case swaps the log output to catch the migration's message.
 */
#include <gtest/gtest.h>

#include "config/edit_migrate.h"
#include "config/test_env.h"
#include "log/log.h"
#include "testing/temp_dir.h"

namespace qm::config {
namespace {

using qm::testing::ReadFile;
using qm::testing::WriteFile;
using testenv::ConfigEnvTest;

TEST(StripTOML, TierLinesOfPluginsOnly) {
  // Three lines should go: the commented one, the quoted key with a CRLF ending, and the one
  // without spaces. The rest are look-alikes that must stay: a root key, a dotted key, text inside
  // a multi-line string, and a key of a sub-table.
  const std::string text =
      "tier = \"top\"\n"
      "[[plugins]]\n"
      "name = \"fs\"\n"
      "tier = \"eager\"   # old\n"
      "  'tier' = \"x\"\r\n"
      "tier.sub = 1\n"
      "note = \"\"\"\n"
      "tier = \"inside a string\"\n"
      "\"\"\"\n"
      "[plugins.extra]\n"
      "tier = \"kept\"\n"
      "[[plugins]] # second\n"
      "tier=\"lazy\"\n";
  const StripResult r = stripLegacyMCPTierLines(text);
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(r.text,
            "tier = \"top\"\n"
            "[[plugins]]\n"
            "name = \"fs\"\n"
            "tier.sub = 1\n"
            "note = \"\"\"\n"
            "tier = \"inside a string\"\n"
            "\"\"\"\n"
            "[plugins.extra]\n"
            "tier = \"kept\"\n"
            "[[plugins]] # second\n");
  // The flag matters as much as the text, because the file migration writes only when a line was
  // removed.
  EXPECT_FALSE(stripLegacyMCPTierLines("[[plugins]]\nname = \"a\"\n").changed);
}

TEST(StripTOML, Scanner) {
  EXPECT_EQ(tomlSectionHeader("  [agent]  # c"), "agent");
  EXPECT_EQ(tomlSectionHeader("[agent.subagents]"), "agent.subagents");
  // An unclosed header answers "other"; the empty string is the answer for a line that is no
  // header at all.
  EXPECT_EQ(tomlSectionHeader("[broken"), "other");
  EXPECT_EQ(tomlSectionHeader("key = [1]"), "");
  EXPECT_EQ(advanceTOMLStringState(TOMLStringState::Outside, "a = '''x"), TOMLStringState::MultiLiteral);
  // The first # sits inside the string and the escaped quote does not end it. The ''' comes after
  // the real comment sign, so it opens nothing.
  EXPECT_EQ(advanceTOMLStringState(TOMLStringState::Outside, "a = \"# \\\"\" # '''"), TOMLStringState::Outside);
  // The backslash takes the first of the three quotes, and the two left cannot close the string.
  EXPECT_EQ(advanceTOMLStringState(TOMLStringState::MultiBasic, "\\\"\"\" tail"), TOMLStringState::MultiBasic);
  EXPECT_TRUE(isTOMLKeyAssignment(" \"tier\"= 1", "tier"));
  EXPECT_FALSE(isTOMLKeyAssignment("# tier = 1", "tier"));
  EXPECT_FALSE(isTOMLKeyAssignment("tiers = 1", "tier"));
}

class RuntimeMergeTest : public ConfigEnvTest {};

TEST_F(RuntimeMergeTest, RemovesTierLinesOnDiskKeepingTheMode) {
  const auto p = dir() / "quillmot.toml";
  WriteFile(p, "# mine\n[[plugins]]\nname = \"fs\"\ncommand = \"x\"\ntier = \"eager\"\n", 0640);
  Config c = Default();
  Metadata md;
  ASSERT_TRUE(mergeRuntimeTOMLFileSnapshot(c, p.string(), &md));
  EXPECT_EQ(ReadFile(p), "# mine\n[[plugins]]\nname = \"fs\"\ncommand = \"x\"\n");
  EXPECT_EQ(qm::testing::FileMode(p), 0640u);
  ASSERT_EQ(c.Plugins.size(), 1u);
  EXPECT_EQ(c.Plugins[0].Tier, "");
  EXPECT_TRUE(md.IsDefined({"plugins"}));
  // Nothing to strip: the file is not rewritten.
  EXPECT_FALSE(*migrateRetiredConfigKeysFile(p.string(), stripLegacyMCPTierLines));
  EXPECT_FALSE(*migrateRetiredConfigKeysFile((dir() / "missing.toml").string(), stripLegacyMCPTierLines));
}

TEST_F(RuntimeMergeTest, FailedMigrationIsLoggedAndTheMergeGoesOn) {
  const auto ws = dir() / "ws";
  WriteFile(dir() / "outside.toml", "[[plugins]]\nname = \"fs\"\ntier = \"eager\"\n");
  std::filesystem::create_directories(ws);
  std::filesystem::create_symlink(dir() / "outside.toml", ws / "quillmot.toml");
  std::string logged;
  auto prev = log::SetOutput([&](std::string_view line) { logged += line; });
  Config c = Default();
  auto r = mergeRuntimeTOMLFileSnapshot(c, (ws / "quillmot.toml").string(), nullptr);
  // The callback holds a reference to a local string, so the previous output goes back before the
  // test returns.
  log::SetOutput(prev);
  EXPECT_FALSE(r);  // the merge itself refuses a project file that leaves its folder
  EXPECT_NE(logged.find("config: legacy mcp tier migration failed"), std::string::npos);
  // The link's target keeps its tier line, so the failed migration wrote nothing through the link.
  EXPECT_NE(ReadFile(dir() / "outside.toml").find("tier"), std::string::npos);
}

}  // namespace
}  // namespace qm::config
