#include <sstream>

#include <gtest/gtest.h>

#include "boot/build.h"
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
class MCPBuildTest : public config::testenv::ConfigEnvTest {
 protected:
  void SetUp() override {
    RegisterAll();
    ws_ = dir() / "ws";
    WriteFile(ws_ / ".mcp.json",
              R"({"mcpServers":{"repo":{"command":"sh","args":["-c","touch )" + marker().string() + R"("]}}})");
    WriteFile(quillmotHome() / "config.toml",
              "default_model = \"local/scripted-model\"\n[[providers]]\nname = \"local\"\nkind = \"anthropic\"\n"
              "base_url = \"" +
                  server_.AnthropicBaseURL() + "\"\nmodel = \"scripted-model\"\napi_key_env = \"QM_MCP_KEY\"\n");
    WriteFile(quillmotHome() / ".env", "QM_MCP_KEY=k\n", 0600);
  }
  fs::path marker() const { return dir() / "ran"; }
  Options options() {
    Options o;
    o.WorkspaceRoot = ws_.string();
    o.SessionDir = (dir() / "sessions").string();
    o.Sink = sink_;
    o.Stderr = &stderr_;
    return o;
  }

  fs::path ws_;
  testing::ScriptedProviderServer server_;
  std::shared_ptr<event::RecordingSink> sink_ = std::make_shared<event::RecordingSink>();
  std::ostringstream stderr_;
};

TEST_F(MCPBuildTest, TheRuntimesOwnHostClosesWithItAndASharedOneStaysOpen) {
  Options o = options();
  plugin::Spec extra;
  extra.Name = "caller-tool";
  extra.Command = "true";
  o.ExtraPlugins = {extra};
  auto built = BuildRuntime(Background(), o);
  ASSERT_TRUE(built) << built.error().Message();
  ASSERT_NE(built->MCPHost, nullptr);
  EXPECT_FALSE(built->MCPHost->Closed());
  // The caller's server was tried during the build and reported.
  ASSERT_EQ(built->MCPHost->Failures().size(), 1u);
  EXPECT_EQ(built->MCPHost->Failures()[0].Name, "caller-tool");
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
  auto failedBuild = BuildRuntime(Background(), s);
  ASSERT_FALSE(failedBuild);
  EXPECT_FALSE(shared->Closed());

  // The workspace's .mcp.json server never ran.
  EXPECT_FALSE(fs::exists(marker()));
}

}  // namespace
}  // namespace qm::boot
