// The capability gate in a delivery turn: a required skill never called
// refuses the final answer with the ledger's text; once the skill ran, the
// gate passes and the recovery is counted.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "agent/capability_gate.h"

#include "agent/readiness.h"
#include "capability/audit.h"
#include "capability/ledger.h"
#include "agent/turn_rig_test.h"
#include "tool/fake_tool_test.h"

namespace qm::agent {
namespace {

using testing::ScriptedTurn;

// Takes the whole id, prefix included, and builds a route with one candidate. The preference test
// below reuses it by overwriting the policy.
capability::RouteDecision requireSkill(std::string id) {
  capability::RouteDecision d;
  capability::RouteCandidate c;
  c.Entry.ID = std::move(id);
  c.Policy = "require";
  c.Reason = "the user explicitly referenced this skill";
  d.Candidates.push_back(std::move(c));
  return d;
}

class CapabilityGateTest : public ::testing::Test {
 protected:
  // The scripted run_skill call needs a registered tool to land on.
  void SetUp() override { rig_.tools->Add(std::make_shared<tool::FakeTool>("run_skill")); }
  AgentRig rig_;
  ScopedBackoff backoff_;
  capability::AuditPtr audit_ = std::make_shared<capability::Audit>();
};

TEST_F(CapabilityGateTest, ARequiredSkillHoldsTheDeliveryTurnUntilItRan) {
  // The preset is what switches the gate on here; the agent made without it in the next test is
  // never held.
  auto agent = rig_.Make(rig_.Anthropic(), {.AgentPreset = "vedidadu", .CapabilityAudit = audit_});
  // Seeding comes before Run, as the gate judges the turn by the ledger's candidates.
  agent->SeedCapabilityRoute(requireSkill("skill:lint"));
  rig_.server.Enqueue(ScriptedTurn().Text("Done without it."));
  Error err = agent->Run(Background(), "please run /lint");
  // The refusal arrives as a typed error, so the reason and the missing check can be compared
  // separately from the message as a whole.
  const auto* fre = As<FinalReadinessError>(err);
  ASSERT_NE(fre, nullptr) << err;
  EXPECT_EQ(fre->Reason, "required capabilities not successfully invoked: skill:lint");
  EXPECT_EQ(fre->Missing, std::vector<std::string>{"capability"});
  EXPECT_EQ(audit_->Snapshot().RequireMissing, 1);

  // The continuation: the skill runs, and the answer passes.
  ASSERT_TRUE(agent->PrepareReadinessContinuation());
  // Replies are consumed in the order they are queued: the first makes the agent run the skill,
  // the second is the answer that meets the gate again.
  rig_.server.Enqueue(
      ScriptedTurn().ToolUse("c1", "run_skill", {R"({"name":"lint"})"}).StopReason("tool_use"));
  rig_.server.Enqueue(ScriptedTurn().Text("Linted."));
  Error ok = agent->Run(Background(), "continue");
  // A true Error means failure, so false is the passing case here.
  EXPECT_FALSE(ok) << ok;
  EXPECT_EQ(agent->CapabilityLedger()->Get("skill:lint")->Outcome, "succeeded");
  // The miss from the first run must survive into the second for this to be 1; seeding the route
  // again in between would clear it.
  EXPECT_EQ(audit_->Snapshot().RequireRecovered, 1);
  EXPECT_EQ(audit_->Snapshot().SkillInvocations, 1);
}

// Outside delivery the gate never holds; a preferred capability is reminded
// once, then gets the firmer text.
TEST_F(CapabilityGateTest, OutsideDeliveryNothingHoldsAndThePreferReminderComesOnce) {
  auto balanced = rig_.Make(rig_.Anthropic());
  balanced->SeedCapabilityRoute(requireSkill("skill:lint"));
  // The required skill has not run, so "" here comes from the missing preset and not from a
  // satisfied ledger.
  EXPECT_EQ(balanced->capabilityGateFailure(), "");

  auto agent = rig_.Make(rig_.Anthropic(), {.AgentPreset = "vedidadu", .CapabilityAudit = audit_});
  capability::RouteDecision d = requireSkill("skill:review");
  d.Candidates[0].Policy = "prefer";
  agent->SeedCapabilityRoute(d);
  // This call has a side effect: it marks the reminder as given, which is why the same call on the
  // next line returns the firmer text.
  EXPECT_TRUE(agent->capabilityGateFailure().starts_with("preferred capabilities not yet used;"));
  EXPECT_TRUE(agent->capabilityGateFailure().starts_with("preferred capabilities still unused after reminder;"));
  // Both checks count as misses, not just the reminder.
  EXPECT_EQ(audit_->Snapshot().PreferMissing, 2);
  // A new route clears the turn's reminder.
  agent->SeedCapabilityRoute(d);
  EXPECT_TRUE(agent->capabilityGateFailure().starts_with("preferred capabilities not yet used;"));
}

TEST(CapabilityIDTest, FromToolCalls) {
  // Rows hold tool name, raw arguments and expected id. The underscore spelling is mapped whether
  // it comes from the tool name or from the name argument. An MCP name splits after the server, so
  // further double underscores stay in the tool part: mcp__srv__tool__x gives srv/tool__x.
  // Incomplete MCP names give no id.
  const std::vector<std::tuple<std::string, std::string, std::string>> rows = {
      {"security_review", "{}", "skill:security-review"},
      {"review", R"({"name":" security_review "})", "skill:security-review"},
      {"explore", "not json", "skill:explore"},
      {"run_skill", "{}", ""},
      {"run_skill", R"({"name":"lint"})", "skill:lint"},
      {"use_capability", R"({"capability_id":" tool:grep "})", "tool:grep"},
      {"mcp__srv__tool__x", "{}", "mcp-tool:srv/tool__x"},
      {"mcp__srv", "{}", ""},
      {"mcp__", "{}", ""},
      {"grep", "{}", ""},
  };
  for (const auto& [name, args, want] : rows) EXPECT_EQ(capabilityIDFromToolCall(name, args), want) << name << args;
}

}  // namespace
}  // namespace qm::agent
