/*
 * Tests the validation of server entries through a table of small edits, and the comparison key of
 * skill folders through real folders and links. The path cases use the fixture's environment and
 * home folder, so the variables and "~" have known values.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "config/edit_plugins.h"
#include "config/edit_skills.h"
#include "config/test_env.h"

namespace qm::config {
namespace {

namespace fs = std::filesystem;
using testenv::ConfigEnvTest;

TEST(ValidatePlugin, Messages) {
  struct Case {
    // Applied to a fresh valid entry, so that each case shows the effect of its own edit.
    std::function<void(PluginEntry&)> edit;
    // The exact message expected; empty means that the entry must pass.
    std::string err;
  };
  const std::vector<Case> cases = {
      {[](PluginEntry&) {}, ""},
      {[](PluginEntry& p) { p.Name = " "; }, "plugin: name is required"},
      {[](PluginEntry& p) { p.StartupTimeoutSeconds = -1; }, "plugin \"fs\": startup_timeout_seconds must be >= 0"},
      {[](PluginEntry& p) { p.CallTimeoutSeconds = -1; }, "plugin \"fs\": call_timeout_seconds must be >= 0"},
      {[](PluginEntry& p) {
         // The 3 seconds are valid, so only the blank tool name can be at fault.
         p.ToolTimeoutSeconds = {{" ", 3}};
       },
       "plugin \"fs\": tool_timeout_seconds contains an empty tool name"},
      {[](PluginEntry& p) {
         p.ToolTimeoutSeconds = {{"read", -2}};
       },
       "plugin \"fs\": tool_timeout_seconds[\"read\"] must be >= 0"},
      {[](PluginEntry& p) { p.Command = " "; }, "plugin \"fs\": command is required for a stdio server"},
      {[](PluginEntry& p) { p.Type = " STDIO "; }, ""},
      {[](PluginEntry& p) { p.Type = "Streamable-HTTP"; },
       "plugin \"fs\": url is required for a Streamable-HTTP server"},
      {[](PluginEntry& p) {
         p.Type = "sse";
         // The command from the base entry is still set here; a remote type is checked for its URL
         // instead.
         p.URL = "https://x";
       },
       ""},
      {[](PluginEntry& p) { p.Type = "ws"; }, "plugin \"fs\": unknown type \"ws\" (want stdio|http|sse)"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    PluginEntry p;
    p.Name = "fs";
    p.Command = "mcp-fs";
    cases[i].edit(p);
    auto r = validatePlugin(p);
    if (cases[i].err.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not read
      // from a successful result.
      EXPECT_TRUE(r) << i << ": " << r.error().Message();
    } else {
      // ASSERT leaves the test here, before the next line would read an error that does not exist.
      ASSERT_FALSE(r) << i;
      EXPECT_EQ(r.error().Message(), cases[i].err) << i;
    }
  }
}

class SkillPathTest : public ConfigEnvTest {};

TEST_F(SkillPathTest, CanonicalKey) {
  fs::create_directories(dir() / "real" / "skills");
  fs::create_directory_symlink(dir() / "real", dir() / "link");
  // The temporary folder may itself lie behind a link, so the expected path is resolved as well.
  const std::string real = fs::canonical(dir() / "real" / "skills").string();
  env().Set("QM_S_BASE", (dir() / "link").string()).Unset("QM_S_UNSET");
  EXPECT_EQ(CanonicalSkillPath("  ${QM_S_BASE}/skills/ "), real);
  // The ".." goes up from skills and the suffix comes down again, so the detour must give the same
  // key.
  EXPECT_EQ(CanonicalSkillPath((dir() / "link" / "skills" / "..").string() + "/skills"), real);
  EXPECT_EQ(CanonicalSkillPath("~/s"), home().string() + "/s");
  EXPECT_EQ(CanonicalSkillPath("${QM_S_UNSET:-/opt}/x"), "/opt/x");
  // Two spellings that differ in case are two folders here.
  EXPECT_NE(CanonicalSkillPath("/opt/Skills"), CanonicalSkillPath("/opt/skills"));
}

}  // namespace
}  // namespace qm::config
