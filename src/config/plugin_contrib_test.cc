/*
 * Checks variable expansion with fixed Windows paths, then the whole merge against packages
 * written to a temporary home. The fixture writes the manifests and the installed-packages list to
 * disk, so the merge tests go through the real loader. They depend on the order of writing those
 * files first and merging after.
 */
#include "config/plugin_contrib.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "config/skill_path.h"
#include "config/test_env.h"
#include "config/well_known.h"
#include "testing/temp_dir.h"

namespace qm::config {
namespace {

namespace fs = std::filesystem;
using path::PathStyle;
using testing::WriteFile;

// The path style is passed in explicitly, so the Windows results hold on whatever host runs the
// test. The first table covers values, the second commands, where a relative result is also joined
// to the root.
TEST(PluginPathVarsTest, WindowsExpansions) {
  const std::pair<std::string, std::string> cases[] = {
      {"${CLAUDE_PLUGIN_ROOT}/bin/tool", "C:\\p\\bin\\tool"},
      {"${CLAUDE_PROJECT_DIR}/data", "D:\\ws\\data"},
      {"--root=$CLAUDE_PLUGIN_ROOT/x $HOME/y", "--root=C:\\p\\x $HOME/y"},
      {"${CLAUDE_PLUGIN_ROOT}/a:${CLAUDE_PLUGIN_ROOT}/b", "C:\\p\\a:C:\\p\\b"},
      {"plain/path", "plain/path"},
      {"$CLAUDE_PLUGIN_ROOTX/y", "C:\\pX\\y"},  // the unbraced spelling is plain text
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(pluginPackageWorkspaceValue("C:\\p", "D:\\ws", in, PathStyle::Windows), want) << in;
  }
  // Even a bare "node" becomes C:\p\node, while a command of blanks stays empty and an absolute
  // one is left alone.
  const std::pair<std::string, std::string> commands[] = {
      {"bin/server", "C:\\p\\bin\\server"},
      {"node", "C:\\p\\node"},
      {"C:\\tools\\x.exe", "C:\\tools\\x.exe"},
      {" ${CLAUDE_PLUGIN_ROOT}/run.cmd ", "C:\\p\\run.cmd"},
      {"  ", ""},
  };
  for (const auto& [in, want] : commands) {
    EXPECT_EQ(pluginPackageCommand("C:\\p", "D:\\ws", in, PathStyle::Windows), want) << in;
  }
}

class PluginContribTest : public testenv::ConfigEnvTest {
 protected:
  fs::path pkgRoot(const std::string& name) const { return quillmotHome() / "plugins" / name; }
  // Writes one package with its three folders and its manifest. The contributes argument is raw
  // JSON that lands under mcpServers, so it must be a complete object; version goes in as given
  // and may be empty.
  void package(const std::string& name, const std::string& version, const std::string& contributes) {
    fs::create_directories(pkgRoot(name) / "skills");
    fs::create_directories(pkgRoot(name) / "agents");
    fs::create_directories(pkgRoot(name) / "cmds");
    WriteFile(pkgRoot(name) / "quillmot-plugin.json",
              R"({"apiVersion":"quillmot.dev/plugin/v2","name":")" + name + R"(","version":")" + version +
                  R"(","skills":"skills","commands":"cmds","contributes":{"agents":"agents"},"mcpServers":)" +
                  contributes + "}");
  }
  // Replaces the whole installed list, so one call has to name all the packages a test wants.
  void installed(const std::string& rows) { WriteFile(quillmotHome() / "plugin-packages.json", rows); }
};

// Two packages compete for "shared", one also offers a name the user has configured, and a
// disabled row points at a real package folder, so anything it added would show up in the counts
// below.
TEST_F(PluginContribTest, PackagesAddServersAndFoldersWithoutOverridingConfiguredNames) {
  const std::string ws = (dir() / "ws").string();
  package("b-pkg", "", R"({"shared":{"command":"b-bin"},"b-only":{"type":"sse","url":"${CLAUDE_PLUGIN_ROOT}/u",
      "headers":{"X":"${CLAUDE_PROJECT_DIR}/h"},"auto_start":false}})");
  package("a-pkg", "1.0", R"({"shared":{"command":"bin/a","args":["${CLAUDE_PROJECT_DIR}/data"],
      "env":{"QUILLMOT_PLUGIN_ROOT":"fake","K":"${CLAUDE_PLUGIN_ROOT}/k"}},"configured":{"command":"x"}})");
  // The rows list b-pkg first on purpose of the checks below: a-pkg must still win "shared"
  // through the sort by name.
  installed(R"({"plugins":[{"name":"b-pkg","root":"plugins/b-pkg","enabled":true},
      {"name":"a-pkg","root":"plugins/a-pkg","version":"1.0","enabled":true},
      {"name":"off","root":"plugins/b-pkg","enabled":false}]})");

  Config c;
  PluginEntry mine;
  mine.Name = "configured";
  mine.Command = "mine";
  c.Plugins.push_back(mine);
  // Already listed under another spelling: a link to the same folder.
  fs::create_directory_symlink(pkgRoot("a-pkg") / "skills", dir() / "alias");
  c.Skills.Paths.push_back((dir() / "alias").string());
  mergeInstalledPluginPackages(&c, ws);

  // Three entries: the user's own, then "shared" from a-pkg and "b-only" from b-pkg. The second
  // "shared" and the package's "configured" are dropped.
  ASSERT_EQ(c.Plugins.size(), 3u);
  EXPECT_EQ(c.Plugins[0].Command, "mine");
  EXPECT_FALSE(c.PluginPackageOwner("configured"));
  const PluginEntry& shared = c.Plugins[1];
  EXPECT_EQ(shared.Name, "shared");
  EXPECT_EQ(shared.Command, (pkgRoot("a-pkg") / "bin" / "a").string());
  EXPECT_EQ(shared.Args, (std::vector<std::string>{ws + "/data"}));
  EXPECT_EQ(shared.Source.value, "plugin_package");
  // The manifest asked for "fake" here; the real root must replace it, while the manifest's own K
  // is kept and expanded.
  EXPECT_EQ(shared.Env.at("QUILLMOT_PLUGIN_ROOT"), pkgRoot("a-pkg").string());
  EXPECT_EQ(shared.Env.at("K"), pkgRoot("a-pkg").string() + "/k");
  EXPECT_EQ(shared.Env.at("QUILLMOT_PLUGIN_NAME"), "a-pkg");
  EXPECT_EQ(shared.Env.at("CLAUDE_PROJECT_DIR"), ws);
  EXPECT_EQ(shared.Env.at("QUILLMOT_WORKSPACE_ROOT"), ws);
  EXPECT_EQ(shared.Env.at("QUILLMOT_PLUGIN_VERSION"), "1.0");
  EXPECT_EQ(c.PluginPackageOwner(" shared "), "a-pkg");
  const PluginEntry& bOnly = c.Plugins[2];
  EXPECT_EQ(bOnly.URL, pkgRoot("b-pkg").string() + "/u");
  EXPECT_EQ(bOnly.Headers.at("X"), ws + "/h");
  EXPECT_EQ(bOnly.AutoStart, false);
  // The b-pkg row has no version, so the variable must be absent, not present and empty.
  EXPECT_FALSE(bOnly.Env.contains("QUILLMOT_PLUGIN_VERSION"));

  // The skills folder of a-pkg is missing from the list because the alias already stands for it.
  // The rest follows package order, with skills before agents inside a package.
  EXPECT_EQ(c.Skills.Paths,
            (std::vector<std::string>{(dir() / "alias").string(), (pkgRoot("a-pkg") / "agents").string(),
                                      (pkgRoot("b-pkg") / "skills").string(), (pkgRoot("b-pkg") / "agents").string()}));
  const auto skillOwners = c.PluginPackageSkillOwners();
  // The owner is found under the real folder's canonical path although only the alias is in the
  // skill paths.
  EXPECT_EQ(skillOwners.at(CanonicalSkillPath((pkgRoot("a-pkg") / "skills").string())),
            (std::vector<std::string>{"a-pkg"}));
  // Two agent folders against four skill owners: an agent folder is entered in both maps, a skill
  // folder in one.
  EXPECT_EQ(c.PluginPackageAgentOwners().size(), 2u);
  EXPECT_EQ(skillOwners.size(), 4u);

  std::vector<Root> cmds = pluginPackageCommandRoots();
  // Two packages with one command folder each; the disabled row, which shares b-pkg's root, adds
  // no third.
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_EQ(cmds[0], (Root{(pkgRoot("a-pkg") / "cmds").string(), "a-pkg"}));
  EXPECT_EQ(cmds[1].Plugin, "b-pkg");
}

// With nothing installed the merge leaves the configuration empty, and a null configuration is
// accepted and ignored.
TEST_F(PluginContribTest, NoPackagesOrNoHomeChangeNothing) {
  Config c;
  mergeInstalledPluginPackages(&c, "ws");
  mergeInstalledPluginPackages(nullptr, "ws");
  EXPECT_TRUE(c.Plugins.empty());
  EXPECT_TRUE(c.Skills.Paths.empty());
  EXPECT_TRUE(c.PluginPackageSkillOwners().empty());
  EXPECT_TRUE(pluginPackageCommandRoots().empty());
}

}  // namespace
}  // namespace qm::config
