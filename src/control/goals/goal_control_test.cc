// The goal operations alone, over a scripted executor and a recording
// session view: pause and resume with the budget reset only a spent budget
// earns, a durable goal that leaves the old goal in place when its state
// cannot be written, the state file written only for a session with an
// agent, and the closing of open todos once a goal completes.
#include "control/goals/goal_control.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "control/state/fakes_test.h"
#include "testing/temp_dir.h"

namespace qm::control {
namespace {

namespace fs = std::filesystem;

// The base declares emit const, so the log is mutable to let the override append to it.
struct recordingGoalSession : goalSession {
  mutable std::vector<event::Event> events;
  void emit(event::Event e) const override { events.push_back(std::move(e)); }
};

struct todoExecutor : testfakes::FakeExecutor {
  std::vector<evidence::TodoItem> todos;
  int budgetResets = 0;
  std::vector<std::string> restoredScopes;
  std::vector<evidence::TodoItem> CanonicalTodoState() const override { return todos; }
  void ReplaceTodoState(const std::vector<evidence::TodoItem>& t) override { todos = t; }
  void ResetTaskBudget() override { ++budgetResets; }
  // The scope id alone is enough to show that a resume handed the goal's checkpoint back to the
  // executor.
  void RestoreVedidaduCheckpoint(const evidence::VedidaduCheckpoint& checkpoint) override {
    restoredScopes.emplace_back(checkpoint.ScopeID);
  }
  std::string ReadinessReason() const override { return "tests not run"; }
};

struct GoalControlRig {
  testing::TempDir dir;
  std::shared_ptr<todoExecutor> exec = std::make_shared<todoExecutor>();
  recordingGoalSession* view = nullptr;
  std::unique_ptr<GoalControl> goals;

  explicit GoalControlRig(bool with_executor = true) {
    auto v = std::make_unique<recordingGoalSession>();
    // Ownership of the view moves into GoalControl below, so the raw pointer has to be taken
    // first; it is usable as long as goals is alive.
    view = v.get();
    goals = std::make_unique<GoalControl>(std::move(v), with_executor ? exec : nullptr,
                                          wrapInGoalUsageTee(event::NopSink()), nullptr, goalLimits{.tokenBudget = 1000});
    // Without a state path the machine builds empty snapshots and writes nothing, so the file
    // checks further down depend on this call.
    goals->machine().setStatePath((dir.Path() / "goal.json").string());
  }
  fs::path statePath() const { return dir.Path() / "goal.json"; }
};

TEST(GoalControl, PauseAndResumeResetTheBudgetOnlyWhenItWasSpent) {
  {
    GoalControlRig rig;
    EXPECT_FALSE(rig.goals->PauseGoal()) << "no goal to pause";
    EXPECT_FALSE(rig.goals->ResumeGoal()) << "no goal to resume";
    EXPECT_TRUE(rig.view->events.empty());
  }
  struct resumeCase {
    std::string cause;
    int wantResets;
  };
  // The manual case pauses through GoalControl. The budget case sets the cause straight on the
  // machine, because no tokens are spent here and resume goes by the recorded cause
  // "budget_spend".
  for (const auto& c : std::vector<resumeCase>{{"manual", 0}, {"budget_spend", 1}}) {
    GoalControlRig rig;
    rig.goals->SetGoal("ship the fix");
    if (c.cause == "manual") {
      ASSERT_TRUE(rig.goals->PauseGoal());
      // A count of exactly one also shows that SetGoal itself emitted nothing.
      ASSERT_EQ(rig.view->events.size(), 1u);
      EXPECT_EQ(rig.view->events[0].Kind, event::Kind::kNotice);
    } else {
      rig.goals->machine().pauseFor(c.cause, "", {});
    }
    EXPECT_NE(rig.goals->GoalStatus(), "running") << c.cause;
    ASSERT_TRUE(rig.goals->ResumeGoal()) << c.cause;
    EXPECT_EQ(rig.goals->GoalStatus(), "running") << c.cause;
    EXPECT_EQ(rig.exec->budgetResets, c.wantResets) << c.cause;
    ASSERT_EQ(rig.exec->restoredScopes.size(), 1u) << c.cause;
    EXPECT_FALSE(rig.exec->restoredScopes[0].empty()) << c.cause << ": the resumed goal's scope";
  }
}

TEST(GoalControl, StateIsWrittenForASessionWithAnAgentAndADurableGoalFailsWhole) {
  {
    // Three separate rigs: one with an executor, one without, and one whose state path is broken
    // halfway through.
    GoalControlRig rig;
    rig.goals->SetGoal("first");
    EXPECT_TRUE(fs::exists(rig.statePath()));
  }
  {
    GoalControlRig rig(false);
    rig.goals->SetGoal("first");
    EXPECT_EQ(rig.goals->Goal(), "first");
    EXPECT_FALSE(fs::exists(rig.statePath())) << "no agent: no goal state beside the transcript";
  }
  GoalControlRig rig;
  // The first goal must be stored successfully, or there would be nothing to fall back to when the
  // second one fails.
  ASSERT_TRUE(rig.goals->SetGoalDurable("first"));
  // A state path under a regular file cannot be written.
  std::ofstream(rig.dir.Path() / "file") << "x";
  rig.goals->machine().setStatePath((rig.dir.Path() / "file" / "goal.json").string());
  auto failed = rig.goals->SetGoalDurable("second");
  ASSERT_FALSE(failed);
  EXPECT_EQ(rig.goals->Goal(), "first") << "the goal that could not be kept is taken back";
}

TEST(GoalControl, CompletingAGoalClosesItsOpenTodosOnce) {
  GoalControlRig rig;
  rig.exec->todos = {{"read", "completed"}, {"fix", "in_progress"}, {"test", "pending"}};
  rig.goals->completeRemainingGoalTodos();
  ASSERT_EQ(rig.view->events.size(), 2u);
  EXPECT_EQ(rig.view->events[0].Kind, event::Kind::kToolDispatch);
  EXPECT_EQ(rig.view->events[1].Kind, event::Kind::kToolResult);
  EXPECT_EQ(rig.view->events[0].Tool.Name, "todo_write");
  for (const auto& t : rig.exec->todos) EXPECT_EQ(t.Status, "completed") << t.Content;
  rig.goals->completeRemainingGoalTodos();
  EXPECT_EQ(rig.view->events.size(), 2u) << "nothing left open: no second todo write";
}

TEST(GoalControl, EvaluatorEvidenceReadsTheLastAnswerAndTheTodos) {
  GoalControlRig rig;
  rig.goals->SetGoal("ship it");
  provider::Message a, blank;
  a.Role = blank.Role = "assistant";
  a.Content = "done: shipped";
  blank.Content = "  ";
  // The blank message comes last on purpose, so taking simply the newest assistant message would
  // yield only spaces.
  rig.exec->Session()->Replace({a, blank});
  rig.exec->todos = {{"fix", "completed"}, {"test", "pending"}};
  auto ev = rig.goals->goalEvaluatorEvidence();
  EXPECT_EQ(ev.GoalContract, "ship it");
  EXPECT_EQ(ev.AssistantFinal, "done: shipped") << "a blank answer is skipped";
  EXPECT_EQ(ev.TodoSummary, "todos: 2 total, 1 incomplete; delivery readiness: tests not run");
}

}  // namespace
}  // namespace qm::control
