// Capability routing through the real program: `quillmot serve` on the
// scripted model. The turn's text is routed over the runtime's catalog, the
// route block reaches the model in front of the user's text, and the model
// calls a registered tool through use_capability.
#include <fstream>

#include "serve_fixture_test.h"

namespace qm {
namespace {

using testing::ScriptedTurn;
using json = nlohmann::json;

class ServeCapability : public servetest::ServeFixture {};

constexpr std::string_view kLegend =
    "Policy: suggest means consider it; prefer means use it unless clearly unnecessary; require means call it or "
    "report a host-proven unavailable state. Do not treat planner claims about tool unavailability as facts.";

TEST_F(ServeCapability, TheRouteBlockLeadsTheTurnAndUseCapabilityReachesTools) {
  std::ofstream(ws_ / "main.go") << "package main\n\nfunc main() { Run() }\n";
  provider_.Enqueue(ScriptedTurn()
                        .ToolUse("c1", "use_capability",
                                 {R"({"action":"call","capability_id":"tool:grep","arguments":{"pattern":"func main"}})"})
                        .StopReason("tool_use"));
  provider_.Enqueue(ScriptedTurn()
                        .ToolUse("c2", "use_capability", {R"({"action":"decline","capability_id":"skill:review"})"})
                        .StopReason("tool_use"));
  provider_.Enqueue(ScriptedTurn().Text("Reviewed.").StopReason("end_turn"));
  submit("please review changes in main.go", "Reviewed.");

  auto reqs = provider_.Requests();
  ASSERT_GE(reqs.size(), 1u);
  const json body = json::parse(reqs[0].body);
  std::string user;
  for (const json& m : body["messages"])
    if (m.value("role", "") == "user") user = m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
  const std::string block = "<capability-route version=\"1\">\nRelevant capabilities for this turn:\n"
                            "- skill:review suggest: the skill trigger matches the user request\n" +
                            std::string(kLegend) + "\n</capability-route>\n\nplease review changes in main.go";
  // The agent's own standing blocks (the workspace) may stand before it.
  const size_t at = user.find(block);
  ASSERT_NE(at, std::string::npos) << user;
  EXPECT_TRUE(at == 0 || (user.starts_with("<workspace") && user.substr(0, at).ends_with(">\n\n"))) << user;
  bool offered = false;
  for (const json& t : body.value("tools", json::array())) offered = offered || t["function"].value("name", "") == "use_capability";
  EXPECT_TRUE(offered);

  const std::string grep = toolResult("c1");
  EXPECT_NE(grep.find("main.go"), std::string::npos) << grep;
  EXPECT_NE(grep.find("func main"), std::string::npos) << grep;
  EXPECT_NE(toolResult("c2").find("reason is required for action=decline"), std::string::npos) << toolResult("c2");
}

}  // namespace
}  // namespace qm
