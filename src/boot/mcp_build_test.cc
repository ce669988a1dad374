/*
 * Builds whole runtimes over a workspace whose .mcp.json declares a server, and checks who closes
 * the MCP host and when a server process may start. The fixture writes the configuration, a test
 * calls BuildRuntime, and the result is judged by the host's failure records, the registry's tools
 * and files the server commands touch. Trust and the workspace files outlast a single runtime, so
 * the order of builds within a test matters.
 */
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "boot/build.h"
#include "boot/build_fixture_test.h"
#include "control/approvals/hook_settings.h"
#include "plugin/mcp_servers_test.h"
#include "boot/register.h"
#include "config/test_env.h"
#include "event/recording_sink_test.h"
#include "testing/provider_server.h"

namespace qm::boot {
namespace {

namespace fs = std::filesystem;
using qm::testing::WriteFile;

// The MCP host of a runtime: made by the build and closed with it, or the
// caller's and left open; a workspace's own servers do not start.
class MCPBuildTest : public testfixture::BuildFixture {
 protected:
  MCPBuildTest() : BuildFixture({.createWorkspace = false, .keyEnv = "QM_MCP_KEY", .keyValue = "k"}) {}
  void SetUp() override {
    BuildFixture::SetUp();
    // The command does nothing but create the marker file, so the file's existence tells whether
    // the server was ever launched.
    WriteFile(ws_ / ".mcp.json",
              R"({"mcpServers":{"repo":{"command":"sh","args":["-c","touch )" + marker().string() + R"("]}}})");
    writeScriptedConfig();
  }
  fs::path marker() const { return dir() / "ran"; }
};

TEST_F(MCPBuildTest, TheRuntimesOwnHostClosesWithItAndASharedOneStaysOpen) {
  Options o = options();
  plugin::Spec extra;
  extra.Name = "caller-tool";
  // This command exits at once without answering as a server, so connecting to it fails and leaves
  // a failure to look for.
  extra.Command = "true";
  o.ExtraPlugins = {extra};
  auto built = BuildRuntime(Background(), o);
  ASSERT_TRUE(built) << built.error().Message();
  ASSERT_NE(built->MCPHost, nullptr);
  EXPECT_FALSE(built->MCPHost->Closed());
  // The caller's server was tried during the build and reported.
  // The workspace's own server is refused for want of the user's trust.
  std::map<std::string, plugin::Failure> failures;
  // Keyed by name so that the checks do not depend on the order in which failures were recorded.
  for (const plugin::Failure& f : built->MCPHost->Failures()) failures[f.Name] = f;
  ASSERT_TRUE(failures.contains("caller-tool"));
  ASSERT_TRUE(failures.contains("repo"));
  EXPECT_TRUE(failures["repo"].RequiresLaunchApproval);
  // Exactly one such notice is expected: the refused workspace server has a failure record but
  // must not be announced as a failed start.
  int failed = 0;
  for (const auto& e : sink_->Events()) {
    if (e.Kind == event::Kind::kNotice && e.Text == "An MCP server failed to start.") {
      ++failed;
      EXPECT_TRUE(e.Detail.starts_with("mcp caller-tool: ")) << e.Detail;
    }
  }
  EXPECT_EQ(failed, 1);
  built->Close();
  EXPECT_TRUE(built->MCPHost->Closed());

  // With a shared host the assembly does not own it, so closing the runtime must leave it open for
  // the caller.
  auto shared = std::make_shared<plugin::Host>();
  Options s = options();
  s.SharedHost = shared;
  auto second = BuildRuntime(Background(), s);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->MCPHost, shared);
  second->Close();
  EXPECT_FALSE(shared->Closed());

  // A build that fails after its MCP step leaves the caller's host open too.
  WriteFile(quillmotHome() / "config.toml",
            "default_model = \"local/scripted-model\"\n[agent]\nplanner_model = \"plan/p\"\n[[providers]]\n"
            "name = \"local\"\nkind = \"anthropic\"\nbase_url = \"" +
                server_.AnthropicBaseURL() +
                "\"\nmodel = \"scripted-model\"\napi_key_env = \"QM_MCP_KEY\"\n[[providers]]\nname = \"plan\"\n"
                "kind = \"nope\"\nbase_url = \"http://127.0.0.1:9\"\nmodel = \"p\"\n");
  // The options still carry the shared host; the planner's provider now has the kind "nope", which
  // makes this build fail.
  auto failedBuild = BuildRuntime(Background(), s);
  ASSERT_FALSE(failedBuild);
  EXPECT_FALSE(shared->Closed());

  // The workspace's .mcp.json server never ran.
  EXPECT_FALSE(fs::exists(marker()));
}

// A workspace's own server starts only after the user trusted this
// workspace's servers, and only as they were when trusted.
TEST_F(MCPBuildTest, AWorkspaceServerStartsOnlyOnceTrusted) {
  QM_REQUIRE_NODE();
  const fs::path started = ws_ / "started";
  // The mode is the last argument of the launch command, so changing it alters the declared launch
  // while the server keeps its name.
  auto writeServer = [&](const std::string& mode) {
    WriteFile(ws_ / ".mcp.json", R"({"mcpServers":{"repo":{"command":"sh","args":["-c","touch started; exec node )" +
                                     plugin::TestServerScript() + " " + mode + R"("]}}})");
  };
  writeServer("tools");
  auto connectOf = [](const BuildResult& b) { return b.Registry->Get("mcp__repo__connect"); };

  auto built = BuildRuntime(Background(), options());
  ASSERT_TRUE(built) << built.error().Message();
  auto connect = connectOf(*built);
  ASSERT_TRUE(connect);
  // An explicit connect call does not stand in for trust: it fails with an error saying where the
  // server was declared.
  auto refused = connect->Execute(Background(), "{}");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("is declared by this workspace"), std::string::npos)
      << refused.error().Message();
  ASSERT_EQ(built->MCPHost->Failures().size(), 1u);
  EXPECT_TRUE(built->MCPHost->Failures()[0].RequiresLaunchApproval);
  built->Close();
  EXPECT_FALSE(fs::exists(started));

  control::HookServices hooks;
  hooks.workspaceRoot = ws_.string();
  // The grant goes through a separate object that knows only the workspace root, so the next build
  // has to find it in stored state.
  ASSERT_TRUE(hooks.TrustProjectMCPServers().has_value());
  auto trusted = BuildRuntime(Background(), options());
  ASSERT_TRUE(trusted) << trusted.error().Message();
  // The server starts in the background and its tools arrive after BuildRuntime has returned,
  // hence the polling; a timeout prints the first recorded failure.
  ASSERT_TRUE(plugin::Eventually([&] { return trusted->Registry->Get("mcp__repo__echo") != nullptr; }))
      << (trusted->MCPHost->Failures().empty() ? "" : trusted->MCPHost->Failures()[0].Error);
  EXPECT_TRUE(fs::exists(started));
  auto echo = trusted->Registry->Get("mcp__repo__echo")->Execute(Background(), R"({"message":"hi"})");
  EXPECT_EQ(echo.value_or(echo.error().Message()), "Echo: hi");
  trusted->Close();

  // Other arguments: untrusted again.
  fs::remove(started);
  writeServer("log");
  auto changed = BuildRuntime(Background(), options());
  ASSERT_TRUE(changed) << changed.error().Message();
  ASSERT_TRUE(connectOf(*changed));
  EXPECT_FALSE(connectOf(*changed)->Execute(Background(), "{}"));
  changed->Close();
  EXPECT_FALSE(fs::exists(started));
  // The grant outlives the runtimes that used it, so the test takes it back.
  ASSERT_TRUE(hooks.RevokeProjectMCPServersTrust().has_value());
}

}  // namespace
}  // namespace qm::boot
