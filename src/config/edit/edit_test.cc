#include <gtest/gtest.h>

#include <filesystem>

#include "config/edit/edit.h"
#include "config/edit/edit_plugins.h"
#include "config/edit/edit_skills.h"
#include "config/test_env.h"
#include "testing/temp_dir.h"

namespace qm::config {
namespace {

namespace fs = std::filesystem;
using testenv::ConfigEnvTest;

TEST(ValidatePlugin, Messages) {
  struct Case {
    std::function<void(PluginEntry&)> edit;
    std::string err;
  };
  const std::vector<Case> cases = {
      {[](PluginEntry&) {}, ""},
      {[](PluginEntry& p) { p.Name = " "; }, "plugin: name is required"},
      {[](PluginEntry& p) { p.StartupTimeoutSeconds = -1; }, "plugin \"fs\": startup_timeout_seconds must be >= 0"},
      {[](PluginEntry& p) { p.CallTimeoutSeconds = -1; }, "plugin \"fs\": call_timeout_seconds must be >= 0"},
      {[](PluginEntry& p) {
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
      EXPECT_TRUE(r) << i << ": " << r.error().Message();
    } else {
      ASSERT_FALSE(r) << i;
      EXPECT_EQ(r.error().Message(), cases[i].err) << i;
    }
  }
}

class SkillPathTest : public ConfigEnvTest {};

TEST_F(SkillPathTest, CanonicalKey) {
  fs::create_directories(dir() / "real" / "skills");
  fs::create_directory_symlink(dir() / "real", dir() / "link");
  const std::string real = fs::canonical(dir() / "real" / "skills").string();
  env().Set("QM_S_BASE", (dir() / "link").string()).Unset("QM_S_UNSET");
  EXPECT_EQ(CanonicalSkillPath("  ${QM_S_BASE}/skills/ "), real);
  EXPECT_EQ(CanonicalSkillPath((dir() / "link" / "skills" / "..").string() + "/skills"), real);
  EXPECT_EQ(CanonicalSkillPath("~/s"), home().string() + "/s");
  EXPECT_EQ(CanonicalSkillPath("${QM_S_UNSET:-/opt}/x"), "/opt/x");
  // Two spellings that differ in case are two folders here.
  EXPECT_NE(CanonicalSkillPath("/opt/Skills"), CanonicalSkillPath("/opt/skills"));
}


class LockedEditTest : public ConfigEnvTest {
 protected:
  LockedEditTest() : file_(dir() / "ws" / "quillmot.toml") { fs::create_directories(dir() / "ws"); }
  fs::path file_;
};

TEST_F(LockedEditTest, WritePermissionsAllow) {
  // A missing file gets exactly the table.
  ASSERT_TRUE(WritePermissionsAllow(file_.string(), {"read", "bash(git status)"}));
  EXPECT_EQ(testing::ReadFile(file_), "[permissions]\nallow = [\"read\", \"bash(git status)\"]\n");
  EXPECT_EQ(testing::FileMode(file_), 0644u);

  // A multi-line list is replaced by its comments and one line; the rest stays.
  testing::WriteFile(file_, "# mine\n[permissions]\nallow = [\n  \"a\", # kept note\n]\nmode = \"ask\"\n[team]\nx = 1\n");
  ASSERT_TRUE(WritePermissionsAllow(file_.string(), {"a", "b"}));
  EXPECT_EQ(testing::ReadFile(file_),
            "# mine\n[permissions]\n  # kept note\nallow = [\"a\", \"b\"]\nmode = \"ask\"\n[team]\nx = 1\n");

  struct Refusal {
    std::string text;
    std::string prefix;
  };
  for (const Refusal& r : std::vector<Refusal>{
           {"permissions = { allow = [] }\n", "write permissions: validate updated config: "},
           {"permissions.allow = [\"z\"]\n[permissions]\nmode = \"ask\"\n", "write permissions: validate updated"},
       }) {
    testing::WriteFile(file_, r.text);
    auto w = WritePermissionsAllow(file_.string(), {"a"});
    ASSERT_FALSE(w) << r.text;
    EXPECT_TRUE(w.error().Message().starts_with(r.prefix)) << w.error().Message();
    EXPECT_EQ(testing::ReadFile(file_), r.text);
  }
  EXPECT_EQ(WritePermissionsAllow(" ", {}).error().Message(), "write permissions: empty config path");
}

TEST_F(LockedEditTest, EditConfigFile) {
  EXPECT_EQ(editConfigFile(file_.string(), false, nullptr).error().Message(), "edit config: nil callback");
  testing::WriteFile(file_, "# keep\n[ui]\ntheme = \"dark\"\n");
  ASSERT_TRUE(editConfigFile(file_.string(), false, [](Config& c) -> Result<> {
    c.UI.Theme = "light";
    return Ok();
  }));
  EXPECT_EQ(testing::ReadFile(file_), "# keep\n[ui]\ntheme = \"light\"\n");
  // A change that fails, or a file that does not parse, writes nothing.
  auto failed = editConfigFile(file_.string(), false, [](Config& c) -> Result<> {
    c.UI.Theme = "dark";
    return Failf("no");
  });
  EXPECT_EQ(failed.error().Message(), "no");
  testing::WriteFile(file_, "[ui\n");
  bool called = false;
  auto broken = editConfigFile(file_.string(), false, [&](Config&) -> Result<> {
    called = true;
    return Ok();
  });
  ASSERT_FALSE(broken);
  EXPECT_FALSE(called);
  EXPECT_EQ(testing::ReadFile(file_), "[ui\n");
}

}  // namespace
}  // namespace qm::config
