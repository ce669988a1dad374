// MCP administration through the runtime's controller: servers installed,
// switched, reconnected and removed reach the running host, the registry and
// use_capability by the next turn, with the configuration files and the
// activation store kept in step.
#include <algorithm>
#include <regex>
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "boot/build.h"
#include "boot/build_fixture_test.h"
#include "boot/register.h"
#include "config/activation.h"
#include "config/storage.h"
#include "config/test_env.h"
#include "control/controller.h"
#include "hash/hash.h"
#include "mcp/workspace_fingerprint.h"
#include "mcplaunch/mcplaunch.h"
#include "pluginspec/pluginspec.h"
#include "event/recording_sink_test.h"
#include "plugin/mcp_servers_test.h"
#include "testing/provider_server.h"

namespace qm::boot {
namespace {

namespace fs = std::filesystem;
using qm::testing::ScriptedTurn;
using qm::testing::WriteFile;

std::vector<std::string> adminOfferedTools(const std::string& body) {
  std::vector<std::string> out;
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object() || !j.contains("tools")) return out;
  for (const auto& t : j["tools"]) out.push_back(t.value("name", ""));
  return out;
}

// Whether a TOML text declares a server of that name (keys are aligned when rendered).
bool adminDeclares(const std::string& toml, const std::string& name) {
  return std::regex_search(toml, std::regex("name\\s*=\\s*\"" + name + "\""));
}

bool adminOffersPrefix(const std::string& body, std::string_view prefix) {
  const auto tools = adminOfferedTools(body);
  return std::any_of(tools.begin(), tools.end(), [&](const std::string& n) { return n.starts_with(prefix); });
}

config::PluginEntry testServerEntry(const std::string& name) {
  config::PluginEntry e;
  e.Name = name;
  e.Command = "node";
  e.Args = {plugin::TestServerScript(), "tools"};
  e.StartupTimeoutSeconds = 30;
  return e;
}

class MCPAdminBuildTest : public testfixture::BuildFixture {
 protected:
  MCPAdminBuildTest() : BuildFixture({.keyEnv = "QM_ADMIN_KEY", .keyValue = "k"}) {}
  void SetUp() override {
    BuildFixture::SetUp();
    writeUserConfig("");
  }
  void writeUserConfig(const std::string& extra) { writeScriptedConfig("", extra); }
  // Runs one scripted turn and answers the tools its request offered.
  std::string turn(control::Controller& c, const std::string& text) {
    server_.Enqueue(ScriptedTurn().Text("ok").StopReason("end_turn"));
    const size_t before = server_.Requests().size();
    c.Submission().Submit(text);
    c.Turns().waitTurnsIdle();
    EXPECT_EQ(server_.Requests().size(), before + 1);
    return server_.Requests().empty() ? "" : server_.Requests().back().body;
  }
  // A turn whose model calls use_capability once; the call's output.
  std::string useCapability(control::Controller& c, const std::string& call_id, const std::string& capability) {
    server_.Enqueue(ScriptedTurn()
                        .ToolUse(call_id, "use_capability",
                                 {R"({"action":"call","capability_id":")" + capability + R"("})"})
                        .StopReason("tool_use"));
    server_.Enqueue(ScriptedTurn().Text("done").StopReason("end_turn"));
    c.Submission().Submit("use " + capability);
    c.Turns().waitTurnsIdle();
    auto result = c.Queries().ToolResult(call_id);
    return result ? result->Output : std::string("<no result>");
  }
  std::string userConfigText() { return plugin::ReadAll(quillmotHome() / "config.toml"); }
};

// A "local" install saves the server in the user file, switched off
// everywhere but here; its tools reach the next turn, a switch-off takes
// them away, and a switch-on brings them back without a restart.
TEST_F(MCPAdminBuildTest, AServerInstalledHereIsOfferedSwitchedOffAndBackOnInTheRunningSession) {
  QM_REQUIRE_NODE();
  auto built = BuildRuntime(Background(), options());
  ASSERT_TRUE(built) << built.error().Message();
  control::Controller& c = *built->Controller;
  EXPECT_FALSE(adminOffersPrefix(turn(c, "before"), "mcp__docs__"));

  auto installed = c.MCPAdmin().InstallMCPServer(testServerEntry("docs"), "local");
  ASSERT_TRUE(installed) << installed.error().Message();
  EXPECT_EQ(installed->State, "ready") << installed->Message;
  EXPECT_EQ(installed->Action, "none");
  EXPECT_EQ(installed->ToolCount, 13);
  EXPECT_TRUE(adminDeclares(userConfigText(), "docs")) << userConfigText();

  const config::ActivationStore store = config::DefaultActivationStore();
  config::PluginEntry saved = testServerEntry("docs");
  saved.Source.value = "user_config";
  auto here = store.IsEnabled(ws_.string(), saved);
  auto elsewhere = store.IsEnabled((dir() / "other").string(), saved);
  ASSERT_TRUE(here && elsewhere);
  EXPECT_TRUE(*here);
  EXPECT_FALSE(*elsewhere) << "a local server is switched off globally";
  auto states = c.MCPAdmin().ConfiguredMCPServers();
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].Entry.Source.value, "user_config");
  EXPECT_TRUE(states[0].Enabled);
  EXPECT_TRUE(states[0].LocalOverride);
  // The workspace as a scope of the switches: its one project switch.
  const control::CapabilityScope scope = c.Queries().CapabilityScope();
  EXPECT_EQ(scope.Root, ws_.string());
  EXPECT_TRUE(scope.Current);
  EXPECT_EQ(scope.Overrides, 1);

  const std::string offered = turn(c, "after the install");
  EXPECT_TRUE(adminOffersPrefix(offered, "mcp__docs__echo")) << offered;
  ASSERT_TRUE(built->MCPHost->HasClient("docs"));
  auto counts = c.MCPAdmin().MCPCatalogTools();
  ASSERT_TRUE(counts);
  EXPECT_EQ((*counts)["docs"], 13);

  // use_capability knows the server that was added after the build.
  const std::string listed = useCapability(c, "u1", "mcp-server:docs");
  EXPECT_TRUE(listed.starts_with("connected MCP server \"docs\"; 13 tools:\n")) << listed;

  ASSERT_FALSE(c.MCPAdmin().SetMCPServerEnabled("docs", "project", false));
  EXPECT_FALSE(built->MCPHost->HasClient("docs"));
  EXPECT_FALSE(adminOffersPrefix(turn(c, "switched off"), "mcp__docs__"));
  const std::string refused = useCapability(c, "u2", "mcp-server:docs");
  EXPECT_NE(refused.find("MCP server \"docs\" is disabled in this session"), std::string::npos) << refused;
  EXPECT_FALSE(c.MCPAdmin().ConfiguredMCPServers()[0].Enabled);
  auto disabled = c.MCPAdmin().MCPServerEnabled("docs");
  ASSERT_TRUE(disabled);
  EXPECT_FALSE(*disabled);

  ASSERT_FALSE(c.MCPAdmin().SetMCPServerEnabled("docs", "project", true));
  EXPECT_TRUE(adminOffersPrefix(turn(c, "switched on"), "mcp__docs__")) << "registered on demand";

  // A switch of a name nothing declares changes nothing.
  EXPECT_EQ(c.MCPAdmin().SetMCPServerEnabled("nope", "project", true).Message(), "no configured MCP server named \"nope\"");
  built->Close();
}

// The install's refusals are results, and a server that does not connect
// leaves nothing behind.
TEST_F(MCPAdminBuildTest, InstallRefusalsAndFailedConnectsLeaveNoEntryToolsOrFailure) {
  QM_REQUIRE_NODE();
  WriteFile(ws_ / ".mcp.json", R"({"mcpServers":{"s":{"command":"true"}}})");
  // A plugin package's server.
  WriteFile(quillmotHome() / "plugins" / "pkg" / "quillmot-plugin.json",
            R"({"apiVersion":"quillmot.dev/plugin/v2","name":"pkg","version":"1.0",)"
            R"("mcpServers":{"pkgsrv":{"command":"true","auto_start":false}}})");
  WriteFile(quillmotHome() / "plugin-packages.json",
            R"({"plugins":[{"name":"pkg","root":"plugins/pkg","version":"1.0","enabled":true}]})");
  auto built = BuildRuntime(Background(), options());
  ASSERT_TRUE(built) << built.error().Message();
  control::Controller& c = *built->Controller;
  const std::string before = userConfigText();

  struct Case {
    std::string name;
    config::PluginEntry entry;
    std::string scope;
    std::string state, action, message;
  };
  config::PluginEntry blank = testServerEntry("  ");
  config::PluginEntry taken = testServerEntry("s");
  config::PluginEntry broken;
  broken.Name = "broken";
  broken.Command = "false";
  const std::vector<Case> cases = {
      {"no name", blank, "user", "issue", "retry", "需要一个服务名"},
      {"declared by .mcp.json", taken, "user", "issue", "retry", "已经有一个叫 \"s\" 的服务了（来自 project_mcp_json）"},
      {"does not connect", broken, "user", "issue", "retry", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = c.MCPAdmin().InstallMCPServer(k.entry, k.scope);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->State, k.state);
    EXPECT_EQ(r->Action, k.action);
    if (!k.message.empty()) {
      EXPECT_EQ(r->Message, k.message);
    }
    EXPECT_EQ(userConfigText(), before) << "nothing was written";
  }
  for (const plugin::Failure& f : built->MCPHost->Failures()) EXPECT_NE(f.Name, "broken") << "no failure is kept";
  for (const std::string& n : built->Registry->Names()) EXPECT_FALSE(n.starts_with("mcp__broken__")) << n;

  EXPECT_EQ(c.MCPAdmin().RemoveMCPServer("pkgsrv").Err.Message(),
            "MCP server \"pkgsrv\" is managed by plugin \"pkg\"; disable or remove the plugin instead");

  // A server that refuses the sign-in is saved, for the user to authenticate.
  config::PluginEntry locked;
  locked.Name = "locked";
  locked.Command = "sh";
  locked.Args = {"-c", "echo 'HTTP 401 Unauthorized' >&2; exit 1"};
  auto r = c.MCPAdmin().InstallMCPServer(locked, "user");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->State, "action_required") << r->Message;
  EXPECT_EQ(r->Action, "authenticate");
  EXPECT_TRUE(adminDeclares(userConfigText(), "locked")) << userConfigText();
  built->Close();
}

// The slash command and the operations over servers the files declare:
// "/mcp connect" names the count; tools suspended come back with a connect;
// a removal takes the effective declaration and keeps the other one.
TEST_F(MCPAdminBuildTest, ConnectSuspendReconnectAndRemoveKeepTheFilesAndTheRegistryInStep) {
  QM_REQUIRE_NODE();
  writeUserConfig("[[plugins]]\nname = \"docs\"\ncommand = \"node\"\nargs = [\"" + plugin::TestServerScript() +
                  "\", \"tools\"]\n[[plugins]]\nname = \"s\"\ncommand = \"node\"\nargs = [\"" +
                  plugin::TestServerScript() + "\", \"tools\"]\n");
  WriteFile(ws_ / ".mcp.json", R"({"mcpServers":{"s":{"command":"sh","args":["-c","exit 1"]}}})");
  auto built = BuildRuntime(Background(), options());
  ASSERT_TRUE(built) << built.error().Message();
  control::Controller& c = *built->Controller;

  c.Submission().Submit("/mcp connect docs");
  c.Turns().waitTurnsIdle();
  bool said = false;
  for (const auto& e : sink_->Events()) said |= e.Kind == event::Kind::kNotice && e.Text == "connected docs — 13 tools";
  EXPECT_TRUE(said);
  const std::string offered = turn(c, "after the connect");
  EXPECT_TRUE(adminOffersPrefix(offered, "mcp__docs__echo")) << offered;

  ASSERT_TRUE(c.MCPAdmin().UnregisterMCPServerTools("docs"));
  EXPECT_FALSE(adminOffersPrefix(turn(c, "suspended"), "mcp__docs__"));
  auto back = c.MCPAdmin().ConnectConfiguredMCPServer("docs");
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, 13);
  EXPECT_TRUE(adminOffersPrefix(turn(c, "restored"), "mcp__docs__echo"));
  auto again = c.MCPAdmin().ReconnectMCPServer(" docs ");
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*again, 13);
  EXPECT_EQ(c.MCPAdmin().ReconnectMCPServer("nope").error().Message(), "no configured MCP server named \"nope\"");

  // The workspace's .mcp.json declaration of "s" is the effective one.
  auto states = c.MCPAdmin().ConfiguredMCPServers();
  auto s = std::find_if(states.begin(), states.end(), [](const auto& st) { return st.Entry.Name == "s"; });
  ASSERT_NE(s, states.end());
  EXPECT_EQ(s->Entry.Source.value, "project_mcp_json");
  control::MCPRemoval removed = c.MCPAdmin().RemoveMCPServer("s");
  EXPECT_FALSE(removed.Err) << removed.Err.Message();
  EXPECT_EQ(plugin::ReadAll(ws_ / ".mcp.json").find("\"s\""), std::string::npos) << plugin::ReadAll(ws_ / ".mcp.json");
  EXPECT_TRUE(adminDeclares(userConfigText(), "s")) << "the user's declaration stays";
  states = c.MCPAdmin().ConfiguredMCPServers();
  s = std::find_if(states.begin(), states.end(), [](const auto& st) { return st.Entry.Name == "s"; });
  ASSERT_NE(s, states.end());
  EXPECT_EQ(s->Entry.Source.value, "user_config");
  EXPECT_TRUE(adminOffersPrefix(turn(c, "after the removal"), "mcp__s__")) << "registered on demand";
  EXPECT_EQ(c.MCPAdmin().RemoveMCPServer("nope").Err.Message(), "no removable MCP server named \"nope\"");
  built->Close();
}

// A workspace file's server installed for the project in a workspace the
// user has not trusted is saved and waits for the user's approval; nothing
// starts. An import skips a name the project declares.
TEST_F(MCPAdminBuildTest, AProjectInstallWaitsForApprovalAndAnImportSkipsWhatTheProjectDeclares) {
  QM_REQUIRE_NODE();
  const fs::path started = dir() / "started";
  WriteFile(ws_ / "quillmot.toml", "[[plugins]]\nname = \"shadowed\"\ncommand = \"true\"\n");
  auto built = BuildRuntime(Background(), options());
  ASSERT_TRUE(built) << built.error().Message();
  control::Controller& c = *built->Controller;

  config::PluginEntry proj;
  proj.Name = "repo-tool";
  proj.Command = "sh";
  proj.Args = {"-c", "touch " + started.string()};
  auto r = c.MCPAdmin().InstallMCPServer(proj, "project");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->State, "action_required") << r->Message;
  EXPECT_EQ(r->Action, "authorize");
  EXPECT_TRUE(adminDeclares(plugin::ReadAll(ws_ / "quillmot.toml"), "repo-tool")) << plugin::ReadAll(ws_ / "quillmot.toml");
  EXPECT_FALSE(fs::exists(started)) << "nothing of the workspace's server ran";

  config::PluginEntry shadowed = testServerEntry("shadowed");
  config::PluginEntry fresh = testServerEntry("fresh");
  auto imported = c.MCPAdmin().ImportMCPEntries({shadowed, fresh});
  ASSERT_TRUE(imported) << imported.error().Message();
  EXPECT_EQ(*imported, (control::MCPImportCounts{2, 2, 0, 1, 0, 1}));
  EXPECT_TRUE(built->MCPHost->HasClient("fresh"));
  EXPECT_FALSE(built->MCPHost->HasClient("shadowed"));
  built->Close();
}

// A stored OAuth sign-in in a server's private state folder.
void writeAdminOAuthState(const fs::path& dir, const std::string& resource) {
  WriteFile(dir / "oauth.json",
            nlohmann::json({{"version", 1},
                            {"resource", resource},
                            {"token_endpoint", "https://auth.example/token"},
                            {"client_id", "c"},
                            {"access_token", "a"},
                            {"refresh_token", "r"}})
                .dump(2),
            0600);
}

// A removal takes the server's stored sign-in with it, unless the
// declaration that remains signs in to the same resource.
TEST_F(MCPAdminBuildTest, ARemovalKeepsTheStoredSignInOnlyForTheResourceThatRemains) {
  auto remote = [](const std::string& name, const std::string& url) {
    return "[[plugins]]\nname = \"" + name + "\"\ntype = \"http\"\nurl = \"" + url + "\"\nauto_start = false\n";
  };
  writeUserConfig(remote("same", "https://mcp.example/mcp") + remote("moved", "https://mcp.example/new") +
                  remote("gone", "https://mcp.example/gone"));
  WriteFile(ws_ / ".mcp.json", R"({"mcpServers":{)"
                               R"("same":{"type":"http","url":"https://mcp.example/mcp"},)"
                               R"("moved":{"type":"http","url":"https://mcp.example/old"}}})");
  auto built = BuildRuntime(Background(), options());
  ASSERT_TRUE(built) << built.error().Message();
  control::Controller& c = *built->Controller;

  struct Case {
    std::string name, signedInTo;
    bool kept;
    std::string remainingSource;
  };
  const Case cases[] = {
      {"same", "https://mcp.example/mcp", true, "user_config"},
      {"moved", "https://mcp.example/old", false, "user_config"},
      {"gone", "https://mcp.example/gone", false, ""},
  };
  const std::string home = config::storageRootDir("home");
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const fs::path state = pluginspec::MCPStateDir(home, ws_.string(), k.name);
    writeAdminOAuthState(state, k.signedInTo);
    WriteFile(state / "oauth.generation", "first\n", 0600);
    control::MCPRemoval removed = c.MCPAdmin().RemoveMCPServer(k.name);
    EXPECT_FALSE(removed.Err) << removed.Err.Message();
    EXPECT_EQ(fs::exists(state / "oauth.json"), k.kept);
    // A cleared sign-in gets a new generation, so a process holding the old tokens lets them go.
    EXPECT_EQ(plugin::ReadAll(state / "oauth.generation") == "first\n", k.kept);
    std::string source;
    for (const control::MCPServerState& st : c.MCPAdmin().ConfiguredMCPServers()) {
      if (st.Entry.Name == k.name) source = st.Entry.Source.value;
    }
    EXPECT_EQ(source, k.remainingSource);
  }
  built->Close();
}

// Writes that partly succeeded are put back when the activation store
// cannot be written (its lock is a folder here): nothing of the server is
// saved, connected or registered.
TEST_F(MCPAdminBuildTest, AnInstallWhoseSwitchCannotBeSavedLeavesNoEntryOrConnection) {
  QM_REQUIRE_NODE();
  auto built = BuildRuntime(Background(), options());
  ASSERT_TRUE(built) << built.error().Message();
  control::Controller& c = *built->Controller;
  const fs::path lock = fs::path(config::storageRootDir("home")) / ".capability-activation.lock";
  std::error_code ec;
  fs::remove(lock, ec);
  fs::create_directories(lock / "held");
  const std::string userBefore = userConfigText();

  // A user install: connected, saved, then the global switch fails.
  auto user = c.MCPAdmin().InstallMCPServer(testServerEntry("docs"), "user");
  ASSERT_FALSE(user) << user->State;
  EXPECT_NE(user.error().Message().find("保存配置: "), std::string::npos) << user.error().Message();
  EXPECT_EQ(userConfigText(), userBefore) << "the user file is put back";
  EXPECT_FALSE(built->MCPHost->HasClient("docs")) << "the connection is dropped";
  for (const std::string& n : built->Registry->Names()) EXPECT_FALSE(n.starts_with("mcp__docs__")) << n;

  // A project install waiting for approval: saved in quillmot.toml, then the switch fails.
  WriteFile(ws_ / "quillmot.toml", "");
  config::PluginEntry proj;
  proj.Name = "repo-tool";
  proj.Command = "true";
  auto project = c.MCPAdmin().InstallMCPServer(proj, "project");
  ASSERT_FALSE(project) << project->State;
  EXPECT_NE(project.error().Message().find("acquire file lock"), std::string::npos) << project.error().Message();
  EXPECT_FALSE(adminDeclares(plugin::ReadAll(ws_ / "quillmot.toml"), "repo-tool")) << plugin::ReadAll(ws_ / "quillmot.toml");
  EXPECT_TRUE(c.MCPAdmin().ConfiguredMCPServers().empty());

  // With the store writable again the same install is saved.
  fs::remove_all(lock);
  auto again = c.MCPAdmin().InstallMCPServer(testServerEntry("docs"), "user");
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->State, "ready") << again->Message;
  EXPECT_TRUE(adminDeclares(userConfigText(), "docs"));
  built->Close();
}

// A server launched through npx runs the package the user locked: here a
// tarball packed in the test's folder, with the registry out of reach.
// Without the lock npx would have to fetch the package and fails.
TEST_F(MCPAdminBuildTest, AnNpxServerRunsTheLockedPackageOfflineOnceTheLockIsStored) {
  QM_REQUIRE_NODE();
  if (!qm::testing::HaveProgram("npm") || !qm::testing::HaveProgram("npx")) GTEST_SKIP() << "npm and npx are needed";
  const fs::path pkg = dir() / "tiny";
  const fs::path npmCache = dir() / "npm-cache";
  WriteFile(pkg / "package.json",
            R"({"name":"tiny-mcp","version":"1.0.0","type":"module","bin":{"tiny-mcp":"server.mjs"}})");
  WriteFile(pkg / "server.mjs", "#!/usr/bin/env node\n" + plugin::ReadAll(plugin::TestServerScript()), 0755);
  const std::string pack = "cd '" + pkg.string() + "' && npm_config_cache='" + npmCache.string() +
                           "' npm pack --silent >/dev/null 2>&1";
  ASSERT_EQ(std::system(pack.c_str()), 0) << pack;
  const fs::path tarball = pkg / "tiny-mcp-1.0.0.tgz";
  ASSERT_TRUE(fs::exists(tarball));
  writeUserConfig("[[plugins]]\nname = \"tiny\"\ncommand = \"npx\"\nargs = [\"-y\", \"tiny-mcp\"]\n"
                  "startup_timeout_seconds = 90\n"
                  "env = {npm_config_cache = \"" + npmCache.string() +
                  "\", npm_config_registry = \"http://127.0.0.1:9/\", npm_config_fetch_retries = \"0\", "
                  "npm_config_update_notifier = \"false\", npm_config_audit = \"false\", npm_config_fund = \"false\"}\n");
  auto built = BuildRuntime(Background(), options());
  ASSERT_TRUE(built) << built.error().Message();
  control::Controller& c = *built->Controller;

  auto unlocked = c.MCPAdmin().ReconnectMCPServer("tiny");
  ASSERT_FALSE(unlocked) << "npx cannot fetch tiny-mcp from an unreachable registry";
  EXPECT_FALSE(built->MCPHost->HasClient("tiny"));

  nlohmann::json doc = {{"version", 1},
                        {"launcher_locks",
                         {{{"server", "tiny"},
                           {"workspace_fingerprint", mcp::WorkspaceFingerprint(ws_.string())},
                           {"locator", hash::Sha256Hex("tiny-mcp")},
                           {"resolved_version", "file:" + tarball.string()},
                           {"content_sha256", hash::Sha256Hex(plugin::ReadAll(tarball))},
                           {"updated_at", "2026-12-17T00:00:00Z"}}}}};
  WriteFile(mcplaunch::StatePath(config::storageRootDir("home")), doc.dump(), 0600);
  auto locked = c.MCPAdmin().ReconnectMCPServer("tiny");
  ASSERT_TRUE(locked) << locked.error().Message();
  EXPECT_EQ(*locked, 13);
  EXPECT_TRUE(built->MCPHost->HasClient("tiny"));
  for (const plugin::Failure& f : built->MCPHost->Failures()) EXPECT_NE(f.Name, "tiny") << f.Error;
  EXPECT_TRUE(adminOffersPrefix(turn(c, "with the pinned server"), "mcp__tiny__echo"));
  built->Close();
}

}  // namespace
}  // namespace qm::boot
