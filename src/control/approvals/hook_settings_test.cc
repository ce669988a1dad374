/*
 * Runs HookServices against real settings files and real shell commands in the fixture's
 * directory. Most tests save or trust hooks through the service and then fire events on the same
 * runner, so they show that a change on disk reaches the running hooks. The last test hands a
 * ready hook straight to a runner and checks how its answer steers an approval.
 */
#include "control/approvals/hook_settings.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "config/test_env.h"

namespace qm::control {
namespace {

namespace fs = std::filesystem;

// Supplies a workspace, a session folder, and runners whose notices collect in one list.
class HookServicesTest : public config::testenv::ConfigEnvTest {
 protected:
  HookServicesTest() {
    // Both folders must exist beforehand, since hook commands are started with one of them as
    // their working directory.
    fs::create_directories(ws());
    fs::create_directories(dir() / "sessions");
  }
  fs::path ws() const { return dir() / "ws"; }
  std::shared_ptr<hook::Runner> runner(std::vector<hook::ResolvedHook> hooks = {}) {
    return std::make_shared<hook::Runner>(std::move(hooks), ws().string(), nullptr,
                                          [this](const hook::Notice& n) { notices.push_back(n); });
  }
  hook::Settings settings(std::string_view event, std::string command) {
    hook::HookConfig c;
    c.Command = std::move(command);
    hook::Settings s;
    s.Hooks[std::string(event)] = {c};
    return s;
  }
  std::vector<hook::Notice> notices;
};

TEST_F(HookServicesTest, SaveRefusesPluginScopeAndMissingWorkspace) {
  HookServices svc{ws().string(), (dir() / "sessions").string(), runner(), ""};
  EXPECT_EQ(svc.SaveHooks("plugin", settings("Stop", "x")).error().Message(),
            "plugin hooks belong to their package; disable the plugin instead");
  // Neither the user's file nor the workspace's folder may appear: the plugin scope is refused
  // before anything is written.
  EXPECT_FALSE(fs::exists(quillmotHome() / "settings.json"));
  EXPECT_FALSE(fs::exists(ws() / ".quillmot"));
  HookServices noWorkspace{"", (dir() / "sessions").string(), runner(), ""};
  EXPECT_EQ(noWorkspace.SaveHooks("project", settings("Stop", "x")).error().Message(),
            "no project workspace to save project hooks into");
  EXPECT_EQ(svc.HookSettingsPath("project"), (ws() / ".quillmot" / "settings.json").string());
}

TEST_F(HookServicesTest, SaveReplacesTheRunningHooksAndForgetsRememberedNotices) {
  auto r = runner();
  HookServices svc{ws().string(), (dir() / "sessions").string(), r, ""};
  // The command fails with the same text on each call, which is what makes its notices repeats of
  // one another.
  ASSERT_TRUE(svc.SaveHooks("global", settings("PostToolUse", "echo same >&2; exit 1")).has_value());
  ASSERT_EQ(r->Hooks().size(), 1u);
  r->PostToolUse(Background(), "bash", "{}", "");
  r->PostToolUse(Background(), "bash", "{}", "");
  // Two identical failures give one notice, because the runner remembers what it has already told.
  EXPECT_EQ(notices.size(), 1u);
  ASSERT_TRUE(svc.SaveHooks("global", settings("PostToolUse", "echo same >&2; exit 1")).has_value());
  r->PostToolUse(Background(), "bash", "{}", "");
  // Saving the very same hook still replaces the set and clears that memory, so the third failure
  // is told again and the count goes from 1 to 2.
  EXPECT_EQ(notices.size(), 2u);
}

TEST_F(HookServicesTest, ProjectHooksNeedTheUsersTrust) {
  auto r = runner();
  HookServices svc{ws().string(), (dir() / "sessions").string(), r, ""};
  ASSERT_TRUE(svc.SaveHooks("project", settings("PreToolUse", "exit 2")).has_value());
  // The save succeeds and reloads, but the load withholds the project hook until it is trusted.
  // The runner is empty, and the tool call below is not blocked.
  EXPECT_TRUE(r->Hooks().empty());
  EXPECT_FALSE(r->PreToolUse(Background(), "bash", "{}").first);
  ASSERT_TRUE(svc.TrustProjectHooks().has_value());
  // No second save is needed: trusting reloads the runner, and the hook's exit code 2 now blocks
  // the call.
  EXPECT_TRUE(r->PreToolUse(Background(), "bash", "{}").first);
}

TEST_F(HookServicesTest, DryRunWithoutWorkspaceRunsInTheSessionFolder) {
  HookServices svc{"", (dir() / "sessions").string(), runner(), ""};
  hook::HookConfig c;
  c.Command = "pwd";
  auto res = svc.DryRunHook(Background(), c, "Stop");
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->Decision, "pass");
  // pwd ends its output with a newline, and the expected text has none, so Stdout must come back
  // trimmed.
  EXPECT_EQ(res->Stdout, (dir() / "sessions").string());
}

TEST_F(HookServicesTest, AllowingHookSkipsOnlyOrdinaryPrompts) {
  const fs::path script = dir() / "allow.sh";
  // The script reads its input to the end before answering, so the side writing the payload does
  // not meet a closed pipe. The stream is a temporary and closes with this statement; a script
  // still open for writing could fail to start.
  std::ofstream(script)
      << "#!/bin/bash\ncat >/dev/null\necho '{\"hookSpecificOutput\":{\"decision\":{\"behavior\":\"allow\"}}}'\n";
  // A newly written file has no execute bit, and the hook runs the script by its path.
  fs::permissions(script, fs::perms::owner_all);
  hook::ResolvedHook h;
  h.Event = "PermissionRequest";
  h.Command = script.string();
  h.Scope = "plugin";
  h.PayloadFormat = "claude";
  auto r = runner({h});
  // The hook gives the same allow each time; only the kind of request, or the missing runner in
  // the last call, changes the step.
  EXPECT_EQ(permissionRequestHookStep(Background(), r.get(), "bash", "ls", "{}", HumanDecision::Optional),
            HookPermissionStep::Allow);
  EXPECT_EQ(permissionRequestHookStep(Background(), r.get(), "config_write", "config.toml", "{}", HumanDecision::Fresh),
            HookPermissionStep::Prompt);
  EXPECT_EQ(permissionRequestHookStep(Background(), r.get(), "bash", "ls", "{}", HumanDecision::Required),
            HookPermissionStep::Prompt);
  EXPECT_EQ(permissionRequestHookStep(Background(), nullptr, "bash", "ls", "{}", HumanDecision::Optional),
            HookPermissionStep::Prompt);
}

}  // namespace
}  // namespace qm::control
