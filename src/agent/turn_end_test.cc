// Turn ends on the scripted provider server: the readiness check, the
// shadows and summary of every ending, the delivery checkpoint, the cost
// budget and plan transitions reaching Auto Guard.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/pipeline_rig_test.h"
#include "agent/readiness.h"
#include "agent/shadow.h"
#include "agent/turn_rig_test.h"
#include "evidence/serial_todo.h"
#include "tool_builtin/plan_tools.h"

namespace qm::agent {
namespace {

using event::Kind;
using evidence::TodoItem;
using testing::ScriptedTurn;

// Records the turn-end audits beside the events.
class AuditSink : public event::RecordingSink,
                  public event::ContractShadowAuditSink,
                  public event::CompletionReportAuditSink,
                  public event::ReadinessAuditSink,
                  public event::OutcomeProgressSink {
 public:
  // Every recorder takes the same lock, because the lists and the shared order log must stay
  // consistent if calls arrive from different threads.
  void RecordContractShadow(const event::ContractShadowAudit& a) override {
    std::lock_guard lock(mu);
    shadows.push_back(a);
    order.push_back("contract_shadow");
  }
  void RecordCompletionReport(const event::CompletionReportAudit& a) override {
    std::lock_guard lock(mu);
    reports.push_back(a);
    order.push_back("completion_report");
  }
  void RecordReadinessAudit(const evidence::ReadinessAudit& a) override {
    std::lock_guard lock(mu);
    readiness.push_back(a);
    // The result is part of the entry, so a test can check how the readiness check ended as well
    // as when.
    order.push_back("readiness:" + a.Result);
  }
  void RecordOutcomeProgress(const evidence::OutcomeSample& s) override {
    std::lock_guard lock(mu);
    // Samples stay out of the order log: they arrive once per tool batch and would mix with the
    // sequence of the turn's ending.
    outcomes.push_back(s);
  }
  void Emit(event::Event e) override {
    {
      // The inner scope releases the lock before the event is passed on, so mu is not held inside
      // the base sink. The kind must be read here, before the event is moved away.
      std::lock_guard lock(mu);
      if (e.Kind == Kind::kCompletionSummary) order.push_back("completion_summary");
    }
    RecordingSink::Emit(std::move(e));
  }

  std::mutex mu;
  std::vector<event::ContractShadowAudit> shadows;
  std::vector<event::CompletionReportAudit> reports;
  std::vector<evidence::ReadinessAudit> readiness;
  std::vector<evidence::OutcomeSample> outcomes;
  // One log across all the recorders, since the separate lists cannot show which audit came before
  // which.
  std::vector<std::string> order;
};

std::string TodosArgs(const std::vector<TodoItem>& items) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& t : items) list.push_back(evidence::ToJSON(t));
  return nlohmann::ordered_json{{"todos", list}}.dump();
}

std::vector<event::CompletionSummaryInfo> Summaries(const std::vector<event::Event>& events) {
  std::vector<event::CompletionSummaryInfo> out;
  for (const auto& e : events) {
    // An event of this kind without a payload is skipped instead of dereferenced.
    if (e.Kind == Kind::kCompletionSummary && e.Completion) out.push_back(*e.Completion);
  }
  return out;
}

class TurnEndTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  AgentRig rig_;
  ScopedBackoff backoff_;
  std::shared_ptr<AuditSink> audits_ = std::make_shared<AuditSink>();

  void SetUp() override {
    // The sink and tools go into the rig before a test calls Make, so that the agent is built with
    // them. The shared pointer stays in the fixture for the assertions.
    rig_.sink = audits_;
    rig_.tools->Add(std::make_shared<tool::builtin::TodoWriteTool>());
    rig_.tools->Add(std::make_shared<tool::builtin::CompleteStepTool>());
    rig_.tools->Add(std::make_shared<BashTool>(dir_.Path()));
  }
  AgentPtr Make(Options o = {}) {
    // Points the write root at the directory where bash runs, so files made by the scripted
    // commands fall inside the workspace. A test that sets its own root keeps it.
    if (o.WriteWorkspaceRoot.empty()) o.WriteWorkspaceRoot = dir_.Path().string();
    return rig_.Make(rig_.Anthropic(), std::move(o));
  }
};

TEST_F(TurnEndTest, AnUnfinishedTodoListRefusesTheFinalAnswer) {
  std::vector<TodoItem> todos = {{"A", "in_progress"}, {"B", "pending"}};
  rig_.server.Enqueue(ScriptedTurn()
                          .ToolUse("call_1", "todo_write", {TodosArgs(todos)})
                          .ToolUse("call_2", "bash", {R"({"command":"sh -c true"})"})
                          .StopReason("tool_use"));
  rig_.server.Enqueue(ScriptedTurn().Text("All done."));
  auto agent = Make();
  Error err = agent->Run(Background(), "do A and B");

  const std::string reason = "latest successful todo_write still has incomplete items: A: in_progress, B: pending";
  // The message is built from the attempt count and the reason; a single refused answer already
  // ends the run with this error.
  EXPECT_EQ(err.Message(), "final-answer readiness failed 1 times: " + reason);
  const auto* fre = As<FinalReadinessError>(err);
  ASSERT_NE(fre, nullptr);
  EXPECT_EQ(fre->Attempts, 1);
  EXPECT_EQ(fre->Reason, reason);
  EXPECT_EQ(fre->Missing, std::vector<std::string>{"todo"});
  EXPECT_EQ(fre->Signature, std::string("0/2/0/0/0/0/0/0/0/1") + '\0' + reason);
  EXPECT_FALSE(isToolLoopPause(err));

  // Asking again after the run recomputes the check from the ledger the turn left behind, so the
  // key must equal the signature in the error.
  auto result = agent->Readiness().ReadinessResult();
  EXPECT_FALSE(result.Ready);
  EXPECT_EQ(result.Missing, std::vector<std::string>{"todo"});
  EXPECT_EQ(result.ProgressKey, fre->Signature);

  // Both audits, then the summary, all marked unfinished.
  EXPECT_EQ(audits_->order, (std::vector<std::string>{"readiness:errored", "contract_shadow", "completion_report",
                                                      "completion_summary"}));
  ASSERT_EQ(audits_->readiness.size(), 1u);
  EXPECT_EQ(audits_->readiness[0].IncompleteTodos, 2);
  EXPECT_FALSE(audits_->readiness[0].Recovered);
  ASSERT_EQ(audits_->shadows.size(), 1u);
  EXPECT_EQ(audits_->shadows[0].Requirements, 2) << "the two todos are requirements t1 and t2";
  auto summaries = Summaries(audits_->Events());
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_EQ(summaries[0].Verdict, "blocked");

  // The refused answer stays in the session.
  auto msgs = rig_.session->Snapshot();
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs.back().Role, "assistant");
  EXPECT_EQ(msgs.back().Content, "All done.");

  // The controller's continuation keeps the evidence for exactly one turn.
  EXPECT_TRUE(agent->PendingTurn().vedidaduRecovery);
  // The first call claims the recovery and marks the evidence to be kept. The second finds nothing
  // left to claim, which prevents one failure from granting two continuations.
  EXPECT_TRUE(agent->PrepareReadinessContinuation());
  EXPECT_FALSE(agent->PrepareReadinessContinuation());
  EXPECT_TRUE(agent->PendingTurn().preserveEvidence);

  rig_.server.Enqueue(ScriptedTurn().Text("Still done."));
  // Equal messages mean the old list was still being checked: the new answer made no tool calls,
  // so nothing in this turn could have produced that reason.
  EXPECT_EQ(agent->Run(Background(), "continue").Message(), err.Message()) << "the continuation kept the ledger";
  // Without a continuation the next turn is a new task.
  rig_.server.Enqueue(ScriptedTurn().Text("Something else."));
  Error fresh = agent->Run(Background(), "another question");
  // The unfinished list is gone from the ledger, so a plain answer passes although A and B were
  // never completed.
  EXPECT_FALSE(fresh) << fresh;
  EXPECT_TRUE(agent->Readiness().ReadinessResult().Ready);
}

TEST_F(TurnEndTest, AQuestionAnsweredWithoutToolsLeavesNoSummaryOrReceipt) {
  rig_.server.Enqueue(ScriptedTurn().Text("It is a parser."));
  auto agent = Make();
  ASSERT_FALSE(agent->Run(Background(), "what is this?"));
  EXPECT_TRUE(Summaries(audits_->Events()).empty());
  EXPECT_FALSE(agent->CompletionReceipt());
  // The readiness audit is recorded only for a check that applied; the shadow and the completion
  // report are recorded even for a plain answer.
  EXPECT_TRUE(audits_->readiness.empty()) << "the check did not apply";
  ASSERT_EQ(audits_->shadows.size(), 1u);
  const auto& a = audits_->shadows[0];
  EXPECT_EQ(a.Intent, "conversation");
  EXPECT_EQ(a.Verdict, "uncertain");
  EXPECT_EQ(a.Requirements, 0);
  EXPECT_EQ(a.Checks, 0);
  // With no requirements, none is unmet, so Complete holds trivially. The verdict and
  // ReadyToFinalize keep that from being read as finished work.
  EXPECT_TRUE(a.Complete);
  EXPECT_FALSE(a.ReadyToFinalize);
  ASSERT_EQ(audits_->reports.size(), 1u);
  EXPECT_EQ(audits_->reports[0].Verdict, "unknown");
  // Turn phases carry their name in both fields.
  int working = 0;
  for (const auto& e : audits_->Events()) {
    if (e.Kind == Kind::kTurnPhase && e.PhaseName == "working" && e.Text == "working") ++working;
  }
  EXPECT_EQ(working, 1);
}

TEST_F(TurnEndTest, AWriteWithoutAPlanIsTheSingleChangeRequirement) {
  // The change is made by a shell redirect, not by a file tool, so the agent has to recognise the
  // command itself as a mutation.
  rig_.server.Enqueue(
      ScriptedTurn().ToolUse("call_1", "bash", {R"({"command":"echo hi > a.txt"})"}).StopReason("tool_use"));
  rig_.server.Enqueue(ScriptedTurn().Text("Wrote a.txt."));
  auto agent = Make();
  Error err = agent->Run(Background(), "write a.txt");
  ASSERT_FALSE(err) << err;
  ASSERT_EQ(audits_->shadows.size(), 1u);
  EXPECT_EQ(audits_->shadows[0].Intent, "mutation");
  EXPECT_EQ(audits_->shadows[0].Verdict, "complete");
  EXPECT_TRUE(audits_->shadows[0].ReadyToFinalize);
  auto summaries = Summaries(audits_->Events());
  ASSERT_EQ(summaries.size(), 1u) << "at most one summary per turn";
  EXPECT_EQ(summaries[0].Mutations, 1);
  EXPECT_EQ(summaries[0].Preset, "balanced");
  // The turn has two model responses but only the first calls tools, hence one sample.
  EXPECT_EQ(audits_->outcomes.size(), 1u) << "one outcome sample per tool batch";
  auto receipt = agent->CompletionReceipt();
  ASSERT_TRUE(receipt);
  EXPECT_TRUE(event::SaysSomething(&*receipt));

  // The next turn starts without a report.
  rig_.server.Enqueue(ScriptedTurn().Text("Nothing else."));
  ASSERT_FALSE(agent->Run(Background(), "anything else?"));
  // The receipt belongs to the latest turn alone. If it lingered, an answer without changes would
  // appear to report the earlier write.
  EXPECT_FALSE(agent->CompletionReceipt());
}

TEST_F(TurnEndTest, TheDeliveryProfileAsksForSignOffAndVerification) {
  // The list and the write are in separate batches, and the item is never completed or signed off,
  // so one turn leaves several kinds of work missing.
  rig_.server.Enqueue(ScriptedTurn()
                          .ToolUse("call_1", "todo_write", {TodosArgs({{"Write a.txt", "in_progress"}})})
                          .StopReason("tool_use"));
  rig_.server.Enqueue(
      ScriptedTurn().ToolUse("call_2", "bash", {R"({"command":"echo hi > a.txt"})"}).StopReason("tool_use"));
  rig_.server.Enqueue(ScriptedTurn().Text("Wrote it."));
  auto agent = Make({.AgentPreset = "vedidadu"});
  Error err = agent->Run(Background(), "write a.txt");
  const auto* fre = As<FinalReadinessError>(err);
  ASSERT_NE(fre, nullptr) << err;
  EXPECT_EQ(fre->Missing, (std::vector<std::string>{"todo", "verification", "review", "signoff"})) << fre->Reason;
  // A shell write names no paths, so the change itself must be looked at.
  EXPECT_NE(fre->Reason.find("inspect the changed result after the latest mutation"), std::string::npos) << fre->Reason;
  EXPECT_NE(fre->Reason.find("call complete_step after the latest mutation"), std::string::npos) << fre->Reason;
  int verifying = 0;
  for (const auto& e : audits_->Events()) verifying += e.Kind == Kind::kTurnPhase && e.PhaseName == "verifying";
  EXPECT_EQ(verifying, 1);
  auto summaries = Summaries(audits_->Events());
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_EQ(summaries[0].Preset, "vedidadu");
  EXPECT_EQ(summaries[0].Verdict, "blocked");
  // The assertion passes if either call returns false. It shows only that two recoveries in a row
  // cannot both be granted.
  EXPECT_FALSE(agent->PrepareVedidaduRecovery() && agent->PrepareVedidaduRecovery());
}

TEST_F(TurnEndTest, APauseStillLeavesTheShadowsAndABlockedSummary) {
  rig_.server.Enqueue(
      ScriptedTurn().ToolUse("call_1", "bash", {R"({"command":"echo hi > a.txt"})"}).StopReason("tool_use"));
  // The second response asks for another tool, so the limit of one step is reached while work is
  // still going on.
  rig_.server.Enqueue(ScriptedTurn().ToolUse("call_2", "bash", {R"({"command":"cat a.txt"})"}).StopReason("tool_use"));
  auto agent = Make({.MaxSteps = 1});
  Error err = agent->Run(Background(), "write a.txt");
  EXPECT_TRUE(isToolLoopPause(err)) << err;
  // No readiness entry appears, because the run paused before a final answer could be checked. The
  // other three are recorded in the same order as on a refused answer.
  EXPECT_EQ(audits_->order, (std::vector<std::string>{"contract_shadow", "completion_report", "completion_summary"}));
  auto summaries = Summaries(audits_->Events());
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_EQ(summaries[0].Verdict, "blocked");
}

TEST_F(TurnEndTest, PricedResponsesReachTheCostBudget) {
  // 600 input and 400 output tokens at 1000 per million cost 0.6 + 0.4 = 1.0, exactly the budget.
  // Reaching the limit is enough; it need not be exceeded.
  rig_.server.Enqueue(
      ScriptedTurn().ToolUse("call_1", "bash", {R"({"command":"echo step"})"}).StopReason("tool_use").Usage(600, 400));
  rig_.server.Enqueue(ScriptedTurn().Text("Summary so far.").Usage(10, 5));
  // 1000 per million tokens: 1000 tokens cost 1.
  auto pricing =
      std::make_shared<const provider::Pricing>(provider::Pricing{.Input = 1000, .Output = 1000, .Currency = "USD"});
  auto agent = Make({.Pricing = pricing, .TaskBudget = {.Cost = 1.0}});
  Error err = agent->Run(Background(), "go");
  // The reported spend stays at 1.0000. The closing summary's 15 tokens would add 0.015, so the
  // text is fixed before that response is counted.
  EXPECT_EQ(InspectRunPause(err),
            (RunPause{"task_budget", 0, "cost", true, "task spend 1.0000 reached the 1.0000 budget", true}))
      << err;
  EXPECT_EQ(err.Message(),
            "paused after reaching this task's cost budget (task spend 1.0000 reached the 1.0000 budget) — the work so "
            "far is saved; send another message to continue");
}

TEST_F(TurnEndTest, AnUnpricedResponseNeverStopsOnCost) {
  rig_.server.Enqueue(
      ScriptedTurn().ToolUse("call_1", "bash", {R"({"command":"echo step"})"}).StopReason("tool_use").Usage(600, 400));
  rig_.server.Enqueue(ScriptedTurn().Text("Done.").Usage(10, 5));
  // The budget is tiny and the usage matches the priced test, but no pricing is set. Without a
  // price there is no spend to compare, so the run goes on to its answer.
  auto agent = Make({.TaskBudget = {.Cost = 0.000001}});
  EXPECT_FALSE(agent->Run(Background(), "go"));
}

TEST_F(TurnEndTest, TheDeliveryCheckpointFollowsItsScope) {
  auto agent = Make();
  // A checkpoint whose scope is blank after trimming belongs to no task. It is ignored whole,
  // including the flag that is set.
  agent->RestoreVedidaduCheckpoint({.ScopeID = "   ", .CriteriaEstablished = true});
  EXPECT_EQ(agent->VedidaduCheckpoint(), evidence::VedidaduCheckpoint{});

  rig_.server.Enqueue(ScriptedTurn()
                          .ToolUse("call_1", "todo_write", {TodosArgs({{"Write a", "in_progress"}})})
                          .ToolUse("call_2", "bash", {R"({"command":"echo hi > a.txt"})"})
                          .StopReason("tool_use"));
  rig_.server.Enqueue(ScriptedTurn().Text("Started."));
  // The scope ID is padded to show that it is trimmed before being stored and compared: the
  // checkpoint below reads "goal-1".
  Context scoped = WithVedidaduExecutionScope(Background(), " goal-1 ", "write a");
  Error err = agent->Run(scoped, "go on");
  EXPECT_TRUE(As<FinalReadinessError>(err)) << err;
  auto cp = agent->VedidaduCheckpoint();
  EXPECT_EQ(cp.ScopeID, "goal-1");
  EXPECT_TRUE(cp.CriteriaEstablished);
  EXPECT_TRUE(cp.WorkObserved);
  EXPECT_TRUE(cp.MutationObserved);
  EXPECT_TRUE(cp.PendingMutation) << "a failed run keeps the mutation pending";

  // The same scope keeps its ledger; another scope starts afresh.
  rig_.server.Enqueue(ScriptedTurn().Text("Still going."));
  // No continuation was prepared here, unlike in the first test. The matching scope alone is
  // enough to carry the ledger into the next run.
  EXPECT_TRUE(As<FinalReadinessError>(agent->Run(scoped, "again"))) << "the same scope keeps the unfinished list";
  rig_.server.Enqueue(ScriptedTurn().Text("Other work."));
  Error other = agent->Run(WithVedidaduExecutionScope(Background(), "goal-2", "other"), "other");
  EXPECT_FALSE(As<FinalReadinessError>(other)) << other;
  EXPECT_EQ(agent->VedidaduCheckpoint().ScopeID, "goal-2");
  // The mutation seen under goal-1 must not leak into the new scope, or goal-2 would owe checks
  // for a change it never made.
  EXPECT_FALSE(agent->VedidaduCheckpoint().MutationObserved);
}

TEST_F(TurnEndTest, ARewordingTodoWriteReachesAutoGuardAsAPlanTransition) {
  auto gate = std::make_shared<FakeRecoveryGate>();
  // The gate must both allow the call and authorise the replacement; the last assertion depends on
  // the new list being stored.
  gate->decision = {.Allow = true, .AuthorizePlanReplacement = true};
  std::vector<TodoItem> first = {{"Build the lexer", "in_progress", "", 0, "s1"},
                                 {"Write tests", "pending", "", 0, "s2"}};
  // Only the second item changes, and both step IDs stay the same. The double space is deliberate:
  // it separates the displayed plan text from the stored content.
  std::vector<TodoItem> reworded = {{"Build the lexer", "in_progress", "", 0, "s1"},
                                    {"Write  parser tests", "pending", "", 0, "s2"}};
  rig_.server.Enqueue(ScriptedTurn().ToolUse("call_1", "todo_write", {TodosArgs(first)}).StopReason("tool_use"));
  rig_.server.Enqueue(ScriptedTurn().ToolUse("call_2", "todo_write", {TodosArgs(reworded)}).StopReason("tool_use"));
  rig_.server.Enqueue(ScriptedTurn().Text("Planned."));
  auto agent = Make();
  agent->Services().SetRecoveryGate(gate);
  (void)agent->Run(Background(), "plan it");

  // Other proposals may reach the gate too, so the loop picks the last one marked as a plan
  // transition. The pointer refers into the gate's list, which no longer changes after the run.
  const RecoveryProposal* transition = nullptr;
  for (const auto& p : gate->proposals) {
    if (p.PlanTransition) transition = &p;
  }
  ASSERT_NE(transition, nullptr);
  EXPECT_EQ(transition->Subject, "Update the active execution plan");
  EXPECT_EQ(transition->PlanBefore, "1. Build the lexer [in_progress]\n2. Write tests [pending]");
  EXPECT_EQ(transition->PlanAfter, "1. Build the lexer [in_progress]\n2. Write parser tests [pending]");
  EXPECT_EQ(transition->Preview, transition->PlanAfter);
  EXPECT_TRUE(transition->PlanDiff.starts_with("**Revision 1 → 2**")) << transition->PlanDiff;
  // The context carries no goal scope, so the ID falls back to the turn number, and this is the
  // agent's first turn.
  EXPECT_EQ(transition->TaskScopeID, "turn:1");
  EXPECT_EQ(agent->CanonicalTodoState()[1].Content, "Write  parser tests") << "the replacement was authorised";
}

}  // namespace
}  // namespace qm::agent
