/*
 * Exercises the activation store against real files in a temporary directory, through its public
 * methods and Config::EnabledPlugins. The fixture supplies a home folder path and two workspaces,
 * and the tests switch servers or skills, then check the answers, the stored rows or the exact
 * bytes of the file. Many checks turn on the difference between a failed Result and a stored
 * false: EXPECT_FALSE(s.IsEnabled(...)) expects an error, while EXPECT_FALSE(*s.IsEnabled(...))
 * expects a successful "off".
 */
#include "config/activation.h"

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "mcp/workspace_fingerprint.h"
#include "testing/temp_dir.h"
#include "workspaceid/workspaceid.h"

namespace qm::config {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::WriteFile;

// Leaving autoStart unset stands for a server that starts by itself, which several tests rely on
// as the answer when no row matches.
PluginEntry server(std::string name, std::string source, std::optional<bool> autoStart = std::nullopt) {
  PluginEntry e;
  e.Name = std::move(name);
  e.Command = "srv";
  e.Source.value = std::move(source);
  e.AutoStart = autoStart;
  return e;
}

class ActivationTest : public testing::TempDirTest {
 protected:
  // Only the workspaces are created; the home folder is left for the first write to make.
  ActivationTest() {
    fs::create_directories(wsA());
    fs::create_directories(wsB());
  }
  std::string home() const { return (dir() / "home").string(); }
  std::string wsA() const { return (dir() / "a").string(); }
  std::string wsB() const { return (dir() / "b").string(); }
  fs::path file() const { return dir() / "home" / "capability-activation.json"; }
  // Each call gives a store with its own mutex, so state passes between two of them through the
  // file alone.
  ActivationStore store() const { return NewActivationStore(home()); }
};

TEST_F(ActivationTest, EnabledPluginsFollowAutoStartThenTheStore) {
  Config c;
  c.Plugins = {server("on", "user_config"), server("off", "user_config", false)};
  auto names = [](const std::vector<PluginEntry>& list) {
    std::vector<std::string> out;
    for (const PluginEntry& p : list) out.push_back(p.Name);
    return out;
  };
  // Without a store auto-start alone decides, and an existing store with no rows must give the
  // same list.
  EXPECT_EQ(names(c.EnabledPlugins(wsA(), nullptr)), (std::vector<std::string>{"on"}));
  const ActivationStore s = store();
  EXPECT_EQ(names(c.EnabledPlugins(wsA(), &s)), (std::vector<std::string>{"on"}));
  EXPECT_EQ(s.ProjectOverrides(wsA())->size(), 0u);

  // Both switches go against the auto-start values, so the list flips from "on" to "off" and
  // cannot be right by chance.
  ASSERT_TRUE(s.SetServerEnabled(wsA(), "global", c.Plugins[1], true));
  ASSERT_TRUE(s.SetServerEnabled(wsA(), "global", c.Plugins[0], false));
  EXPECT_EQ(names(c.EnabledPlugins(wsA(), &s)), (std::vector<std::string>{"off"}));

  // A store that cannot be read leaves auto_start in charge.
  WriteFile(file(), "{not json");
  EXPECT_EQ(names(c.EnabledPlugins(wsA(), &s)), (std::vector<std::string>{"on"}));
  EXPECT_FALSE(s.IsEnabled(wsA(), c.Plugins[0]));
  // The update loads before it writes, so it fails here and the broken text below must still be
  // there byte for byte.
  EXPECT_FALSE(s.SetServerEnabled(wsA(), "global", c.Plugins[0], true));
  EXPECT_FALSE(s.SkillEnabled("x", wsA(), true));
  EXPECT_EQ(ReadFile(file()), "{not json");

  // An absent store reads nothing and writes nothing.
  const ActivationStore none;
  EXPECT_TRUE(none.SetServerEnabled(wsA(), "global", c.Plugins[0], false));
  EXPECT_EQ(*none.IsEnabled(wsA(), c.Plugins[0]), true);
}

TEST_F(ActivationTest, ProjectSwitchBeatsGlobalOnlyInItsWorkspace) {
  const ActivationStore s = store();
  // This local hides the namespace alias fs for the rest of the test.
  const PluginEntry fs = server("fs", "user_config");
  ASSERT_TRUE(s.SetServerEnabled(wsA(), "global", fs, false));
  ASSERT_TRUE(s.SetServerEnabled(wsA(), "project", fs, true));
  EXPECT_TRUE(*s.IsEnabled(wsA(), fs));
  EXPECT_FALSE(*s.IsEnabled(wsB(), fs));
  // A blank workspace has no project keys, so the global "off" applies.
  EXPECT_FALSE(*s.IsEnabled("", fs));
  // Same name, another source: a separate switch.
  EXPECT_TRUE(*s.IsEnabled(wsB(), server("fs", "plugin_package")));

  auto row = s.ServerOverride(wsA(), "project", fs);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->Key, workspaceid::Key(wsA()));
  ASSERT_TRUE(s.ClearServerEverywhere(wsA(), fs));
  // With both rows gone the answer comes from auto-start again, which is on.
  EXPECT_TRUE(*s.IsEnabled(wsA(), fs));
  // The star opens the Result; what must be false is the optional inside it, meaning no row was
  // found.
  EXPECT_FALSE(*s.ServerOverride(wsA(), "project", fs));
}

TEST_F(ActivationTest, ProjectServersAndBlankWorkspacesPlaceTheirRows) {
  const ActivationStore s = store();
  // Asked for as global, yet the source belongs to the project, so the row is stored as "project"
  // under the key of wsA.
  ASSERT_TRUE(s.SetServerEnabled(wsA(), "global", server("db", "project_mcp_json"), false));
  // The reverse case: a project switch for a blank workspace has no key to go under and is stored
  // as global.
  ASSERT_TRUE(s.SetServerEnabled("  ", "project", server("web", "user_config"), false));
  ASSERT_TRUE(s.SetServerEnabled(wsA(), "global", server("pkg", "plugin_package"), true));
  ASSERT_TRUE(s.SetServerEnabled(wsA(), "global", server("  ", "user_config"), true));  // ignored
  // Pins the layout of the file: member order, indentation, empty members left out and the final
  // newline. Four calls give three rows because the nameless one is dropped.
  EXPECT_EQ(
      ReadFile(file()),
      "{\n  \"version\": 2,\n  \"overrides\": [\n"
      "    {\n      \"kind\": \"mcp\",\n      \"scope\": \"project\",\n      \"key\": \"" +
          workspaceid::Key(wsA()) +
          "\",\n      \"source\": \"project_mcp_json\",\n      \"name\": \"db\",\n      \"enabled\": false\n    },\n"
          "    {\n      \"kind\": \"mcp\",\n      \"scope\": \"global\",\n      \"source\": \"user_config\",\n"
          "      \"name\": \"web\",\n      \"enabled\": false\n    },\n"
          "    {\n      \"kind\": \"mcp\",\n      \"scope\": \"global\",\n      \"source\": \"plugin_package\",\n"
          "      \"owner\": \"plugin_package\",\n      \"name\": \"pkg\",\n      \"enabled\": true\n    }\n"
          "  ]\n}\n");
  EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(*s.IsEnabled(wsA(), server("db", "project_mcp_json")));
  // The row is bound to wsA, so wsB falls back to auto-start.
  EXPECT_TRUE(*s.IsEnabled(wsB(), server("db", "project_mcp_json")));
}

TEST_F(ActivationTest, LoadCompactsAndNormalisesRows) {
  // Row by row: x is on; y has unknown spellings of kind and scope and becomes a global mcp row
  // without its key; the blank name is dropped; "x " trims to x and, being a twin of the first
  // row, turns it off in place.
  WriteFile(file(), R"({"version":7,"overrides":[
    {"kind":"mcp","scope":"global","name":"x","enabled":true},
    {"KIND":"Skill","scope":"Project","key":"k","name":"y","enabled":true},
    {"kind":"mcp","scope":"global","name":" ","enabled":true},
    {"kind":"other","scope":"global","name":"x ","Enabled":false}]})");
  const ActivationStore s = store();
  auto f = s.Load();
  ASSERT_TRUE(f) << f.error().Message();
  // The 7 in the file is not carried into the loaded value.
  EXPECT_EQ(f->Version, 2);
  ASSERT_EQ(f->Overrides.size(), 2u);
  EXPECT_EQ(f->Overrides[0], (ActivationOverride{"mcp", "global", "", "", "", "x", false}));
  EXPECT_EQ(f->Overrides[1], (ActivationOverride{"mcp", "global", "", "", "", "y", true}));
  // Clearing a switch that is not there still writes the compacted file.
  ASSERT_TRUE(s.ClearOverride(ActivationOverride{"mcp", "global", "", "", "", "nothing", false}));
  EXPECT_EQ(ReadFile(file()),
            "{\n  \"version\": 2,\n  \"overrides\": [\n"
            "    {\n      \"kind\": \"mcp\",\n      \"scope\": \"global\",\n      \"name\": \"x\",\n"
            "      \"enabled\": false\n    },\n"
            "    {\n      \"kind\": \"mcp\",\n      \"scope\": \"global\",\n      \"name\": \"y\",\n"
            "      \"enabled\": true\n    }\n  ]\n}\n");
}

TEST_F(ActivationTest, IdentityKeyBeatsLegacyFingerprintAndLegacyFileIsRead) {
  const std::string fp = mcp::WorkspaceFingerprint(wsA());
  WriteFile(dir() / "home" / "mcp-activation.json", R"({"overrides":[{"scope":"project","workspace":")" + fp +
                                                        R"(","source":"user_config","server":"fs","enabled":false}]})");
  const ActivationStore s = store();
  const PluginEntry fsrv = server("fs", "user_config");
  // The current file does not exist yet, so the rows come from the older one and match through the
  // fingerprint key.
  EXPECT_FALSE(*s.IsEnabled(wsA(), fsrv));
  EXPECT_TRUE(*s.IsEnabled(wsB(), fsrv));
  // The first write copies the legacy rows; the identity row then decides.
  ASSERT_TRUE(s.SetServerEnabled(wsA(), "project", fsrv, true));
  EXPECT_TRUE(*s.IsEnabled(wsA(), fsrv));
  auto rows = s.ProjectOverrides(wsA());
  ASSERT_TRUE(rows);
  // The copied legacy row stays first and the new identity row is appended; lookup tries the
  // identity key first, so the answer is on despite the older "off".
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].Key, "legacy:" + fp);
  EXPECT_TRUE(fs::exists(dir() / "home" / "mcp-activation.json"));
}

TEST_F(ActivationTest, SkillSwitches) {
  const ActivationStore s = store();
  ASSERT_TRUE(s.SetSkillEnabled("Review", wsA(), "project", false));
  ASSERT_TRUE(s.SetSkillEnabled("deploy", wsA(), "global", false));
  // Succeeds but stores nothing, which is why two rows are expected below.
  ASSERT_TRUE(s.SetSkillEnabled("not a name!", wsA(), "global", false));
  auto r = s.SkillResolverFor(wsA());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->overrides.size(), 2u);
  EXPECT_FALSE(r->Enabled("review", true));
  // Set as "Review" and found as "REVIEW", since both reduce to the same name key.
  EXPECT_EQ(r->Scope("REVIEW"), "project");
  EXPECT_FALSE(r->Scope("other"));
  // The switch is for wsA alone, so wsB gets the fallback passed in, here true.
  EXPECT_TRUE(*s.SkillEnabled("review", wsB(), true));
  EXPECT_FALSE(*s.SkillEnabled("deploy", wsB(), true));
  auto scope = s.SkillOverrideScope("deploy", wsB());
  ASSERT_TRUE(scope);
  EXPECT_TRUE(scope->found);
  EXPECT_EQ(scope->scope, "global");
  ASSERT_TRUE(s.ClearSkill("review", wsA(), "project"));
  // No row is left for this skill, so the fallback answers.
  EXPECT_TRUE(*s.SkillEnabled("review", wsA(), true));
}

TEST_F(ActivationTest, ConcurrentSwitchesFromSeparateStoresAreAllKept) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      const ActivationStore s = store();  // each pane makes its own
      for (int i = 0; i < 10; ++i) {
        // Names run from s0-0 to s3-9 and are all distinct, so no two calls replace each other's
        // row. A failed assertion here leaves just this thread's lambda.
        ASSERT_TRUE(s.SetServerEnabled(wsA(), "global", server(fmt::format("s{}-{}", t, i), "user_config"), false));
      }
    });
  }
  for (auto& th : threads) th.join();
  // 4 threads times 10 switches. The stores share no mutex, so the lock file alone keeps one
  // thread from writing back rows read before another's change; a lost update would show as fewer
  // than 40.
  EXPECT_EQ(store().Load()->Overrides.size(), 40u);
}

}  // namespace
}  // namespace qm::config
