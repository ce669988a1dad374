/*
 * Checks the removal of retired keys at two levels: strip functions on text in memory, and whole
 * migrations on a quillmot.toml in a temporary workspace. The text cases fix which lines belong to
 * a retired key. The disk cases check what reaches the file, including its mode, its encoding and
 * the error that leaves it untouched.
 */
#include "config/migrate/migrate_retired.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "config/edit_migrate.h"
#include "config/test_env.h"
#include "testing/temp_dir.h"

namespace qm::config {
namespace {

namespace fs = std::filesystem;
using testenv::ConfigEnvTest;

TEST(RetiredKeyStrip, WhatGoesAndWhatStays) {
  struct Case {
    std::string text;
    std::string want;  // "" : nothing removed
  };
  // The triple-quoted case shows that lines inside a string are not keys or headers: its max_steps
  // stays, and its [bot] does not end [agent], so the planner_max_steps after the string still
  // goes.
  const std::vector<Case> cases = {
      {"[agent]\nmax_steps = 40\n# note\nmodel = \"x\"\n", "[agent]\n# note\nmodel = \"x\"\n"},
      {"max_steps = 1\n[bot]\nmax_steps = 2\n", ""},
      {"[agent.subagents]\nmax_steps = 2\n", ""},
      {"[ agent ]\nmax_steps = 2\n", "[ agent ]\n"},
      {"[agent] # note\nmax_steps = 2\nx = 1", "[agent] # note\nx = 1"},
      {"[agent]\n# max_steps = 3\n", ""},
      {"[agent]\np = \"\"\"\nmax_steps = 3\n[bot]\n\"\"\"\nplanner_max_steps = 1\n", "[agent]\np = \"\"\"\nmax_steps = 3\n[bot]\n\"\"\"\n"},
      {"[agent]\n\"max_steps\" = 5\n", "[agent]\n"},
      {"agent.max_steps = 5\n", ""},
      // The value's continuation lines go too, a string's as an array's.
      {"[agent]\nmax_steps = [\n  1, # a ]\n  2,\n]\nkeep = 1\n", "[agent]\nkeep = 1\n"},
      {"[agent]\nmax_steps = '''\nx\n'''\nkeep = 1\n", "[agent]\nkeep = 1\n"},
  };
  for (const Case& c : cases) {
    StripResult r = stripLegacyAgentStepLimitLines(c.text);
    EXPECT_EQ(r.changed, !c.want.empty()) << c.text;
    // An unchanged result must hand back the whole input, so an empty want is replaced by the
    // source text.
    EXPECT_EQ(r.text, c.want.empty() ? c.text : c.want) << c.text;
  }
  // [plugins.extra] is a table of its own, so its tier stays while the tier of both [[plugins]]
  // items goes.
  StripResult tiers = stripLegacyMCPTierLines("[[plugins]]\ntier = 1\n[plugins.extra]\ntier = 2\n[[plugins]]\ntier = 3\n");
  EXPECT_EQ(tiers.text, "[[plugins]]\n[plugins.extra]\ntier = 2\n[[plugins]]\n");
}

class RetiredMigrationTest : public ConfigEnvTest {
 protected:
  RetiredMigrationTest() : ws_(dir() / "ws"), file_(ws_ / "quillmot.toml") { fs::create_directories(ws_); }
  // Declared before file_, which is built from it: members are initialised in declaration order.
  fs::path ws_;
  fs::path file_;
};

TEST_F(RetiredMigrationTest, FilesOnDisk) {
  // Only the key's three lines go, every other byte stays.
  const std::string text =
      "# team file\n[team]\nowner = \"ops\"\n\n[agent]\ncontext_editing = [\n  \"a\",\n]\ncompact_ratio = 0.9 # mine\n";
  testing::WriteFile(file_, text, 0640);
  auto r = MigrateLegacyMultiThresholdCompactionForRoot(ws_.string());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(*r);
  EXPECT_EQ(testing::ReadFile(file_), "# team file\n[team]\nowner = \"ops\"\n\n[agent]\ncompact_ratio = 0.9 # mine\n");
  // The rewritten file must keep its permissions, not take the defaults of a new one.
  EXPECT_EQ(testing::FileMode(file_), 0640u);

  // Nothing retired: not written, modification time kept.
  const auto mtime = fs::last_write_time(file_);
  // The pause makes a rewrite show up as a later modification time.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  r = MigrateLegacyMultiThresholdCompactionForRoot(ws_.string());
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(fs::last_write_time(file_), mtime);

  // UTF-16 in, UTF-8 out.
  const std::string plain = "[secrets]\nredact_tool_output = true\nfilter_subprocess_env = true\n";
  // A little-endian byte order mark, then each ASCII character as its own byte followed by a zero
  // byte: "r" becomes 72 00.
  std::string utf16 = "\xFF\xFE";
  for (char ch : plain) {
    utf16 += ch;
    utf16 += '\0';
  }
  testing::WriteFile(file_, utf16);
  r = MigrateLegacyRedactToolOutputForRoot(ws_.string());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(*r);
  EXPECT_EQ(testing::ReadFile(file_), "[secrets]\nfilter_subprocess_env = true\n");
}

TEST_F(RetiredMigrationTest, StripThatWouldBreakTheFileLeavesIt) {
  // An unclosed array: only its first line would go, and what is left would
  // not parse.
  const std::string text = "[agent]\nmax_steps = [\n  1,\n[bot]\nx = 1\n";
  testing::WriteFile(file_, text);
  auto r = MigrateLegacyAgentStepLimitsForRoot(ws_.string());
  ASSERT_FALSE(r);
  const std::string msg = r.error().Message();
  EXPECT_TRUE(msg.starts_with("migrate deprecated agent step limits in " + file_.string() + ": ")) << msg;
  EXPECT_NE(msg.find("would not parse"), std::string::npos) << msg;
  // The refusal comes before any write, so the file still holds its original bytes.
  EXPECT_EQ(testing::ReadFile(file_), text);
}

}  // namespace
}  // namespace qm::config
