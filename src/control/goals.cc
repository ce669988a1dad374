// The controller's goal operations.
#include "control/controller.h"
#include "i18n/messages.h"
#include "log/log.h"
#include "text/strings.h"

namespace qm::control {

std::vector<evidence::TodoItem> Controller::goalTodos() const {
  return executor_ ? executor_->CanonicalTodoState() : std::vector<evidence::TodoItem>{};
}

// Without an executor the goal lives in memory only. A write that fails is not reported to the
// caller; SetGoalDurable is the path that does so.
void Controller::writeGoalSnapshot(const goalStateSnapshot& s) {
  if (s.persist && executor_) goal_.writeState(s);
}

// The machine changes first and its snapshot is written after, so memory is ahead of the file for
// a moment. Mode 1 gives research; any other value gives an empty mode.
void Controller::SetGoalWithResearchMode(std::string_view text, int research_mode) {
  writeGoalSnapshot(goal_.set(text, research_mode == 1 ? "research" : "", goalTodos()));
}

void Controller::GoalStrict(bool strict) { writeGoalSnapshot(goal_.setStrict(strict, goalTodos())); }

void Controller::stopGoal(std::string_view cause) { writeGoalSnapshot(goal_.stop(cause, goalTodos())); }

bool Controller::PauseGoal() {
  if (!goal_.active()) return false;
  const auto& msgs = i18n::Active();
  writeGoalSnapshot(goal_.pauseFor("manual", msgs.GoalPausedReason, goalTodos()));
  event::Event e;
  e.Kind = event::Kind::kNotice;
  e.Text = std::string(msgs.GoalPaused);
  emit(std::move(e));
  return true;
}

bool Controller::ResumeGoal() {
  // Read before resume(), which moves the goal out of the stopped state this cause describes.
  bool spent = goal_.runtimeView().StopCause == "budget_spend";
  auto [snap, resumed] = goal_.resume(goalTodos());
  if (!resumed) return false;
  writeGoalSnapshot(snap);
  if (executor_) {
    if (spent) executor_->ResetTaskBudget();
    auto v = goal_.vedidaduState();
    // Hands the executor the goal's own scope again; a checkpoint with another scope would not be
    // taken into the goal later.
    executor_->RestoreVedidaduCheckpoint(v.scopeID, v.criteriaEstablished, v.workObserved, v.mutationObserved,
                                         v.pendingMutation);
  }
  return true;
}

Result<> Controller::SetGoalDurable(std::string_view text) {
  // Taken before set(), so a failed write can put the old goal back.
  auto before = goal_.capture();
  auto snap = goal_.set(text, "", goalTodos());
  // Nothing to write counts as success, and the new goal stays.
  if (!snap.persist) return Ok();
  if (auto r = goal_.writeStateErr(snap); !r) {
    goal_.restore(before);
    return r;
  }
  return Ok();
}

std::pair<bool, Error> Controller::persistGoalStateAtEpoch(uint64_t epoch,
                                                           const std::vector<evidence::TodoItem>& todos) {
  auto [matched, err] = goal_.writeStateAtEpoch(epoch, todos);
  if (err) log::Warn("controller: write goal state", {{"err", err}});
  return {matched, err};
}

void Controller::restoreTerminalGoalTodos(std::string_view session_path) {
  if (!executor_) return;
  if (auto todos = goalMachine::terminalTodosFromState(session_path)) executor_->ReplaceTodoState(*todos);
}

goaleval::GoalEvidence Controller::goalEvaluatorEvidence() const {
  goaleval::GoalEvidence ev;
  ev.GoalContract = goal_.goalText();
  if (executor_) {
    auto history = History();
    // Newest first, passing over assistant messages that hold only white space.
    for (auto it = history.rbegin(); it != history.rend(); ++it) {
      if (it->Role == "assistant" && !text::TrimSpace(it->Content).empty()) {
        ev.AssistantFinal = it->Content;
        break;
      }
    }
    auto todos = executor_->CanonicalTodoState();
    size_t incomplete = 0;
    for (const auto& t : todos) incomplete += t.Status != "completed";
    std::string readiness = executor_->ReadinessReason();
    ev.TodoSummary = fmt::format("todos: {} total, {} incomplete; delivery readiness: {}", todos.size(), incomplete,
                                 readiness.empty() ? "ready" : readiness);
  }
  ev.TurnStatus = goal_.budgetStatusText();
  ev.LastContinuationReason = goal_.lastContinuationReasonText();
  return ev;
}

void Controller::persistGoalVedidaduCheckpoint() {
  if (!executor_) return;
  writeGoalSnapshot(goal_.setVedidaduCheckpoint(executor_->VedidaduCheckpoint(), goalTodos()));
}

}  // namespace qm::control
