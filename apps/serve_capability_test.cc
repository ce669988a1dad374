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

// The research skill answers to the user's own words about their documents:
// "specification" suggests it, the everyday "standard" does not.
TEST_F(ServeCapability, TheResearchSkillIsSuggestedForASpecificationNotForTheStandardLibrary) {
  struct Case {
    std::string input;
    bool suggested;
  };
  for (const Case& c : std::vector<Case>{{"check our parser against the specification", true},
                                         {"use the standard library", false}}) {
    const size_t before = provider_.Requests().size();
    const std::string answer = "answered: " + c.input;
    provider_.Enqueue(ScriptedTurn().Text(answer).StopReason("end_turn"));
    submit(c.input, answer);
    auto reqs = provider_.Requests();
    ASSERT_GT(reqs.size(), before) << c.input;
    const json body = json::parse(reqs[before].body);
    std::string user;
    for (const json& m : body["messages"])
      if (m.value("role", "") == "user" && m["content"].is_string()) user = m["content"].get<std::string>();
    EXPECT_EQ(user.find("- skill:research suggest:") != std::string::npos, c.suggested) << c.input << "\n" << user;
  }
}

// A refusal of a skill tool is the tool's own text: an argument the tool takes
// but its schema keeps from the model is not called unknown.
TEST_F(ServeCapability, ASkillToolsRefusalGainsNoHintAboutArgumentsItTakes) {
  provider_.Enqueue(
      ScriptedTurn()
          .ToolUse("s1", "run_skill",
                   {R"({"name":"explore","arguments":"x","continue_from":"sa_1","fork_from":"sa_2"})"})
          .ToolUse("s2", "explore", {R"({"task":"x","continue_from":"sa_1","fork_from":"sa_2"})"})
          .StopReason("tool_use"));
  provider_.Enqueue(ScriptedTurn().Text("done").StopReason("end_turn"));
  submit("go", "done");
  for (const auto& [id, want] : std::vector<std::pair<std::string, std::string>>{
           {"s1", "run_skill: continue_from and fork_from are mutually exclusive; pass only continue_from"},
           {"s2", "explore: continue_from and fork_from are mutually exclusive; pass only continue_from"}}) {
    const std::string result = toolResult(id);
    EXPECT_NE(result.find(want), std::string::npos) << result;
    EXPECT_EQ(result.find("is not a parameter"), std::string::npos) << result;
  }
}

}  // namespace
}  // namespace qm
