// The planner/executor coordinator over two scripted provider servers (one
// for the planner, one for the executor) and the real Anthropic adapter.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/delegation/coordinator.h"
#include "agent/context/transient_blocks.h"
#include "agent/submit_plan.h"
#include "agent/turn_rig_test.h"

namespace qm::agent {
namespace {

using event::Kind;
using testing::ScriptedTurn;

// Two steps, s1 nested under p1. Neither lists verified_files, which matters to the nudge test
// below.
const std::string kPlanArgs =
    R"({"objective":"Add a greeting","steps":[{"id":"p1","title":"Write hello.txt"},{"id":"s1","parent_id":"p1","title":"Say hi"}]})";

// Plays the host's side of the approval contract: run the callback, decline, or fail.
class FakeApprover : public PlannerPlanApprover {
 public:
  enum Answer { kApprove, kDecline, kFail } answer = kApprove;
  Error RunWithPlannerApproval(const Context& ctx, std::string_view plan,
                               const std::function<Error(const Context&)>& run) override {
    // Recorded before the answer is chosen, so a declined or failed request is seen by the tests
    // too.
    plans.push_back(std::string(plan));
    if (answer == kFail) return Errorf("approval request failed");
    // An empty error without calling run is how a decline is expressed; deliverPlan tells it from
    // success by its approved flag.
    if (answer == kDecline) return Error();
    return run(ctx);
  }
  std::vector<std::string> plans;
};

// Rewrites the planner session's version while the planner turn runs, as a fold does.
class RewritingTool : public EchoTool {
 public:
  // Must be given the planner's session, since that is the one whose version planWithTools
  // compares.
  explicit RewritingTool(SessionPtr s) : s_(std::move(s)) {}
  std::string Name() const override { return "fold_now"; }
  Result<std::string> Execute(const Context&, std::string_view) override {
    // Raising the version is enough to send rollbackPlannerTurn down its trimming path; the tool
    // itself edits no messages.
    s_->IncrementRewrite();
    return "folded";
  }

 private:
  SessionPtr s_;
};

// Gives each side its own scripted server, so a test can count planner and executor requests
// separately. The events of both end up in exec.sink, in the order they were emitted.
struct CoordinatorRig {
  AgentRig exec;
  AgentRig plan;
  SessionPtr plannerSession = std::make_shared<Session>();
  AgentPtr executor;
  CoordinatorPtr coord;
  std::optional<PlannerDecision> decision;

  // Passing false leaves out the planner registry, which makes the coordinator plan by plain
  // streaming.
  explicit CoordinatorRig(bool with_tools = true) {
    provider::Message sys;
    sys.Role = "system";
    sys.Content = "You plan.";
    plannerSession->Add(sys);
    exec.tools->Add(std::make_shared<EchoTool>());
    // Added before the planner registry is derived from exec.tools further down, so that the
    // planner can call it too.
    exec.tools->Add(std::make_shared<RewritingTool>(plannerSession));
    executor = exec.Make(exec.Anthropic());
    // Captures this and reads decision on each call, so a test can change the route between turns.
    // The rig must stay where it was built, as a copy's policy would still read the first one.
    PlannerPolicy policy = [this](const Context&, std::string_view) {
      return decision.value_or(PlannerDecision{"plan_and_execute", "full", "always_plan", 0});
    };
    Options o;
    o.ModelRef = "scripted/planner";
    // The coordinator writes to the same sink as the executor's rig, and the executor is shared so
    // that tests can inspect its history and contract.
    coord =
        newCoordinator(plan.Anthropic(), plannerSession, nullptr,
                       with_tools ? PlannerToolRegistry(exec.tools.get()) : nullptr, executor, exec.sink, policy, 0, o);
  }

  std::vector<event::Event> events() const { return exec.sink->Events(); }
  std::vector<event::Event> of(Kind k) const {
    std::vector<event::Event> out;
    for (auto& e : events()) {
      if (e.Kind == k) out.push_back(e);
    }
    return out;
  }
  // Throws if the executor received fewer than i + 1 requests, which fails the test rather than
  // reading past the end.
  std::string executorBody(size_t i = 0) const { return exec.server.Requests().at(i).body; }
  std::vector<provider::Message> history() const { return executor->Session()->Snapshot(); }
};

TEST(Coordinator, APlannedTurnHandsThePlanToTheExecutor) {
  CoordinatorRig rig;
  rig.decision = PlannerDecision{"plan_and_execute", "light", "user_plan_and_execute", 0};
  // The planner needs two replies: the submission call, and a closing text after the tool result.
  rig.plan.server.Enqueue(ScriptedTurn().ToolUse("p1", "submit_plan", {kPlanArgs}).StopReason("tool_use"));
  rig.plan.server.Enqueue(ScriptedTurn().Text("Plan submitted."));
  rig.exec.server.Enqueue(ScriptedTurn().Text("Done."));

  Error err = rig.coord->Run(Context(), "  add a greeting  ");
  ASSERT_FALSE(err) << err.Message();

  // The planner saw its depth and route; the executor the handoff with the plan.
  std::string plannerBody = rig.plan.server.Requests().at(0).body;
  // Matched against the raw JSON body, hence the escaped newlines and angle brackets in a raw
  // string. The spaces around the input are gone because Run trims it.
  EXPECT_NE(plannerBody.find(R"(add a greeting\n\n\u003cplanner-turn\u003e\ndepth: light\nroute: plan_and_execute\n)"),
            std::string::npos)
      << plannerBody;
  auto decoded = decodeSubmittedPlan(kPlanArgs);
  ASSERT_TRUE(decoded);
  // Rebuilds what the coordinator should have rendered: the same arguments, decoded and
  // normalized, with revision 1 for the first submission.
  plancontract::Plan want = decoded->Normalize();
  want.Revision = 1;
  std::string rendered = plancontract::Render(want);
  std::string body = rig.executorBody();
  EXPECT_NE(body.find("# Quillmot executor handoff"), std::string::npos);
  EXPECT_NE(body.find("Planning depth: light"), std::string::npos);
  // The plan sits in the body as an escaped JSON string, so the expected text is escaped the same
  // way. Starting at 1 skips the opening quote, and 40 characters are enough to recognize it.
  EXPECT_NE(body.find(nlohmann::json(rendered).dump().substr(1, 40)), std::string::npos) << body;
  auto contract = rig.executor->planContractSnapshot();
  ASSERT_TRUE(contract);
  EXPECT_EQ(contract->Objective, "Add a greeting");

  int renderedTexts = 0;
  for (const auto& e : rig.of(Kind::kText)) {
    if (e.Text == rendered) {
      ++renderedTexts;
      EXPECT_EQ(e.Source, "planner");
    }
  }
  // Guards against the plan being shown twice, once by planWithTools and again on delivery.
  EXPECT_EQ(renderedTexts, 1);
  auto phases = rig.of(Kind::kPhase);
  // One phase for planning and one for executing; the route text appears on the first, and the
  // second has an empty detail.
  ASSERT_EQ(phases.size(), 2u);
  EXPECT_EQ(phases[0].Text, "scripted · planning");
  EXPECT_EQ(phases[0].Detail, "planner route=plan_and_execute depth=light reason=user_plan_and_execute");
  EXPECT_EQ(phases[0].Source, "planner");
  EXPECT_EQ(phases[1].Text, "scripted · executing");
  EXPECT_EQ(phases[1].Detail, "");
  EXPECT_EQ(phases[1].Source, "executor");
  // The planner's own turn bounds are dropped; its other events are labelled.
  for (const auto& e : rig.events()) {
    // The turn bounds still present must be the coordinator's or the executor's, since the planner
    // sink drops the planner's.
    if (e.Kind == Kind::kTurnStarted || e.Kind == Kind::kTurnDone) {
      EXPECT_NE(e.Source, "planner");
    }
    if (e.Kind == Kind::kToolResult && e.Tool.Name == "submit_plan") {
      EXPECT_EQ(e.Source, "planner");
    }
  }
  EXPECT_EQ(rig.events().front().Kind, Kind::kTurnStarted);
  // The planner conversation keeps the turn for the next one.
  EXPECT_GT(rig.plannerSession->Len(), 3u);

  // A new coordinator turn clears the contract; executor_only runs the executor alone.
  rig.decision = PlannerDecision{"executor_only", "full", "slash_command", 3};
  // One executor reply is enough, and nothing is queued for the planner because this route must
  // not call it.
  rig.exec.server.Enqueue(ScriptedTurn().Text("ok"));
  size_t before = rig.of(Kind::kPhase).size();
  ASSERT_FALSE(rig.coord->Run(Context(), "/thing"));
  // Run cleared the contract left by the first turn, and executor_only set no new one.
  EXPECT_FALSE(rig.executor->planContractSnapshot());
  auto after = rig.of(Kind::kPhase);
  ASSERT_EQ(after.size(), before + 1);
  // The policy asked for depth "full" and 3 rounds; normalization turned the depth into "none".
  EXPECT_EQ(after.back().Detail, "planner route=executor_only depth=none reason=slash_command");
  // Still the two requests of the first turn, so the planner was not contacted again.
  EXPECT_EQ(rig.plan.server.Requests().size(), 2u);
  std::string lastUser;
  for (const auto& m : rig.history()) {
    if (m.Role == "user") lastUser = m.Content;
  }
  // Checks the start only, leaving room for text that the executor may add after the input.
  EXPECT_TRUE(lastUser.starts_with("/thing")) << lastUser;
}

TEST(Coordinator, AnExecutorThatOnlyTalksIsNudgedOnce) {
  // Counts the notices with the handoff code; each comparison adds 1 or 0.
  auto nudges = [](CoordinatorRig& rig) {
    int n = 0;
    for (const auto& e : rig.of(Kind::kNotice)) n += e.Code == "executor_handoff";
    return n;
  };
  {
    CoordinatorRig rig;
    // A step with verified_files gives the executor something to act on, which is what makes a
    // reply of mere talk worth a nudge.
    rig.plan.server.Enqueue(ScriptedTurn()
                                .ToolUse("p1", "submit_plan",
                                         {R"({"objective":"o","steps":[{"title":"Edit","verified_files":["a.txt"]}]})"})
                                .StopReason("tool_use"));
    rig.plan.server.Enqueue(ScriptedTurn().Text("Submitted."));
    rig.exec.server.Enqueue(ScriptedTurn().Text("The planner says edit a.txt."));
    // The second reply is talk as well, yet no third request follows: the nudge is not repeated.
    rig.exec.server.Enqueue(ScriptedTurn().Text("Still only talking."));
    ASSERT_FALSE(rig.coord->Run(Context(), "edit a"));
    EXPECT_EQ(nudges(rig), 1);
    EXPECT_EQ(rig.exec.server.Requests().size(), 2u);
    // The nudge travels in the second request, hence index 1.
    EXPECT_NE(rig.executorBody(1).find("You are already in the executor phase."), std::string::npos);
  }
  {  // Nothing to act on in the contract: no nudge.
    CoordinatorRig rig;
    // kPlanArgs names no verified files, so the single queued reply is accepted as the end of the
    // turn.
    rig.plan.server.Enqueue(ScriptedTurn().ToolUse("p1", "submit_plan", {kPlanArgs}).StopReason("tool_use"));
    rig.plan.server.Enqueue(ScriptedTurn().Text("Submitted."));
    rig.exec.server.Enqueue(ScriptedTurn().Text("Explained."));
    ASSERT_FALSE(rig.coord->Run(Context(), "explain"));
    EXPECT_EQ(nudges(rig), 0);
  }
}

TEST(Coordinator, NoChangesEndsTheTurnWithTheReason) {
  CoordinatorRig rig;
  rig.plan.server.Enqueue(ScriptedTurn()
                              .ToolUse("p1", "conclude_no_changes", {R"({"reason":"It already greets."})"})
                              .StopReason("tool_use"));
  // The planner agent still makes its closing request after the conclusion; the outcome comes from
  // the recorded reason, not from this text.
  rig.plan.server.Enqueue(ScriptedTurn().Text("Nothing to do."));
  const std::string picture = "data:image/png;base64,iVBORw0KGgo=";
  ASSERT_FALSE(rig.coord->Run(WithUserImages(Context(), {picture}), "add a greeting"));
  // The executor's history is filled below although its server was never called.
  EXPECT_EQ(rig.exec.server.Requests().size(), 0u);
  bool shown = false;
  // The whole conjunction is or-ed in, so a single event must have both the text and the planner
  // label.
  for (const auto& e : rig.of(Kind::kText)) shown |= e.Text == "It already greets." && e.Source == "planner";
  EXPECT_TRUE(shown);
  auto h = rig.history();
  // Exactly the pair written by persistExecutorNoOp: the request, then the reason as the answer.
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].Role, "user");
  // Searched for rather than compared whole, since the stored request passes through
  // withTurnPreferences.
  EXPECT_NE(h[0].Content.find("add a greeting"), std::string::npos);
  EXPECT_GT(h[0].CreatedAt, 0);
  EXPECT_EQ(h[0].Images, std::vector<std::string>{picture}) << "the user's picture is kept with the request";
  EXPECT_EQ(h[1].Content, "It already greets.");
}

TEST(Coordinator, ApprovalRoutes) {
  // The rig's default route is plan_and_execute, so in the first four cases it is
  // requires_approval in the plan that calls for approval.
  const std::string approvalPlan =
      R"({"objective":"Add a greeting","requires_approval":true,"steps":[{"id":"p1","title":"Write hello.txt"}]})";
  auto planned = [&](CoordinatorRig& rig) {
    rig.plan.server.Enqueue(ScriptedTurn().ToolUse("p1", "submit_plan", {approvalPlan}).StopReason("tool_use"));
    rig.plan.server.Enqueue(ScriptedTurn().Text("Submitted."));
  };
  // Keeps only planner-labelled notices, so that one from the executor cannot upset the exact
  // comparisons below.
  auto notices = [](CoordinatorRig& rig) {
    std::vector<std::string> out;
    for (const auto& e : rig.of(Kind::kNotice)) {
      if (e.Source == "planner") out.push_back(e.Text);
    }
    return out;
  };
  {  // No approver: nothing runs.
    CoordinatorRig rig;
    planned(rig);
    ASSERT_FALSE(rig.coord->Run(Context(), "greet"));
    // Without an approver the plan must not run, and the missing approval is not an error: Run
    // succeeds and the history says why.
    EXPECT_EQ(rig.exec.server.Requests().size(), 0u);
    EXPECT_EQ(notices(rig), std::vector<std::string>{"Plan ready; execution was not started without approval."});
    EXPECT_TRUE(rig.history().back().Content.ends_with(
        "\n\n(The user requested planning before execution; no action was started without host approval.)"));
  }
  {  // Approved: the executor runs inside the approval with the handoff.
    CoordinatorRig rig;
    auto approver = std::make_shared<FakeApprover>();
    rig.coord->SetPlannerPlanApprover(approver);
    planned(rig);
    // Queued because approval really runs the executor, from inside the approver's callback.
    rig.exec.server.Enqueue(ScriptedTurn().Text("Done."));
    ASSERT_FALSE(rig.coord->Run(Context(), "greet"));
    ASSERT_EQ(approver->plans.size(), 1u);
    EXPECT_NE(approver->plans[0].find("Add a greeting"), std::string::npos);
    EXPECT_NE(rig.executorBody().find("# Quillmot executor handoff"), std::string::npos);
    // Shows that execute set the contract on the approved path as well.
    EXPECT_TRUE(rig.executor->planContractSnapshot());
  }
  {  // Declined.
    CoordinatorRig rig;
    auto approver = std::make_shared<FakeApprover>();
    approver->answer = FakeApprover::kDecline;
    rig.coord->SetPlannerPlanApprover(approver);
    planned(rig);
    // A decline is a normal end of the turn, so no error is expected.
    ASSERT_FALSE(rig.coord->Run(Context(), "greet"));
    EXPECT_EQ(rig.exec.server.Requests().size(), 0u);
    EXPECT_EQ(notices(rig), std::vector<std::string>{"Plan not approved; nothing was executed. Reply to continue."});
    EXPECT_TRUE(
        rig.history().back().Content.ends_with("\n\n(The user did not approve this plan; execution was not started.)"));
  }
  {  // The approval request fails: the failure, nothing recorded.
    CoordinatorRig rig;
    auto approver = std::make_shared<FakeApprover>();
    approver->answer = FakeApprover::kFail;
    rig.coord->SetPlannerPlanApprover(approver);
    planned(rig);
    Error err = rig.coord->Run(Context(), "greet");
    EXPECT_EQ(err.Message(), "approval request failed");
    // The error returns before persistExecutorNoOp, so the request leaves no trace in the
    // executor's history.
    EXPECT_TRUE(rig.history().empty());
  }
  {  // plan_only stops with the plan.
    CoordinatorRig rig;
    // The same plan requires approval, but plan_only is tested first, so the notice is about
    // excluded execution and not about approval.
    rig.decision = PlannerDecision{"plan_only", "full", "x", 0};
    planned(rig);
    ASSERT_FALSE(rig.coord->Run(Context(), "greet"));
    EXPECT_EQ(notices(rig), std::vector<std::string>{"Plan ready; the request explicitly excluded execution."});
    EXPECT_TRUE(rig.history().back().Content.ends_with(
        "\n\n(The user explicitly requested a plan without execution; no action was started.)"));
  }
}

TEST(Coordinator, ResearchLimitFallsBackOnlyOnPlanAndExecute) {
  auto research = [](CoordinatorRig& rig) {
    // More tool calls than a limit of one round can use, so the planner keeps researching and
    // never submits.
    for (int i = 0; i < 4; ++i) {
      rig.plan.server.Enqueue(
          ScriptedTurn().ToolUse("r" + std::to_string(i), "echo", {R"({"q":1})"}).StopReason("tool_use"));
    }
  };
  {
    CoordinatorRig rig;
    // The last field is the round limit, 1, which returns in the expected detail as "after 1
    // bounded tool-call rounds".
    rig.decision = PlannerDecision{"plan_and_execute", "full", "x", 1};
    research(rig);
    rig.exec.server.Enqueue(ScriptedTurn().Text("Did it directly."));
    ASSERT_FALSE(rig.coord->Run(Context(), "greet please"));
    auto n = rig.of(Kind::kNotice);
    bool found = false;
    for (const auto& e : n) {
      if (e.Text != "Planner reached its research limit without a final plan; continuing this turn with the executor.")
        continue;
      found = true;
      EXPECT_EQ(e.Detail,
                "planner did not finalize after 1 bounded tool-call rounds (planner research rounds) and one "
                "finalization round");
      EXPECT_EQ(e.Level, event::Level::kWarn);
    }
    EXPECT_TRUE(found);
    EXPECT_NE(rig.executorBody().find("greet please"), std::string::npos);
    // The fallback passes the user's input as it is; a handoff here would claim a plan that does
    // not exist.
    EXPECT_EQ(rig.executorBody().find("executor handoff"), std::string::npos);
  }
  {
    CoordinatorRig rig;
    rig.decision = PlannerDecision{"plan_only", "full", "x", 1};
    research(rig);
    // The same exhausted planner on plan_only ends with an error, because that route excluded
    // execution.
    Error err = rig.coord->Run(Context(), "greet please");
    EXPECT_EQ(err.Message(), "planner could not finalize within its research budget; no execution was started");
    EXPECT_EQ(rig.exec.server.Requests().size(), 0u);
  }
}

TEST(Coordinator, AFailedPlannerFallsBackAndIsRolledBack) {
  CoordinatorRig rig;
  // A client error from the provider fails the planner's run on its first request.
  rig.plan.server.Enqueue(
      ScriptedTurn::HTTPError(400, R"({"type":"error","error":{"type":"invalid_request_error","message":"bad"}})"));
  rig.exec.server.Enqueue(ScriptedTurn().Text("Done without a plan."));
  ASSERT_FALSE(rig.coord->Run(Context(), "greet"));
  bool found = false;
  for (const auto& e : rig.of(Kind::kNotice)) {
    if (e.Text != "Planner failed; continuing this turn with the executor only.") continue;
    found = true;
    // Compares the fixed prefix; the rest is the provider's error message.
    EXPECT_TRUE(e.Detail.starts_with("planner failed; running the executor without a plan: ")) << e.Detail;
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(rig.plannerSession->Len(), 1u);  // the system prompt alone, as before

  // On plan_for_approval the failure ends the turn.
  rig.decision = PlannerDecision{"plan_for_approval", "full", "x", 0};
  rig.plan.server.Enqueue(
      ScriptedTurn::HTTPError(400, R"({"type":"error","error":{"type":"invalid_request_error","message":"bad"}})"));
  Error err = rig.coord->Run(Context(), "greet");
  // Run wraps the failure with this prefix when it does not fall back.
  EXPECT_TRUE(err.Message().starts_with("planner: ")) << err.Message();
  // The one request is from the first turn, so the failed approval turn started nothing.
  EXPECT_EQ(rig.exec.server.Requests().size(), 1u);
}

TEST(Coordinator, RollbackAfterARewrittenPlannerSession) {
  CoordinatorRig rig;
  // plan_only makes the planner's failure come out of Run instead of being covered by the
  // executor.
  rig.decision = PlannerDecision{"plan_only", "full", "x", 0};
  // Bumps the session's version in mid-turn, so it differs from the one noted before the run and
  // the old snapshot is not restored.
  rig.plan.server.Enqueue(ScriptedTurn().ToolUse("f1", "fold_now", {"{}"}).StopReason("tool_use"));
  rig.plan.server.Enqueue(ScriptedTurn().Text(""));  // an empty answer: the agent asks again
  // Fails the turn while the session ends in messages that the rollback has to trim.
  rig.plan.server.Enqueue(
      ScriptedTurn::HTTPError(400, R"({"type":"error","error":{"type":"invalid_request_error","message":"bad"}})"));
  Error err = rig.coord->Run(Context(), "greet");
  ASSERT_TRUE(err);
  auto msgs = rig.plannerSession->Snapshot();
  // The trailing host nudge went; the turn's tool result stays.
  ASSERT_FALSE(msgs.empty());
  // Trimming walks back from the end and stops at the first message it may not drop, here the tool
  // result of fold_now.
  EXPECT_EQ(msgs.back().Role, "tool") << msgs.back().Content;
  EXPECT_GT(msgs.size(), 1u);
}

TEST(Coordinator, ToolLessPlannerStreamsProse) {
  CoordinatorRig rig(false);
  // The two pieces arrive as separate text chunks and must be joined into "Step 1: greet.".
  rig.plan.server.Enqueue(ScriptedTurn().TextDeltas({"Step 1: ", "greet."}).Usage(10, 4));
  rig.exec.server.Enqueue(ScriptedTurn().Text("Done."));
  ASSERT_FALSE(rig.coord->Run(Context(), "greet"));
  bool usage = false;
  for (const auto& e : rig.of(Kind::kUsage))
    usage |= e.Source == "planner" && e.UsageSource == "planner" && e.ModelRef == "scripted/planner";
  // On this path planFromStream itself emits the usage, with the model reference given in the
  // rig's options.
  EXPECT_TRUE(usage);
  // Prose is handed over like a submitted plan, only without a contract.
  EXPECT_NE(rig.executorBody().find("Step 1: greet."), std::string::npos);
  auto msgs = rig.plannerSession->Snapshot();
  // The system prompt, the request and the joined answer.
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs.back().Content, "Step 1: greet.");
}

}  // namespace
}  // namespace qm::agent
