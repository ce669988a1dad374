// The runtime's executor gate as the agent's tool calls ask it: a call that
// asks only the deny list (a tool of an authorised MCP server) still meets
// the deny rules of the configuration.
#include <atomic>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "boot/build.h"
#include "boot/build_fixture_test.h"
#include "control/controller.h"
#include "testing/provider_server.h"
#include "tool/fake_tool_test.h"
#include "tool/registry.h"

namespace qm::boot {
namespace {

using qm::testing::ScriptedTurn;

// A non-destructive tool of an MCP server the user authorised.
class authorisedMCPTool : public tool::FakeMCPTool, public tool::MCPServerAuthorization {
 public:
  authorisedMCPTool() : FakeMCPTool("mcp__srv__wipe", "srv", "wipe") {}
  bool MCPServerAuthorized() const override { return true; }
  Result<std::string> Execute(const Context& ctx, std::string_view args) override {
    runs.fetch_add(1);
    return FakeMCPTool::Execute(ctx, args);
  }
  std::atomic<int> runs{0};
};

class ExecutorGateBuildTest : public testfixture::BuildFixture {};

TEST_F(ExecutorGateBuildTest, ADenyRuleHoldsForAToolOfAnAuthorisedMCPServer) {
  writeScriptedConfig("[permissions]\ndeny = [\"mcp__srv__wipe\"]\n");
  auto built = BuildRuntime(Background(), options());
  ASSERT_TRUE(built) << built.error().Message();
  auto wipe = std::make_shared<authorisedMCPTool>();
  built->Registry->Add(wipe);

  server_.Enqueue(ScriptedTurn().ToolUse("c1", "mcp__srv__wipe", {"{}"}).StopReason("tool_use"));
  server_.Enqueue(ScriptedTurn().Text("done").StopReason("end_turn"));
  submit(*built, "wipe it");
  built->Controller->Turns().waitTurnsIdle();

  EXPECT_EQ(wipe->runs.load(), 0);
  auto result = built->Controller->Queries().ToolResult("c1");
  ASSERT_TRUE(result);
  EXPECT_NE(result->Output.find("denied by permission policy"), std::string::npos) << result->Output;
  built->Close();
}

}  // namespace
}  // namespace qm::boot
