// The session's goal: its text, strict and research modes, pause and
// resume, the durable goal state beside the transcript, the evidence a goal
// evaluator judges, and the usage tee that counts a goal turn's tokens. The
// goal machine itself is held here; the turns drive it through machine().
// The agent's todos and vedidadu checkpoint are read and restored through
// the executor; notices go through the session's narrow view.
//
//   GoalControl goals(std::make_unique<myView>(), exec, tee, evaluator, goalLimits{});
//   goals.SetGoal("ship the fix");
//   if (!goals.PauseGoal()) ...
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "control/state/executor.h"
#include "control/goals/goal_machine.h"
#include "control/goals/goal_turn.h"
#include "event/event.h"
#include "evidence/todo.h"
#include "goaleval/goaleval.h"

namespace qm::control {

// What the goal needs of the session it belongs to.
class goalSession {
 public:
  virtual ~goalSession() = default;
  // Into the session's current sink.
  virtual void emit(event::Event e) const = 0;
};

class GoalControl {
 public:
  // evaluator none: a goal turn without a report pauses.
  GoalControl(std::unique_ptr<goalSession> session, std::shared_ptr<Executor> executor,
              std::shared_ptr<goalUsageTee> tee, std::shared_ptr<goaleval::Evaluator> evaluator, goalLimits limits);

  void SetGoal(std::string_view text) { SetGoalWithResearchMode(text, 0); }
  // research_mode 1: a research goal.
  void SetGoalWithResearchMode(std::string_view text, int research_mode);
  void ClearGoal() { SetGoalWithResearchMode("", 0); }
  void GoalStrict(bool strict);
  // False when no goal is active; else the goal pauses with a notice.
  bool PauseGoal();
  // False when nothing was paused; a goal its budget stopped gets a fresh task budget.
  bool ResumeGoal();
  std::string Goal() const { return goal_.goalText(); }
  std::string GoalStatus() const { return goal_.statusForDisplay(); }
  GoalRuntimeView GoalRuntime() const { return goal_.runtimeView(); }
  // Sets the goal and fails, leaving the goal as it was, when its state cannot be written.
  Result<> SetGoalDurable(std::string_view text);
  // Stops the goal for cause and records it.
  void Stop(std::string_view cause);
  // The same, only for a goal that is active.
  void StopIfActive(std::string_view cause) {
    if (goal_.active()) Stop(cause);
  }
  // The goal state file follows the session's path.
  void followSession(std::string_view session_path) { goal_.setStatePath(goalStatePathFor(session_path)); }
  // (matched the epoch, error); the error is also logged.
  std::pair<bool, Error> persistGoalStateAtEpoch(uint64_t epoch, const std::vector<evidence::TodoItem>& todos);
  // The todos a finished goal left in the session's goal state become the agent's.
  void restoreTerminalGoalTodos(std::string_view session_path);
  // A resumed session's goal: its state file, the executor's evidence scope and the finished goal's todos.
  void restoreForSession(std::string_view session_path);
  goaleval::GoalEvidence goalEvaluatorEvidence() const;
  // Marks every open todo completed once the goal is complete.
  void completeRemainingGoalTodos();
  void persistGoalVedidaduCheckpoint();
  // A continuation the runtime's owner held back (to replace the runtime
  // first): its prompt, until a turn of the goal runs or it is taken.
  void HoldContinuation(std::string prompt);
  std::optional<std::string> HeldContinuation() const;
  // The held prompt, once, while the goal still runs; the mark goes either way.
  std::optional<std::string> TakeHeldContinuation();

  goalMachine& machine() { return goal_; }
  const std::shared_ptr<goalUsageTee>& usageTee() const { return tee_; }
  const std::shared_ptr<goaleval::Evaluator>& evaluator() const { return evaluator_; }

 private:
  std::vector<evidence::TodoItem> currentTodos() const;
  void write(const goalStateSnapshot& s);

  const std::unique_ptr<goalSession> session_;
  const std::shared_ptr<Executor> executor_;
  const std::shared_ptr<goalUsageTee> tee_;
  const std::shared_ptr<goaleval::Evaluator> evaluator_;
  goalMachine goal_;
  mutable std::mutex heldMu_;
  std::optional<std::string> heldContinuation_;  // under heldMu_
};

}  // namespace qm::control
