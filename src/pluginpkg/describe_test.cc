// The "/plugins" and "/plugins show" texts.
#include <filesystem>

#include <gtest/gtest.h>

#include "pluginpkg/describe.h"
#include "pluginpkg/state.h"
#include "testing/temp_dir.h"

namespace qm::pluginpkg {
namespace {

namespace fs = std::filesystem;
using testing::WriteFile;

// Uses the test's own temporary folder as the home folder.
class DescribeTest : public testing::TempDirTest {
 protected:
  std::string home() const { return dir().string(); }
  // Records a plugin in the state only and creates no package folder. A test that wants a readable
  // package has to write its files as well; "gone" relies on this to be installed but broken.
  void row(const std::string& name, bool enabled, const std::string& description = "",
           const std::string& version = "", const std::string& source = "") {
    InstalledPlugin r;
    r.Name = name;
    // Relative on purpose, so the texts under test have to resolve it against the home folder.
    r.Root = "plugins/" + name;
    r.Enabled = enabled;
    r.Description = description;
    r.Version = version;
    r.Source = source;
    r.ManifestKind = "quillmot";
    // A failed ASSERT leaves only this helper; the test body would go on.
    ASSERT_TRUE(Upsert(home(), r));
  }
};

// Runs the texts through one home folder that grows from no plugins to three: a full package, a
// disabled one without capabilities, and one whose folder is missing.
TEST_F(DescribeTest, ListAndShowTexts) {
  auto none = InstalledListText(home());
  ASSERT_TRUE(none);
  EXPECT_EQ(*none,
            "plugins: none installed\ninstall: ask the agent to install one from its source (a folder, a .zip or a git "
            "repository), or use Settings › Plugins in Quillmot's window");

  // Has at least one skill, hook, theme and MCP server and a runtime, but no commands or prompts,
  // so the expected texts also show that kinds without entries are left out of the list line and
  // the inventory.
  const fs::path deploy = dir() / "plugins" / "deploy";
  WriteFile(deploy / "quillmot-plugin.json", R"({"apiVersion":"quillmot.dev/plugin/v2","name":"deploy",
      "skills":"skills","contributes":{"hooks":{"SessionStart":[{"contextFile":"ctx.md"}]},
        "themes":["themes/*.json"],"mcpServers":{"api":{"url":"https://api","description":"x"}}},
      "runtime":{"command":"bin/rt","args":["--fast"],"intercepts":["tool.before","tool.after"],
        "capabilities":["ui"]}})");
  // The description runs over two lines and has to come out as "Ships it". The folder names a and
  // b differ from the declared names, which are the ones shown.
  WriteFile(deploy / "skills" / "a" / "SKILL.md", "---\nname: ship\ndescription: Ships\n  it\n---\n");
  // Without a description it must show the placeholder, and its agent key makes it a "[subagent]"
  // where the other skill is "[inline]".
  WriteFile(deploy / "skills" / "b" / "SKILL.md", "---\nname: roll\nagent: helper\n---\n");
  WriteFile(deploy / "themes" / "night.json", "{}");
  // The line break tests that the description is squeezed onto the plugin's own line.
  row("deploy", true, "Adds\n  deploy tools");
  row("empty", false, "", "2.0", "/src/empty");
  // A skills path that does not exist is a warning and not a parse failure, so the list says "no
  // exported capabilities" and not "invalid".
  WriteFile(dir() / "plugins" / "empty" / "quillmot-plugin.json",
            R"({"apiVersion":"quillmot.dev/plugin/v2","name":"empty","skills":"nowhere"})");
  row("gone", true);

  auto list = InstalledListText(home());
  ASSERT_TRUE(list);
  // The broken "gone" takes one line and leaves the other two untouched. Counts are not put into
  // the singular, hence "1 hooks".
  EXPECT_EQ(*list,
            "plugins (3):\n"
            "  deploy [enabled] - 2 skills / 1 hooks / 1 MCP / 1 themes / FULL TRUST runtime - Adds deploy tools\n"
            "  empty [disabled] - no exported capabilities\n"
            "  gone [enabled] - invalid: no quillmot-plugin.json, .codex-plugin/plugin.json, or "
            ".claude-plugin/plugin.json found\n"
            "show details: /plugins show <name>");

  auto show = InstalledShowText(home(), "deploy");
  ASSERT_TRUE(show) << show.error().Message();
  // The missing version shows as "-", while the empty source stays empty after its label. Skill
  // roll comes before ship although its folder comes later.
  EXPECT_EQ(*show, "plugin deploy [enabled]\n"
                   "version: -\n"
                   "kind: quillmot\n"
                   "root: " + deploy.string() + "\n"
                   "source: \n"
                   "capabilities: 2 skills, 0 commands, 0 prompts, 1 hooks, 1 MCP servers, 1 themes\n"
                   "runtime: FULL TRUST\n"
                   "  command: bin/rt --fast\n"
                   "  intercepts: tool.before, tool.after\n"
                   "  capabilities: ui\n"
                   "  risk: the runtime process runs inside Quillmot — it can read the full session and environment, "
                   "bypass permissions, and operate this machine directly.\n"
                   "usage: enabled plugins load into new sessions; use /skills, invoke /<plugin>:<skill> or "
                   "/<plugin>:<command>, or ask naturally.\n"
                   "skills:\n"
                   "  /deploy:roll [subagent] - (no description)\n"
                   "  /deploy:ship [inline] - Ships it\n"
                   "themes:\n"
                   "  night - " + (deploy / "themes" / "night.json").string() + "\n"
                   "hooks:\n"
                   "  SessionStart match=* - ctx.md\n"
                   "mcpServers:\n"
                   "  api [http] - https://api");

  auto empty = InstalledShowText(home(), "empty");
  ASSERT_TRUE(empty);
  // With no inventory the fallback line appears, followed by the warning, and the text ends
  // without a newline.
  EXPECT_EQ(*empty, "plugin empty [disabled]\nversion: 2.0\nkind: quillmot\nroot: " +
                        (dir() / "plugins" / "empty").string() +
                        "\nsource: /src/empty\n"
                        "capabilities: 0 skills, 0 commands, 0 prompts, 0 hooks, 0 MCP servers, 0 themes\n"
                        "usage: enable this plugin before its skills, commands, hooks, or MCP servers participate in "
                        "sessions.\n"
                        "capabilities: no detailed inventory available\n"
                        "warning: skills path \"nowhere\" does not exist");
  // The capital letter shows that names are matched with case, and that an unknown name gives a
  // text.
  EXPECT_EQ(*InstalledShowText(home(), "Deploy"), "plugin \"Deploy\" is not installed");
  // The same missing folder that the list tolerated is an error here.
  EXPECT_FALSE(InstalledShowText(home(), "gone"));
  EXPECT_EQ(*InstalledNames(home()), (std::vector<std::string>{"deploy", "empty", "gone"}));
  EXPECT_EQ(RuntimeTrustText(std::nullopt), "");
}

}  // namespace
}  // namespace qm::pluginpkg
