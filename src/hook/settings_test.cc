/*
 * Exercises saving, loading, trusting, matching and inspecting hooks, mostly through real files
 * under a temporary folder. Tests write JSON into a workspace or the settings home, call the
 * public functions and compare hooks, messages or file bytes. Project hooks show up in Load only
 * after TrustProjectHooks, so tests that expect them call it once the file is written. Hooks in
 * the global file need no such step here.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "config/test_env.h"
#include "hook/hook.h"
#include "hook/inspect.h"
#include "hook/trust.h"
#include "pluginpkg/state.h"
#include "testing/temp_dir.h"

namespace qm::hook {
namespace {

namespace fs = std::filesystem;

// projectFile() must match what ProjectSettingsPath builds, or the tests would prepare a file the
// code does not open.
class HookSettingsTest : public config::testenv::ConfigEnvTest {
 protected:
  void write(const fs::path& p, std::string_view data) { testing::WriteFile(p, data); }
  std::string slurp(const fs::path& p) { return testing::ReadFile(p); }
  fs::path ws() const { return dir() / "ws"; }
  fs::path projectFile() const { return ws() / ".quillmot" / "settings.json"; }
};

TEST_F(HookSettingsTest, SaveRewritesOnlyTheHooksKey) {
  // Unsorted at both levels: the top-level keys are expected back sorted, while the nested b and a
  // keep their order.
  write(projectFile(), R"({"zeta":{"b":1,"a":2},"alpha":true})");
  HookConfig c;
  c.Match = " bash ";
  c.Command = " a && b ";
  c.Env = {{"X", "1"}};
  // Set to show that it does not reach the saved file.
  c.ContextFile = "ignored.txt";
  ASSERT_TRUE(Save("project", ws().string(), {{"PreToolUse", {c}}}).has_value());
  EXPECT_EQ(slurp(projectFile()),
            "{\n  \"alpha\": true,\n  \"hooks\": {\n    \"PreToolUse\": [\n      {\n        \"match\": \"bash\",\n"
            "        \"command\": \"a \\u0026\\u0026 b\",\n        \"env\": {\n          \"X\": \"1\"\n        }\n"
            "      }\n    ]\n  },\n  \"zeta\": {\n    \"b\": 1,\n    \"a\": 2\n  }\n}\n");
  ASSERT_TRUE(TrustProjectHooks(ws().string()).has_value());
  auto hooks = Load({.ProjectRoot = ws().string()});
  ASSERT_EQ(hooks.size(), 1u);
  EXPECT_EQ(hooks[0].Command, "a && b");
  EXPECT_EQ(hooks[0].Env.at("X"), "1");
}

TEST_F(HookSettingsTest, SaveRefusesWithoutWriting) {
  write(projectFile(), "{not json");
  HookConfig c;
  c.Command = "x";
  auto bad = Save("project", ws().string(), {{"PreToolUse", {c}}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(
      bad.error().Message().starts_with(projectFile().string() + " is not valid JSON; fix it before saving hooks: "));
  EXPECT_EQ(slurp(projectFile()), "{not json");
  // With the file gone, the check that it does not exist shows that an unknown event is refused
  // before anything is created.
  fs::remove(projectFile());
  EXPECT_EQ(Save("project", ws().string(), {{"PreTooluse", {c}}}).error().Message(),
            "unknown hook event \"PreTooluse\"");
  EXPECT_FALSE(fs::exists(projectFile()));
  EXPECT_EQ(Save("project", "", {}).error().Message(), "no project workspace to save project hooks into");
}

TEST_F(HookSettingsTest, GlobalSaveIsOwnerOnlyAndCreatesTheFolder) {
  HookConfig c;
  c.Command = "notify-send done";
  c.Env = {{"TOKEN", "secret"}};
  ASSERT_TRUE(Save("global", "", {{"Stop", {c}}}).has_value());
  const fs::path global = quillmotHome() / "settings.json";
  ASSERT_TRUE(fs::exists(global));
  EXPECT_EQ(fs::status(global).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  auto hooks = Load({});
  ASSERT_EQ(hooks.size(), 1u);
  EXPECT_EQ(hooks[0].Scope, "global");
  EXPECT_EQ(hooks[0].Event, "Stop");
}

TEST_F(HookSettingsTest, LoadSkipsWhatCannotRun) {
  // Four entries, two runnable: the blank command and the misspelt PreTooluse drop out. The
  // capitals in "HOOKS", "Command" and "Timeout" show that keys are matched without regard to
  // case.
  write(quillmotHome() / "settings.json",
        R"({"HOOKS":{"Stop":[{"command":"  "},{"command":"b"}],"PreTooluse":[{"command":"x"}],)"
        R"("PreToolUse":[{"Command":"a","Timeout":250}]}})");
  auto hooks = Load({});
  ASSERT_EQ(hooks.size(), 2u);
  // Stop comes first in the file, but the event table puts PreToolUse ahead.
  EXPECT_EQ(hooks[0].Event, "PreToolUse");
  EXPECT_EQ(hooks[0].timeout(), std::chrono::milliseconds(250));
  EXPECT_EQ(hooks[1].Command, "b");
  EXPECT_EQ(hooks[1].timeout(), std::chrono::seconds(30));
  // One timeout of the wrong type makes the file malformed, so the valid command beside it is lost
  // too.
  write(quillmotHome() / "settings.json", R"({"hooks":{"Stop":[{"command":"b","timeout":"soon"}]}})");
  EXPECT_TRUE(Load({}).empty());
}

TEST_F(HookSettingsTest, MatcherIsAnchored) {
  ResolvedHook h;
  h.Event = "PreToolUse";
  h.Match = "bash|read_file";
  EXPECT_TRUE(MatchesTool("bash", h));
  EXPECT_TRUE(MatchesTool("read_file", h));
  // The name starts with "bash", so this holds only if the end is anchored.
  EXPECT_FALSE(MatchesTool("bash_output", h));
  h.Match = "(";
  EXPECT_FALSE(MatchesTool("bash", h));
  // The broken matcher is still set, but Stop does not consult it.
  h.Event = "Stop";
  EXPECT_TRUE(MatchesTool("bash", h));
  h.Event = "PreToolUse";
  h.Match = "TaskOutput";
  // Claude-format hooks are matched by other tool names, and TaskOutput is one for bash_output.
  h.PayloadFormat = "claude";
  EXPECT_TRUE(MatchesTool("bash_output", h));
}

TEST_F(HookSettingsTest, PluginHooksComeBetweenProjectAndGlobal) {
  const fs::path home = quillmotHome();
  for (const char* name : {"zeta", "alpha"}) {
    // fmt turns each doubled brace into a single one, so the command in the manifest reads
    // ${CLAUDE_PLUGIN_ROOT}/bin/run.
    write(
        home / "plugins" / name / "quillmot-plugin.json",
        fmt::format(
            R"({{"apiVersion":"quillmot.dev/plugin/v2","name":"{}","version":"1.2.0",)"
            R"("hooks":{{"Stop":[{{"command":"${{CLAUDE_PLUGIN_ROOT}}/bin/run","description":"d","env":{{"A":"%CLAUDE_PLUGIN_ROOT%"}}}}]}}}})",
            name));
  }
  pluginpkg::State st;
  for (const char* name : {"alpha", "zeta"}) {
    pluginpkg::InstalledPlugin row;
    row.Name = name;
    row.Root = std::string("plugins/") + name;
    // Only alpha's record has a version although both manifests say 1.2.0; the missing variable on
    // hooks[2] thus shows that the value comes from the record.
    row.Version = row.Name == "alpha" ? "1.2.0" : "";
    row.Enabled = true;
    st.Plugins.push_back(row);
  }
  ASSERT_TRUE(pluginpkg::SaveState(home.string(), st).has_value());
  write(home / "settings.json", R"({"hooks":{"Stop":[{"command":"global-stop"}]}})");
  write(projectFile(), R"({"hooks":{"Stop":[{"command":"project-stop"}]}})");
  ASSERT_TRUE(TrustProjectHooks(ws().string()).has_value());

  auto hooks = Load({.ProjectRoot = ws().string()});
  // One project hook, two plugin hooks and one global hook, in that order.
  ASSERT_EQ(hooks.size(), 4u);
  EXPECT_EQ(hooks[0].Command, "project-stop");
  const std::string alphaRoot = (home / "plugins" / "alpha").string();
  EXPECT_EQ(hooks[1].Command, alphaRoot + "/bin/run");
  EXPECT_EQ(hooks[1].Scope, "plugin");
  EXPECT_EQ(hooks[1].Source, alphaRoot + "/quillmot-plugin.json");
  EXPECT_EQ(hooks[1].Cwd, alphaRoot);
  // The %NAME% form is expanded like the ${NAME} form in the command.
  EXPECT_EQ(hooks[1].Env.at("A"), alphaRoot);
  EXPECT_EQ(hooks[1].Env.at("QUILLMOT_PLUGIN_VERSION"), "1.2.0");
  EXPECT_EQ(hooks[1].Env.at("CLAUDE_PROJECT_DIR"), ws().string());
  EXPECT_EQ(hooks[2].Env.count("QUILLMOT_PLUGIN_VERSION"), 0u);
  EXPECT_EQ(hooks[3].Command, "global-stop");

  auto insp = Inspect({.ProjectRoot = ws().string()});
  ASSERT_EQ(insp.Sources.size(), 4u);
  EXPECT_EQ(insp.Sources[1].Scope, "plugin");
  EXPECT_EQ(insp.Sources[1].HookCount, 1);
  EXPECT_TRUE(insp.TrustedProject);
  EXPECT_TRUE(insp.ProjectDefines);
}

TEST_F(HookSettingsTest, InspectShowsEveryEntryAndStatus) {
  // Load would keep only the Stop entry: PostLLMcall is misspelt and the PreToolUse command is
  // blank. Inspect reports all three, the unknown event last.
  write(projectFile(), R"({"hooks":{"PostLLMcall":[{"command":"u","cwd":"c"}],"Stop":[{"command":"s"}],)"
                       R"("PreToolUse":[{"command":" "}]}})");
  auto insp = Inspect({.ProjectRoot = ws().string()});
  ASSERT_EQ(insp.Entries.size(), 3u);
  EXPECT_EQ(insp.Entries[0].Event, "PreToolUse");
  EXPECT_EQ(insp.Entries[1].Event, "Stop");
  EXPECT_EQ(insp.Entries[2].Event, "PostLLMcall");
  EXPECT_EQ(insp.Entries[2].Cwd, "c");
  EXPECT_EQ(insp.Sources[0].Status, "ok");
  EXPECT_EQ(insp.Sources[0].HookCount, 3);
  EXPECT_EQ(insp.Sources.back().Status, "missing");

  write(projectFile(), "[");
  insp = Inspect({.ProjectRoot = ws().string()});
  EXPECT_EQ(insp.Sources[0].Status, "malformed");
  EXPECT_FALSE(insp.Sources[0].ParseError.empty());
  fs::remove(projectFile());
  // A directory in the file's place counts as unreadable, not as missing.
  fs::create_directories(projectFile());
  EXPECT_EQ(Inspect({.ProjectRoot = ws().string()}).Sources[0].Status, "unreadable");
  // Without a workspace there is no project source, which leaves a single one.
  EXPECT_TRUE(Inspect({}).Sources.size() == 1 && !Inspect({}).TrustedProject);
}

// A decline holds for the entries as they were: a changed entry asks again,
// and trusting afterwards clears it.
TEST_F(HookSettingsTest, ADeclineHoldsUntilAnEntryChanges) {
  write(projectFile(), R"({"hooks":{"Stop":[{"command":"one"}]}})");
  EXPECT_FALSE(ProjectHooksTrustDeclined(ws().string()));
  ASSERT_TRUE(DeclineProjectHooksTrust(ws().string()).has_value());
  EXPECT_TRUE(ProjectHooksTrustDeclined(ws().string()));
  // A decline is not trust: the hook stays out of Hooks.
  EXPECT_TRUE(LoadAll({.ProjectRoot = ws().string()}).Hooks.empty());
  write(projectFile(), R"({"hooks":{"Stop":[{"command":"two"}]}})");
  EXPECT_FALSE(ProjectHooksTrustDeclined(ws().string()));
  // Declined once more so that the trust that follows has a decline to clear.
  ASSERT_TRUE(DeclineProjectHooksTrust(ws().string()).has_value());
  ASSERT_TRUE(TrustProjectHooks(ws().string()).has_value());
  EXPECT_FALSE(ProjectHooksTrustDeclined(ws().string()));
  EXPECT_EQ(LoadAll({.ProjectRoot = ws().string()}).Hooks.size(), 1u);
}

}  // namespace
}  // namespace qm::hook
