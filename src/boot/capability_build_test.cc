// Capability routing in the assembled runtime: every agent has its own
// use_capability, the controller routes each fresh turn into the agents'
// ledgers, and in the delivery preset a required skill holds the turn.
#include <sstream>

#include <gtest/gtest.h>

#include "agent/capability/use_capability.h"
#include "boot/build.h"
#include "boot/build_fixture_test.h"
#include "boot/register.h"
#include "config/test_env.h"
#include "event/recording_sink_test.h"
#include "testing/provider_server.h"

namespace qm::boot {
namespace {

namespace fs = std::filesystem;
using qm::testing::ScriptedTurn;
using qm::testing::WriteFile;

// Each test gets a git workspace with a "greet" skill and a scripted provider. The skill's front
// matter has no name, so "greet" comes from its directory. The skill is written in SetUp, before a
// test calls BuildRuntime.
class CapabilityBuildTest : public testfixture::BuildFixture {
 protected:
  CapabilityBuildTest() : BuildFixture({.git = true, .keyEnv = "QM_CAP_KEY"}) {}
  void SetUp() override {
    BuildFixture::SetUp();
    WriteFile(ws_ / ".quillmot" / "skills" / "greet" / "SKILL.md",
              "---\ndescription: Says hello\n---\nSay hello to the user.\n");
    writeScriptedConfig();
  }
  Options options() {
    Options o = BuildFixture::options();
    o.HeadlessApprovalMode = "yolo";
    return o;
  }
  // Searches the raw bodies of all requests so far, whichever agent sent them. Choose phrases
  // without quotes or newlines, since JSON escapes those and the match would fail.
  bool sent(std::string_view text) {
    for (const auto& r : server_.Requests())
      if (r.body.find(text) != std::string::npos) return true;
    return false;
  }
};

// Covers the wiring first, then one routed turn: the prompt names "review" as a plain word,
// without a slash, which yields a suggestion and not a requirement, so a single scripted answer
// can end the turn.
TEST_F(CapabilityBuildTest, TheExecutorsProxySharesItsLedgerAndEachTurnIsRouted) {
  auto built = BuildRuntime(Background(), options());
  ASSERT_TRUE(built) << built.error().Message();
  auto proxy = std::dynamic_pointer_cast<agent::UseCapabilityTool>(built->Registry->Get("use_capability"));
  ASSERT_TRUE(proxy);
  // These compare pointers: the proxy and the executor must hold the same object, since two
  // separate ledgers with equal contents would drift apart as soon as one is written.
  EXPECT_EQ(proxy->Ledger(), built->Executor->CapabilityLedger());
  EXPECT_EQ(proxy->Audit(), built->Executor->CapabilityAudit());
  EXPECT_TRUE(built->Registry->ProviderVisible("use_capability"));

  server_.Enqueue(ScriptedTurn().Text("Hello!").StopReason("end_turn"));
  built->Controller->Submission().Submit("please greet me, review changes too");
  // The ledger, the requests and the audit are read only once the turn is idle; reading them
  // earlier would race with it.
  built->Controller->Turns().waitTurnsIdle();
  auto review = built->Executor->CapabilityLedger()->Get("skill:review");
  ASSERT_TRUE(review);
  EXPECT_EQ(review->Policy, "suggest");
  EXPECT_TRUE(sent("Relevant capabilities for this turn:"));
  const auto audit = built->Executor->CapabilityAudit()->Snapshot();
  // One submission gives one route, and it is settled without asking the semantic router's model,
  // which would have needed a scripted reply of its own.
  EXPECT_EQ(audit.Routes, 1);
  EXPECT_EQ(audit.SemanticRoutes, 0);
  built->Close();
}

// The delivery preset: an explicit "/greet" is required; the answer that
// skips it is refused with the gate's text and the turn goes on until the
// skill ran.
TEST_F(CapabilityBuildTest, InDeliveryARequiredSkillHoldsTheTurn) {
  Options o = options();
  o.AgentPreset = "vedidadu";
  auto built = BuildRuntime(Background(), o);
  ASSERT_TRUE(built) << built.error().Message();
  // Replies are played in order. "Hi there." tries to end the turn without the skill and is
  // refused, g1 then runs greet, and the closing text can pass.
  server_.Enqueue(ScriptedTurn().Text("Hi there.").StopReason("end_turn"));
  server_.Enqueue(ScriptedTurn().ToolUse("g1", "run_skill", {R"({"name":"greet"})"}).StopReason("tool_use"));
  server_.Enqueue(ScriptedTurn().Text("Greeted.").StopReason("end_turn"));
  server_.Enqueue(ScriptedTurn().Text("Greeted.").StopReason("end_turn"));
  built->Controller->Submission().Submit("please /greet me");
  built->Controller->Turns().waitTurnsIdle();
  // The refusal is looked for in the requests because it goes back to the model as input for its
  // next attempt.
  EXPECT_TRUE(sent("required capabilities not successfully invoked: skill:greet"));
  auto greet = built->Executor->CapabilityLedger()->Get("skill:greet");
  ASSERT_TRUE(greet);
  EXPECT_EQ(greet->Policy, "require");
  // The entry made by routing with policy "require" is the same one that later records the skill's
  // outcome.
  EXPECT_EQ(greet->Outcome, "succeeded");
  built->Close();
}

// A review sub-agent's blocking verdict holds the turn and is counted once
// per check in the executor's audit, by kind.
TEST_F(CapabilityBuildTest, ABlockingReviewIsCountedInTheAudit) {
  auto built = BuildRuntime(Background(), options());
  ASSERT_TRUE(built) << built.error().Message();
  // Executor and sub-agent draw on one queue, so only the order decides who gets which reply: w1
  // and r1 are the executor's, c1, c2 and "Blocking." the reviewer's, and the rest the executor's
  // again. Adding or dropping a model call in between shifts every later reply to the wrong agent.
  server_.Enqueue(ScriptedTurn()
                      .ToolUse("w1", "write_file", {R"({"path":"src/a.go","content":"package a\n"})"})
                      .StopReason("tool_use"));
  server_.Enqueue(ScriptedTurn()
                      .ToolUse("r1", "run_skill", {R"({"name":"review","arguments":"review src/a.go"})"})
                      .StopReason("tool_use"));
  server_.Enqueue(ScriptedTurn().ToolUse("c1", "read_file", {R"({"path":"src/a.go"})"}).StopReason("tool_use"));
  // The report names src/a.go, the path that w1 wrote, so the blocking verdict applies to this
  // turn's own change.
  server_.Enqueue(ScriptedTurn()
                      .ToolUse("c2", "review_report",
                               {R"({"kind":"review","verdict":"block","reviewed_paths":["src/a.go"],)"
                                R"("findings":[{"severity":"blocking","summary":"empty package"}]})"})
                      .StopReason("tool_use"));
  server_.Enqueue(ScriptedTurn().Text("Blocking.").StopReason("end_turn"));
  // The executor never fixes the finding, so each "done" may be held again; the spare replies keep
  // the script from running dry while that repeats.
  for (int i = 0; i < 6; ++i) server_.Enqueue(ScriptedTurn().Text("done").StopReason("end_turn"));
  built->Controller->Submission().Submit("add package a");
  built->Controller->Turns().waitTurnsIdle();
  // Asserted, not just expected: if the gate's text never reached the model, the counters below
  // would say nothing about a held turn.
  ASSERT_TRUE(sent("structured review reported blocking findings; fix them and re-run review"));
  const auto audit = built->Executor->CapabilityAudit()->Snapshot();
  // A lower bound, because every check of the held turn adds one and the number of checks is not
  // fixed here. The security counter stays at zero since the report's kind was "review".
  EXPECT_GE(audit.ReviewBlocks, 1);
  EXPECT_EQ(audit.SecurityReviewBlocks, 0);
  built->Close();
}

}  // namespace
}  // namespace qm::boot
