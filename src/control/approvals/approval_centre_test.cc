/*
 * Drives an approval centre through a fake session, executor and recovery gate, and checks what
 * each answer, mode and plan decision does. A call that needs a decision blocks until it is
 * answered, so a test starts it with std::async, polls the recording sink for the prompt, answers
 * by the prompt's ID from its own thread and then collects the result with get(). Receipts and
 * other notices land in the same sink, and get() comes before they are read. The centre's
 * callbacks write into the rig, which therefore has to outlive the centre.
 */
#include "control/approvals/approval_centre.h"

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/task_group.h"
#include "control/state/fakes_test.h"
#include "permission/policy.h"

namespace qm::control {
namespace {

using namespace std::chrono_literals;
using testfakes::BashArgs;
using testfakes::CountKind;
using testfakes::Eventually;
using testfakes::FakeExecutor;
using testfakes::FakeRecoveryGate;
using testfakes::OfKind;

// The session as the centre sees it: a recording sink, a turn that can be
// cancelled, tasks that end with their context.
class centreSession : public approvalSession {
 public:
  explicit centreSession(std::shared_ptr<event::RecordingSink> sink) : sink_(std::move(sink)) {}
  // Closes the group while the other members still exist: sink_ is declared after tasks, so it
  // would otherwise be destroyed before it.
  ~centreSession() override { tasks.Close(); }
  event::SinkPtr sink() const override { return sink_; }
  std::string sessionPath() const override { return "/sessions/s.jsonl"; }
  bool turnRunning() const override { return running.load(); }
  // Counts the request even when no cancel function is set, so a test can check that a cancel was
  // asked for. It leaves running as it is.
  void cancelTurn() override {
    ++cancels;
    if (cancel) cancel();
  }
  bool authorizeAutoRemember(std::string_view) override { return false; }
  void go(const Context& ctx, std::function<void(const Context&)> fn) override { tasks.Go(ctx, std::move(fn)); }
  // The plan text serves as its own seed, so a test can compare completed with the plan it passed
  // in.
  std::string seedPlanTodos(std::string_view plan) override { return std::string(plan); }
  bool hasTodoUpdateSince(int64_t) const override { return false; }
  void completePlanTodos(std::string_view seed) override { completed = std::string(seed); }

  std::atomic<bool> running{false};
  std::atomic<int> cancels{0};
  // A plain function without a lock, so a test sets it before starting the thread whose question
  // may lead to cancelTurn.
  std::function<void()> cancel;
  // Holds the seed of the last plan that was closed. It is read after get() on the run's future,
  // which orders the write before the read.
  std::string completed;
  TaskGroup tasks;

 private:
  std::shared_ptr<event::RecordingSink> sink_;
};

// A runner in front of the executor that takes the plan mode itself.
class centrePlanRunner : public agent::Runner, public PlanModeSetter {
 public:
  Error Run(const Context&, std::string_view) override { return Error(); }
  void SetPlanMode(bool on) override { plan = on; }
  std::atomic<bool> plan{false};
};

// A planner in front of the executor that takes the approvers itself.
class centreFrontRunner : public agent::Runner,
                          public SandboxEscapeApproverSetter,
                          public ConfigWriteApproverSetter,
                          public PlannerPlanApproverSetter,
                          public AskerSetter {
 public:
  Error Run(const Context&, std::string_view) override { return Error(); }
  void SetSandboxEscapeApprover(std::shared_ptr<sandbox::EscapeApprover> a) override { escape = std::move(a); }
  void SetConfigWriteApprover(std::shared_ptr<tool::ConfigWriteApprover> a) override { configWrite = std::move(a); }
  void SetPlannerPlanApprover(std::shared_ptr<PlannerPlanApprover> a) override { plans = std::move(a); }
  void SetAsker(std::shared_ptr<agent::Asker> a) override { asker = std::move(a); }
  // These four stay null until the centre hands over its approvers, so a non-null pointer shows
  // that the setter was called.
  std::shared_ptr<sandbox::EscapeApprover> escape;
  std::shared_ptr<tool::ConfigWriteApprover> configWrite;
  std::shared_ptr<PlannerPlanApprover> plans;
  std::shared_ptr<agent::Asker> asker;
};

// A centre with its surroundings, built the same way for each test. The executor, sink and
// recovery gate are shared with the centre so that tests can look at them directly; a runner, when
// given, stands in front of the executor.
struct centreRig {
  std::shared_ptr<event::RecordingSink> sink = std::make_shared<event::RecordingSink>();
  std::shared_ptr<FakeExecutor> exec = std::make_shared<FakeExecutor>();
  std::shared_ptr<FakeRecoveryGate> guard = std::make_shared<FakeRecoveryGate>();
  std::shared_ptr<SharedHeadlessGate> subagents;
  // Owned by the centre, so it is valid only as long as the centre lives.
  centreSession* session = nullptr;
  // Guards remembered, which the OnRemember callback fills, possibly from the thread of the call
  // being approved.
  std::mutex mu;
  std::vector<std::string> remembered;
  // Empty until the centre asks its factory for a recovery gate, which happens when Auto Guard is
  // initialised.
  std::optional<recovery::Options> guardOptions;
  // Declared last and so released first: the callbacks handed to the centre capture this rig and
  // use mu, remembered and guardOptions.
  std::shared_ptr<ApprovalCentre> centre;

  explicit centreRig(std::shared_ptr<agent::Runner> runner = nullptr) {
    // With "ask" and three empty lists no rule decides a call in advance, so the outcome depends
    // on the mode and the answer.
    const permission::Policy policy = permission::New("ask", {}, {}, {});
    subagents = std::make_shared<SharedHeadlessGate>(policy, "ask");
    auto s = std::make_unique<centreSession>(sink);
    // Taken before the unique_ptr moves into the centre, after which s is null.
    session = s.get();
    ApprovalCentreOptions o;
    o.Executor = exec;
    o.Runner = std::move(runner);
    o.Policy = policy;
    o.SubagentGate = subagents;
    // Records the rule and reports it as saved. Nothing is written to disk; the path matters
    // because it appears in the notice the centre sends.
    o.OnRemember = [this](std::string_view rule) {
      std::lock_guard l(mu);
      remembered.emplace_back(rule);
      RememberResult r;
      r.Rule = std::string(rule);
      r.Path = "/state/permissions.json";
      r.Saved = true;
      return r;
    };
    // Keeps the options so that a test can call their callbacks as the gate would, and returns the
    // fake so that it can be compared with what the executor receives.
    o.NewRecoveryGate = [this](recovery::Options ro) {
      guardOptions = std::move(ro);
      return guard;
    };
    centre = std::make_shared<ApprovalCentre>(std::move(s), std::move(o));
    // Has to precede all other use, since it builds the permission approver. The centre keeps
    // itself weakly, so this does not form a cycle that would keep it alive.
    centre->bindSelf(centre);
  }
  // Filters the sink's whole record, so answered prompts still count: the second prompt of a test
  // is at index 1.
  std::vector<event::Event> Prompts() { return OfKind(sink->Events(), event::Kind::kApprovalRequest); }
  std::vector<std::string> Notices() {
    std::vector<std::string> out;
    for (const auto& e : OfKind(sink->Events(), event::Kind::kNotice)) out.push_back(e.Text);
    return out;
  }
};

// Runs each answer through a blocked gate call, then repeats the identical call to see what the
// answer left behind. AllowSession lets the repeat through without a prompt. AllowPersistent saves
// a rule but grants nothing for the session, and the centre's policy is fixed at construction, so
// here the repeat prompts again.
TEST(ApprovalCentre, AnswersReachTheAskingGate) {
  struct row {
    ApprovalAnswer answer;
    bool allow;
    std::string receipt;
    bool askedAgain;  // a second identical call prompts again
    bool remembers;
  };
  const row rows[] = {
      {ApprovalAnswer::Deny, false, "Decision recorded: deny", true, false},
      {ApprovalAnswer::AllowOnce, true, "Decision recorded: allow_once", true, false},
      {ApprovalAnswer::AllowSession, true, "Decision recorded: allow_session", false, false},
      {ApprovalAnswer::AllowPersistent, true, "Decision recorded: allow_persistent", true, true},
      {ApprovalAnswer::AllowSessionAndPersistent, true, "Decision recorded: allow_persistent", false, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.receipt);
    // A new rig for each row, since a session grant from one answer would let the next row's call
    // through unprompted.
    centreRig rig;
    rig.centre->EnableInteractiveApproval();
    auto gate = rig.exec->Gate();
    ASSERT_TRUE(gate);
    // Check does not return until the prompt is answered, so calling it on this thread would leave
    // nobody to call Approve.
    auto call =
        std::async(std::launch::async, [&] { return gate->Check(Background(), "bash", BashArgs("make x"), false); });
    ASSERT_TRUE(Eventually([&] { return rig.Prompts().size() == 1; }));
    const auto shown = rig.Prompts()[0].Approval;
    EXPECT_EQ(shown.Tool, "bash");
    EXPECT_EQ(shown.Subject, "make x");
    EXPECT_TRUE(rig.centre->book().isPending(shown.ID));
    rig.centre->Approve(shown.ID, r.answer);
    // get() also waits for the round trip to end, so the receipt and any saved-rule notice are in
    // the sink when they are read below.
    EXPECT_EQ(call.get().Allowed, r.allow);
    EXPECT_FALSE(rig.centre->book().isPending(shown.ID));
    const auto notices = rig.Notices();
    EXPECT_EQ(std::count(notices.begin(), notices.end(), r.receipt), 1);
    // The receipt went into the conversation too.
    EXPECT_EQ(rig.exec->Session()->Len(), 1u);
    {
      std::lock_guard l(rig.mu);
      EXPECT_EQ(rig.remembered.size(), r.remembers ? 1u : 0u);
      if (r.remembers) {
        EXPECT_EQ(std::count(notices.begin(), notices.end(),
                             "permission saved to /state/permissions.json: " + rig.remembered[0]),
                  1);
      }
    }
    // A second answer to the same prompt changes nothing.
    rig.centre->Approve(shown.ID, r.allow ? ApprovalAnswer::Deny : ApprovalAnswer::AllowOnce);
    // The late answer is the opposite of the first, so a receipt for it would show as an
    // additional notice.
    EXPECT_EQ(rig.Notices().size(), notices.size());

    auto again =
        std::async(std::launch::async, [&] { return gate->Check(Background(), "bash", BashArgs("make x"), false); });
    if (r.askedAgain) {
      ASSERT_TRUE(Eventually([&] { return rig.Prompts().size() == 2; }));
      rig.centre->Approve(rig.Prompts()[1].Approval.ID, ApprovalAnswer::Deny);
      EXPECT_FALSE(again.get().Allowed);
    } else {
      EXPECT_TRUE(again.get().Allowed);
      EXPECT_EQ(rig.Prompts().size(), 1u);
    }
  }
}

TEST(ApprovalCentre, QuestionsAnsweredOrCancellingTheTurn) {
  centreRig rig;
  std::vector<event::AskQuestion> qs = {{"q1", "", "Color?", {{"red", ""}, {"blue", ""}}, false}};
  auto asker = rig.centre->asker();
  auto asked = std::async(std::launch::async, [&] { return asker->Ask(Background(), qs); });
  ASSERT_TRUE(Eventually([&] { return CountKind(rig.sink->Events(), event::Kind::kAskRequest) == 1; }));
  const auto id = OfKind(rig.sink->Events(), event::Kind::kAskRequest)[0].Ask.ID;
  // A late subscriber is shown the open question.
  auto late = std::make_shared<event::RecordingSink>();
  // The replay goes to the subscriber's sink alone. The rig's own sink still holds one question,
  // which the wait for a count of two further down relies on.
  rig.centre->ReplayPendingPromptsWith([&] { return late; });
  ASSERT_EQ(late->Events().size(), 1u);
  EXPECT_EQ(late->Events()[0].Ask.ID, id);
  rig.centre->AnswerQuestion(id, {{"q1", {"blue"}}});
  auto got = asked.get();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)[0].Selected, std::vector<std::string>{"blue"});
  EXPECT_EQ(rig.Notices(), std::vector<std::string>{"Decision recorded: answered"});
  EXPECT_EQ(rig.session->cancels.load(), 0);

  // Nothing chosen while a turn runs: the user wants the turn stopped.
  auto [turn, cancel] = WithCancel(Background());
  rig.session->running = true;
  // With this set, cancelTurn really ends the context that the second question is asked under.
  rig.session->cancel = cancel;
  auto second = std::async(std::launch::async, [&] { return asker->Ask(turn, qs); });
  ASSERT_TRUE(Eventually([&] { return CountKind(rig.sink->Events(), event::Kind::kAskRequest) == 2; }));
  // The question is answered with an empty selection. Because running is true, this counts as a
  // cancel: Ask returns an error and cancelTurn is called once.
  rig.centre->AnswerQuestion(OfKind(rig.sink->Events(), event::Kind::kAskRequest)[1].Ask.ID, {{"q1", {}}});
  EXPECT_FALSE(second.get().has_value());
  EXPECT_EQ(rig.session->cancels.load(), 1);
  EXPECT_EQ(rig.Notices().size(), 1u);  // no receipt for a cancel
}

TEST(ApprovalCentre, PlanModeGoesToTheAgentThatRunsTurns) {
  {
    centreRig rig;
    EXPECT_FALSE(rig.centre->PlanMode());
    rig.centre->SetPlanMode(true);
    EXPECT_TRUE(rig.centre->PlanMode());
    EXPECT_TRUE(rig.exec->PlanMode());
    rig.centre->SetPlanMode(false);
    auto released = rig.centre->SetToolApprovalMode("yolo");
    // No approval was open, so the switch to yolo had nothing to release.
    EXPECT_TRUE(released.empty());
    EXPECT_FALSE(rig.centre->PlanMode());
    EXPECT_FALSE(rig.exec->PlanMode());
    EXPECT_EQ(rig.centre->ToolApprovalMode(), "yolo");
  }
  {
    // A runner in front of the executor takes the mode in its place.
    auto runner = std::make_shared<centrePlanRunner>();
    centreRig rig(runner);
    rig.centre->SetPlanMode(true);
    EXPECT_TRUE(rig.centre->PlanMode());
    EXPECT_TRUE(runner->plan.load());
    // The executor is left alone when the runner takes plan mode, while the centre reports the
    // mode as on in either case.
    EXPECT_FALSE(rig.exec->PlanMode());
  }
}

// The centre keeps only what a runner in front of the executor takes: its
// approvers, which ask through the centre like the executor's.
TEST(ApprovalCentre, ARunnerInFrontOfTheExecutorGetsTheApprovers) {
  auto front = std::make_shared<centreFrontRunner>();
  centreRig rig(front);
  rig.centre->EnableInteractiveApproval();
  ASSERT_TRUE(front->escape);
  ASSERT_TRUE(front->configWrite);
  ASSERT_TRUE(front->asker);
  ASSERT_TRUE(front->plans);
  // The executor gets its approvers as well; unlike plan mode, they are not diverted to the
  // runner.
  EXPECT_TRUE(rig.exec->SandboxEscapeApprover());
  EXPECT_TRUE(rig.exec->Asker());
  auto run = std::async(std::launch::async, [&] {
    return front->plans->RunWithPlannerApproval(Background(), "1. do it", [](const Context&) { return Error(); });
  });
  ASSERT_TRUE(Eventually([&] { return rig.Prompts().size() == 1; }));
  EXPECT_EQ(rig.Prompts()[0].Approval.Tool, "exit_plan_mode");
  rig.centre->Approve(rig.Prompts()[0].Approval.ID, ApprovalAnswer::AllowOnce);
  // An Error is true when it holds a failure, so false means the plan was approved and its run
  // succeeded.
  EXPECT_FALSE(run.get());
  EXPECT_EQ(rig.session->completed, "1. do it");
}

// An approved plan pre-approves tool calls while its run function executes, and not afterwards.
// The same write_file query is made inside the run and again after it to show both sides.
TEST(ApprovalCentre, PlannerApprovalOpensThePlanWindow) {
  centreRig rig;
  // Written on the run's thread and read after run.get(), so it needs no lock.
  bool window_open = false;
  auto run = std::async(std::launch::async, [&] {
    return rig.centre->runWithPlannerApproval(Background(), "1. do it", [&](const Context&) {
      window_open = rig.centre->book().preApproved("write_file", "src/x.cc", "");
      return Error();
    });
  });
  ASSERT_TRUE(Eventually([&] { return rig.Prompts().size() == 1; }));
  const auto a = rig.Prompts()[0].Approval;
  EXPECT_EQ(a.Tool, "exit_plan_mode");
  // Answers the plan's prompt by its ID, as Approve would, but with a named action.
  ASSERT_TRUE(rig.centre->ResolvePlanDecision(a.ID, "start_execution"));
  EXPECT_FALSE(run.get());
  EXPECT_TRUE(window_open);
  EXPECT_FALSE(rig.centre->book().preApproved("write_file", "src/x.cc", ""));
  // The run left the seeded todos alone, so they are closed.
  EXPECT_EQ(rig.session->completed, "1. do it");
}

// Covers how a mode is normalised, which open approvals it releases and how the installed gate
// then treats a call. " AUTO " becomes "auto", and the unknown "whatever" falls back to "ask". The
// sub-agents' gate is headless, so in ask mode it refuses at once where the main gate would
// prompt; that is why its check can run on the test's own thread.
TEST(ApprovalCentre, ToolApprovalModesInstallTheirGates) {
  struct row {
    std::string given, mode;
    bool allowed, prompted;
  };
  const row rows[] = {
      {"ask", "ask", false, true},          {" AUTO ", "auto", true, false},  {"yolo", "yolo", true, false},
      {"dontAsk", "dontAsk", false, false}, {"whatever", "ask", false, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.given);
    centreRig rig;
    // An open ordinary approval: a mode that allows everything releases it.
    auto [open, reply] = rig.centre->book().registerWithInput("write_file", "a.txt", "", "");
    auto released = rig.centre->SetToolApprovalMode(r.given);
    EXPECT_EQ(rig.centre->ToolApprovalMode(), r.mode);
    // dontAsk releases nothing: it refuses new calls without a prompt but leaves an approval that
    // is already open pending.
    const bool releases = r.mode == "yolo" || r.mode == "auto";
    EXPECT_EQ(released, releases ? std::vector<std::string>{open} : std::vector<std::string>{});
    EXPECT_EQ(rig.centre->book().isPending(open), !releases);
    // The mode alone installs the asker and the approvers.
    EXPECT_NE(dynamic_cast<controllerAsker*>(rig.exec->Asker().get()), nullptr);
    EXPECT_TRUE(rig.exec->SandboxEscapeApprover());
    EXPECT_TRUE(rig.exec->ConfigWriteApprover());
    auto gate = rig.exec->Gate();
    ASSERT_TRUE(gate);
    auto call =
        std::async(std::launch::async, [&] { return gate->Check(Background(), "bash", BashArgs("make x"), false); });
    if (r.prompted) {
      ASSERT_TRUE(Eventually([&] { return rig.Prompts().size() == 1; }));
      rig.centre->Approve(rig.Prompts()[0].Approval.ID, ApprovalAnswer::Deny);
    }
    EXPECT_EQ(call.get().Allowed, r.allowed);
    // The approval registered directly in the book sent no prompt event, so this counts the gate's
    // call alone.
    EXPECT_EQ(rig.Prompts().size(), r.prompted ? 1u : 0u);
    // The sub-agents follow the mode.
    EXPECT_EQ(rig.subagents->Check(Background(), "bash", BashArgs("make x"), false).Allowed, r.allowed);
  }
}

TEST(ApprovalCentre, AutoGuardPromptsAndAnswers) {
  centreRig rig;
  // Calls the rig's factory, which fills guardOptions, and installs the resulting gate on the
  // executor.
  rig.centre->AutoGuard().initRecoveryGate(nullptr, Prompting::Interactive);
  EXPECT_EQ(rig.centre->AutoGuard().recoveryGate(), rig.guard);
  EXPECT_EQ(rig.exec->RecoveryGate(), rig.guard);
  ASSERT_TRUE(rig.guardOptions);
  // The gate reads the live mode and saves under the session's path.
  rig.centre->SetToolApprovalMode("auto");
  // Mode is a callback, not a copy: the options were captured before the switch to auto and still
  // report it.
  EXPECT_EQ(rig.guardOptions->Mode(), "auto");
  EXPECT_EQ(rig.guardOptions->PersistenceKey(), "/sessions/s.jsonl");

  recovery::PendingProposal p;
  p.Tool = "edit_file";
  // Returns the prompt's ID without waiting for the answer, so no second thread is needed here.
  auto id = rig.guardOptions->EmitPrompt(Background(), "root", nullptr, p);
  ASSERT_TRUE(id);
  {
    std::lock_guard l(rig.guard->mu);
    ASSERT_EQ(rig.guard->bound.size(), 1u);
    // The prompt's ID is bound to the task that raised it, which ties the later answer to that
    // task.
    EXPECT_EQ(rig.guard->bound[0], std::make_pair(std::string("root"), *id));
  }
  ASSERT_EQ(rig.Prompts().size(), 1u);
  EXPECT_EQ(rig.Prompts()[0].Approval.Kind, "recovery");
  // An answer through the ordinary approval path goes back to Auto Guard.
  rig.centre->Approve(*id, ApprovalAnswer::AllowOnce);
  {
    std::lock_guard l(rig.guard->mu);
    ASSERT_EQ(rig.guard->resolved.size(), 1u);
    // AllowOnce reaches the gate as "continue" under the same prompt ID, with an empty third
    // field.
    EXPECT_EQ(rig.guard->resolved[0], std::make_tuple(*id, std::string("continue"), std::string()));
  }
  EXPECT_EQ(rig.Notices(), std::vector<std::string>{"Decision recorded: recovery_continue"});
  EXPECT_FALSE(rig.centre->book().isPending(*id));
}

// Approvers hold the centre weakly, so agents may keep them after the session ends. Each must then
// fail with an error instead of waiting for an answer that cannot come.
TEST(ApprovalCentre, ApproversOutlivingTheCentreRefuse) {
  std::shared_ptr<gateApprover> approver;
  std::shared_ptr<agent::Asker> asker;
  std::shared_ptr<sandbox::EscapeApprover> escape;
  {
    centreRig rig;
    rig.centre->EnableInteractiveApproval();
    approver = rig.centre->permissionApprover();
    asker = rig.exec->Asker();
    escape = rig.exec->SandboxEscapeApprover();
  }
  auto a = approver->Approve(Background(), "bash", "make x", BashArgs("make x"));
  EXPECT_FALSE(a.Allow);
  // The error distinguishes a centre that is gone from a user's denial, which also leaves Allow
  // false.
  EXPECT_TRUE(a.Err);
  EXPECT_FALSE(asker->Ask(Background(), {}).has_value());
  EXPECT_FALSE(escape->ApproveSandboxEscape(Background(), {}).has_value());
}

}  // namespace
}  // namespace qm::control
