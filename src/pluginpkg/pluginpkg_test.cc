/*
 * Checks plugin name rules, the installed-plugin state file, manifest parsing and the loading of
 * installed rows, using real files under a test directory. That directory serves as the home
 * folder, so a state row with root plugins/x points at the manifest the fixture writes for x.
 * Tests of single manifests go through ParseDir, while tests of installed rows write
 * plugin-packages.json first and then call LoadState, SaveState or LoadInstalled. Many
 * expectations compare whole messages or whole file contents, so rewording an error or changing
 * the saved layout breaks them.
 */
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "fileutil/osfile.h"
#include "pluginpkg/installed.h"
#include "pluginpkg/package.h"
#include "pluginpkg/state.h"
#include "testing/temp_dir.h"

namespace qm::pluginpkg {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::WriteFile;

class PluginPkgTest : public testing::TempDirTest {
 protected:
  std::string home() const { return dir().string(); }
  // Tests call this again for a name already used, so the write has to replace the earlier
  // manifest, and for folders not yet made, so it also has to create them.
  void manifest(const std::string& name, const std::string& body) {
    WriteFile(dir() / "plugins" / name / "quillmot-plugin.json", body);
  }
};

// Pins both sides of each limit: 64 characters pass and 65 fail, and a dot, underscore or hyphen
// is accepted inside a name but not at its start. Outer blanks are trimmed before the check, so "
// padded " passes while "a b" does not. The last row is UTF-8 text whose bytes are not ASCII
// letters.
TEST(PluginNameTest, Rule) {
  const std::pair<std::string, bool> cases[] = {
      {"a", true},
      {"pkg.v2_x-y", true},
      {" padded ", true},
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {".hidden", false},
      {"_x", false},
      {"-x", false},
      {"", false},
      {"a b", false},
      {"\xc3\xa9t\xc3\xa9", false},
  };
  for (const auto& [name, ok] : cases) EXPECT_EQ(IsValidName(name), ok) << name;
}

TEST_F(PluginPkgTest, StateRoundTripSortsRowsAndOmitsEmptyFields) {
  // No state file has been written yet, and that must read as an empty version 1 state, not as an
  // error.
  auto empty = LoadState(home());
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Version, 1);
  EXPECT_TRUE(empty->Plugins.empty());

  // The input is untidy on purpose: version 0, keys in other letter cases, an unknown key "extra",
  // and row b ahead of row a. Loading must accept all of it.
  WriteFile(dir() / "plugin-packages.json",
            R"({"Version":0,"plugins":[{"name":"b","root":"plugins/b","enabled":true,"extra":1},)"
            R"({"NAME":"a","root":"/abs/a","enabled":false,"status":"x<y"}]})");
  auto st = LoadState(home());
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_EQ(st->Plugins.size(), 2u);
  // Rows come back sorted by name, so a is first although the file listed it second.
  EXPECT_EQ(st->Plugins[0].Name, "a");
  EXPECT_EQ(st->Plugins[1].Root, "plugins/b");
  ASSERT_TRUE(SaveState(home(), *st));
  // The exact bytes show what saving normalises: version 0 became 1, "extra" is gone, empty
  // optional fields are left out, and < is written as an escape. The false "enabled" of row a is
  // still written, since a missing value could not be told from a disabled one by someone reading
  // the file.
  EXPECT_EQ(ReadFile(dir() / "plugin-packages.json"),
            "{\n  \"version\": 1,\n  \"plugins\": [\n"
            "    {\n      \"name\": \"a\",\n      \"root\": \"/abs/a\",\n      \"enabled\": false,\n"
            "      \"status\": \"x\\u003cy\"\n    },\n"
            "    {\n      \"name\": \"b\",\n      \"root\": \"plugins/b\",\n      \"enabled\": true\n    }\n"
            "  ]\n}\n");

  // A non-zero version is kept as it stands, and a file without "plugins" still loads.
  WriteFile(dir() / "plugin-packages.json", R"({"version":2})");
  EXPECT_EQ(LoadState(home())->Version, 2);
  // Broken JSON must fail. Treating it as an empty state would let the next save wipe the
  // installed rows.
  WriteFile(dir() / "plugin-packages.json", "{broken");
  EXPECT_FALSE(LoadState(home()));
  // These roots need not exist, because resolving works on the text of the path alone: a relative
  // root is joined to the home, an absolute one ignores it and is only cleaned.
  EXPECT_EQ(ResolveRoot("/h", "plugins/x"), "/h/plugins/x");
  EXPECT_EQ(ResolveRoot("/h", "/else/where/../x"), "/else/x");
}

TEST_F(PluginPkgTest, NativeManifestContributions) {
  // Only skills and agents are created. The folders extra/one and cmds stay missing so that the
  // two warnings at the end have a cause.
  fs::create_directories(dir() / "plugins" / "p" / "skills");
  fs::create_directories(dir() / "plugins" / "p" / "agents");
  // The same kinds of entry are given at the top level and under "contributes", as a string, an
  // array and an object with "path". Server db appears in both places with equal content, which is
  // allowed; only differing definitions are refused.
  manifest("p", R"({"apiVersion":"quillmot.dev/plugin/v2","name":" p ","version":"1.2",
    "Skills":"skills/","commands":["cmds","./cmds"],
    "contributes":{"skills":["extra\\one"],"agents":[{"path":"agents"}],
      "mcpServers":{"db":{"command":"bin/db","args":["--x"],"auto_start":false}}},
    "mcpServers":{"db":{"command":"bin/db","args":["--x"],"auto_start":false},"web":{"type":"http","url":"https://x"}}})");
  // The trailing "/." must not survive into Root, since the skill and agent roots are built by
  // appending to it.
  auto parsed = ParseDir((dir() / "plugins" / "p" / ".").string());
  ASSERT_TRUE(parsed) << parsed.error().Message();
  const Package& pkg = parsed->package;
  EXPECT_EQ(pkg.Root, (dir() / "plugins" / "p").string());
  EXPECT_EQ(pkg.Manifest.Name, "p");
  // Both sources end up in one list, with the trailing slash dropped and the backslash turned into
  // a slash. The commands "cmds" and "./cmds" become equal once cleaned, so one remains.
  EXPECT_EQ(pkg.Manifest.Skills, (std::vector<std::string>{"extra/one", "skills"}));
  EXPECT_EQ(pkg.Manifest.Commands, (std::vector<std::string>{"cmds"}));
  EXPECT_EQ(pkg.SkillRoots(), (std::vector<std::string>{pkg.Root + "/extra/one", pkg.Root + "/skills"}));
  EXPECT_EQ(pkg.AgentRoots(), (std::vector<std::string>{pkg.Root + "/agents"}));
  ASSERT_EQ(pkg.Manifest.MCPServers.size(), 2u);
  EXPECT_EQ(pkg.Manifest.MCPServers.at("db").AutoStart, false);
  EXPECT_EQ(pkg.Manifest.MCPServers.at("web").Type, "http");
  // Folders that are not there are reported, not refused.
  EXPECT_EQ(parsed->warnings, (std::vector<std::string>{"skills path \"extra/one\" does not exist",
                                                        "commands path \"cmds\" does not exist"}));
}

TEST_F(PluginPkgTest, NativeManifestRefusals) {
  // Each body breaks one rule and is paired with its full message. The version must match exactly,
  // so v2.0 is refused, and a drive path such as C:\x is refused whatever the host system.
  // "agents" is unknown at the top level, although "contributes" accepts it.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"name":"p"})",
       "quillmot-plugin.json: missing apiVersion; native manifests must declare quillmot.dev/plugin/v2"},
      {R"({"apiVersion":"quillmot.dev/plugin/v2.0","name":"p"})",
       "quillmot-plugin.json: unsupported apiVersion \"quillmot.dev/plugin/v2.0\": want exact quillmot.dev/plugin/v2"},
      {R"({"apiVersion":2})", "quillmot-plugin.json: apiVersion must be a string"},
      {R"({"apiVersion":"quillmot.dev/plugin/v2","name":"p","agents":["a"]})",
       "quillmot-plugin.json: json: unknown field \"agents\""},
      {R"({"apiVersion":"quillmot.dev/plugin/v2","name":"p","skills":["../out"]})",
       "plugin path \"../out\" must be relative and stay inside the plugin root"},
      {R"({"apiVersion":"quillmot.dev/plugin/v2","name":"p","skills":"C:\\x"})",
       "plugin path \"C:\\\\x\" must be relative and stay inside the plugin root"},
      {R"({"apiVersion":"quillmot.dev/plugin/v2","name":"p","mcpServers":{"a":{"cmd":"x"}}})",
       "mcpServers.a: json: unknown field \"cmd\""},
      {R"({"apiVersion":"quillmot.dev/plugin/v2","name":"p","mcpServers":{"a":{"command":"x"}},
          "contributes":{"mcpServers":{"a":{"command":"y"}}}})",
       "MCP server \"a\" is defined differently in mcpServers and contributes.mcpServers"},
      {R"({"apiVersion":"quillmot.dev/plugin/v2","name":"p","mcpServers":{"bad name":{"command":"x"}}})",
       "invalid MCP server name \"bad name\""},
      {R"({"apiVersion":"quillmot.dev/plugin/v2","name":"-p"})", "invalid plugin name \"-p\""},
  };
  for (const auto& [body, want] : cases) {
    manifest("p", body);
    auto parsed = ParseDir((dir() / "plugins" / "p").string());
    ASSERT_FALSE(parsed) << body;
    EXPECT_EQ(parsed.error().Message(), want);
  }
  manifest("p", R"({"name":"p"})");
  // This error must also be recognisable by identity, so that code can react to a missing
  // apiVersion without comparing message text.
  EXPECT_TRUE(Is(ParseDir((dir() / "plugins" / "p").string()).error(), ErrMissingAPIVersion));
  EXPECT_EQ(ParseDir((dir() / "nowhere").string()).error().Message(),
            "no quillmot-plugin.json, .codex-plugin/plugin.json, or .claude-plugin/plugin.json found");
}

TEST_F(PluginPkgTest, SkillFolderThroughLinkOutsideRootIsRefused) {
  fs::create_directories(dir() / "outside");
  fs::create_directories(dir() / "plugins" / "p");
  // The manifest path "skills" looks harmless as text, unlike "../out", and leaves the root only
  // once the link is followed. The check therefore has to resolve links on disk.
  fs::create_directory_symlink(dir() / "outside", dir() / "plugins" / "p" / "skills");
  manifest("p", R"({"apiVersion":"quillmot.dev/plugin/v2","name":"p","skills":"skills"})");
  auto parsed = ParseDir((dir() / "plugins" / "p").string());
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().Message(), "skills path \"skills\" escapes the plugin root through a symlink");
}

TEST_F(PluginPkgTest, LoadInstalledMarksFailingRowsAndClearsRepairedOnes) {
  EXPECT_TRUE(LoadInstalled(home()).packages.empty());
  manifest("zeta", R"({"apiVersion":"quillmot.dev/plugin/v2","name":"zeta"})");
  manifest("alpha", R"({"apiVersion":"quillmot.dev/plugin/v2","name":"alpha"})");
  manifest("old", R"({"name":"old"})");
  // Rows off and gone share a folder that does not exist, but only gone is enabled, so only gone
  // may produce a warning. Row old uses an absolute root and a manifest without apiVersion.
  WriteFile(dir() / "plugin-packages.json", R"({"plugins":[{"name":"zeta","root":"plugins/zeta","enabled":true},)"
                                            R"({"name":"alpha","root":"plugins/alpha","enabled":true},)"
                                            R"({"name":"off","root":"plugins/gone","enabled":false},)"
                                            R"({"name":"gone","root":"plugins/gone","enabled":true},)"
                                            R"({"name":"old","root":")" +
                                                (dir() / "plugins" / "old").string() + R"(","enabled":true}]})");
  LoadedPackages got = LoadInstalled(home());
  // Of five rows, alpha and zeta load, gone and old fail with a warning each, and off is skipped.
  // Both lists follow the name order of the state, not the order in the file.
  ASSERT_EQ(got.packages.size(), 2u);
  EXPECT_EQ(got.packages[0].Installed.Name, "alpha");
  EXPECT_EQ(got.packages[1].Package.Manifest.Name, "zeta");
  ASSERT_EQ(got.warnings.size(), 2u);
  EXPECT_TRUE(got.warnings[0].starts_with("gone: disabled_incompatible: no quillmot-plugin.json, ")) << got.warnings[0];
  EXPECT_TRUE(got.warnings[0].ends_with("; remediation: repair or reinstall the plugin"));
  // A missing apiVersion gets its own advice, the migrate command with the plugin's name, in place
  // of the general repair advice.
  EXPECT_TRUE(got.warnings[1].ends_with("remediation: quillmot plugin migrate old --to-v2")) << got.warnings[1];

  auto st = LoadState(home());
  ASSERT_TRUE(st);
  // After sorting, the rows are alpha, gone, off, old, zeta, so index 1 is gone, 2 is off and 3 is
  // old.
  EXPECT_EQ(st->Plugins[1].Name, "gone");
  EXPECT_EQ(st->Plugins[1].Status, "disabled_incompatible");
  EXPECT_EQ(st->Plugins[2].Status, "");  // disabled rows are not looked at
  // The same failures again: the file is not replaced (a save renames a new file over it).
  struct stat before {};
  ASSERT_EQ(::stat((dir() / "plugin-packages.json").c_str(), &before), 0);
  got = LoadInstalled(home());
  EXPECT_EQ(got.warnings.size(), 2u);
  struct stat after {};
  ASSERT_EQ(::stat((dir() / "plugin-packages.json").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);

  // Once the manifest is repaired, the next load must accept the plugin and also clear the stored
  // status, without any separate step to re-enable it.
  manifest("old", R"({"apiVersion":"quillmot.dev/plugin/v2","name":"old"})");
  got = LoadInstalled(home());
  EXPECT_EQ(got.packages.size(), 3u);
  EXPECT_EQ(LoadState(home())->Plugins[3].Status, "");
}

TEST_F(PluginPkgTest, ManifestHooksAreNormalisedMergedAndChecked) {
  // Leaves the JSON object open after a comma, so each body appended to it has to supply the
  // closing brace.
  const std::string head = R"({"apiVersion":"quillmot.dev/plugin/v2","name":"p",)";
  // Event names, commands and shells are trimmed and the shell is lowercased, so the first Stop
  // hook equals the one under "contributes" and the two merge. The hook with a blank command is
  // dropped and the context file hook is added, which leaves two Stop hooks from four entries.
  manifest("p",
           head +
               R"("hooks":{" Stop ":[{"command":" run.sh ","shell":"BASH "},{"command":" "}],)"
               R"("PreToolUse":[{"command":"bin/x","args":[]}]},)"
               R"("contributes":{"hooks":{"Stop":[{"command":"run.sh","shell":"bash"},{"contextFile":"ctx.md"}]}}})");
  auto parsed = ParseDir((dir() / "plugins" / "p").string());
  ASSERT_TRUE(parsed) << parsed.error().Message();
  const auto& hooks = parsed->package.Manifest.Hooks;
  ASSERT_EQ(hooks.at("Stop").size(), 2u);
  EXPECT_EQ(hooks.at("Stop")[0].Command, "run.sh");
  EXPECT_EQ(hooks.at("Stop")[0].Shell, "bash");
  EXPECT_TRUE(hooks.at("Stop")[0].ShellCommand);
  EXPECT_EQ(hooks.at("Stop")[1].ContextFile, "ctx.md");
  // An empty "args" array still counts as given, so this command is not run through a shell,
  // whereas run.sh, with no "args" at all, is a shell command.
  EXPECT_TRUE(hooks.at("PreToolUse")[0].ArgsSet);
  EXPECT_FALSE(hooks.at("PreToolUse")[0].ShellCommand);
  EXPECT_EQ(ManifestPath(parsed->package), (dir() / "plugins" / "p" / "quillmot-plugin.json").string());

  // In the first row the two hooks share event and command but differ in description, which is a
  // conflict, not a second hook.
  const std::pair<std::string, std::string> bad[] = {
      {R"("hooks":{"Stop":[{"command":"a","description":"x"}]},"contributes":{"hooks":{"Stop":[{"command":"a"}]}}})",
       "hook \"a\" (event Stop) is defined differently in hooks and contributes.hooks"},
      {R"("hooks":{"Stop":[{"command":"a","shell":"fish"}]}})",
       "hook shell \"fish\" is not supported (use auto, bash, powershell, pwsh, or cmd)"},
      {R"("hooks":{"SessionStart":[{"command":"a","bogus":1}]}})",
       "hooks.SessionStart[0]: json: unknown field \"bogus\""},
      {R"("hooks":{"Stop":[{"command":"../up.sh"}]}})",
       "plugin path \"../up.sh\" must be relative and stay inside the plugin root"},
  };
  for (const auto& [body, want] : bad) {
    manifest("p", head + body);
    auto r = ParseDir((dir() / "plugins" / "p").string());
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().Message(), want);
  }
}

}  // namespace
}  // namespace qm::pluginpkg
