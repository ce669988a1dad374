// The session's goal operations over the goal machine.
#include "control/goals/goal_control.h"

#include <nlohmann/json.hpp>

#include "i18n/messages.h"
#include "json/encode.h"
#include "log/log.h"
#include "text/strings.h"

namespace qm::control {

GoalControl::GoalControl(std::unique_ptr<goalSession> session, std::shared_ptr<Executor> executor,
                         std::shared_ptr<goalUsageTee> tee, std::shared_ptr<goaleval::Evaluator> evaluator,
                         goalLimits limits)
    : session_(std::move(session)),
      executor_(std::move(executor)),
      tee_(std::move(tee)),
      evaluator_(std::move(evaluator)),
      goal_(limits) {}

std::vector<evidence::TodoItem> GoalControl::currentTodos() const {
  return executor_ ? executor_->CanonicalTodoState() : std::vector<evidence::TodoItem>{};
}

void GoalControl::write(const goalStateSnapshot& s) {
  if (s.persist && executor_) goal_.writeState(s);
}

void GoalControl::SetGoalWithResearchMode(std::string_view text, int research_mode) {
  {
    std::lock_guard lock(heldMu_);
    heldContinuation_.reset();
  }
  write(goal_.set(text, research_mode == 1 ? "research" : "", currentTodos()));
}

void GoalControl::GoalStrict(bool strict) { write(goal_.setStrict(strict, currentTodos())); }

bool GoalControl::PauseGoal() {
  if (!goal_.active()) return false;
  const auto& msgs = i18n::Active();
  write(goal_.pauseFor("manual", msgs.GoalPausedReason, currentTodos()));
  event::Event e;
  e.Kind = event::Kind::kNotice;
  e.Text = std::string(msgs.GoalPaused);
  session_->emit(std::move(e));
  return true;
}

bool GoalControl::ResumeGoal() {
  bool spent = goal_.runtimeView().StopCause == "budget_spend";
  auto [snap, resumed] = goal_.resume(currentTodos());
  if (!resumed) return false;
  write(snap);
  if (executor_) {
    if (spent) executor_->ResetTaskBudget();
    auto v = goal_.vedidaduState();
    executor_->RestoreVedidaduCheckpoint({.ScopeID = v.scopeID,
                                          .CriteriaEstablished = v.criteriaEstablished,
                                          .WorkObserved = v.workObserved,
                                          .MutationObserved = v.mutationObserved,
                                          .PendingMutation = v.pendingMutation});
  }
  return true;
}

Result<> GoalControl::SetGoalDurable(std::string_view text) {
  auto before = goal_.capture();
  auto snap = goal_.set(text, "", currentTodos());
  if (!snap.persist) return Ok();
  if (auto r = goal_.writeStateErr(snap); !r) {
    goal_.restore(before);
    return r;
  }
  return Ok();
}

std::pair<bool, Error> GoalControl::persistGoalStateAtEpoch(uint64_t epoch,
                                                            const std::vector<evidence::TodoItem>& todos) {
  auto [matched, err] = goal_.writeStateAtEpoch(epoch, todos);
  if (err) log::Warn("controller: write goal state", {{"err", err}});
  return {matched, err};
}

void GoalControl::restoreTerminalGoalTodos(std::string_view session_path) {
  if (!executor_) return;
  if (auto todos = goalMachine::terminalTodosFromState(session_path)) executor_->ReplaceTodoState(*todos);
}

goaleval::GoalEvidence GoalControl::goalEvaluatorEvidence() const {
  goaleval::GoalEvidence ev;
  ev.GoalContract = goal_.goalText();
  if (executor_) {
    auto session = executor_->Session();
    auto history = session ? session->Snapshot() : std::vector<provider::Message>{};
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

void GoalControl::persistGoalVedidaduCheckpoint() {
  if (!executor_) return;
  write(goal_.setVedidaduCheckpoint(executor_->VedidaduCheckpoint(), currentTodos()));
}

void GoalControl::completeRemainingGoalTodos() {
  if (!executor_) return;
  std::vector<evidence::TodoItem> todos = executor_->CanonicalTodoState();
  bool open = false;
  for (const auto& t : todos) open |= t.Status != "completed";
  if (!open) return;
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (auto& t : todos) {
    t.Status = "completed";
    list.push_back(evidence::ToJSON(t));
  }
  nlohmann::ordered_json args;
  args["todos"] = std::move(list);
  auto encoded = json::Encode(args);
  event::Tool tool;
  tool.ID = "goal-final";
  tool.Name = "todo_write";
  tool.Args = encoded ? *encoded : "{}";
  tool.ReadOnly = true;
  event::Event dispatch;
  dispatch.Kind = event::Kind::kToolDispatch;
  dispatch.Tool = tool;
  session_->emit(std::move(dispatch));
  event::Event result;
  result.Kind = event::Kind::kToolResult;
  tool.Output = "goal completed";
  result.Tool = std::move(tool);
  session_->emit(std::move(result));
  executor_->ReplaceTodoState(todos);
  goal_.persistWithTodos(todos);
}

void GoalControl::Stop(std::string_view cause) { write(goal_.stop(cause, currentTodos())); }

void GoalControl::HoldContinuation(std::string prompt) {
  std::lock_guard lock(heldMu_);
  heldContinuation_ = std::move(prompt);
}

std::optional<std::string> GoalControl::HeldContinuation() const {
  std::lock_guard lock(heldMu_);
  return heldContinuation_;
}

std::optional<std::string> GoalControl::TakeHeldContinuation() {
  std::optional<std::string> held;
  {
    std::lock_guard lock(heldMu_);
    held = std::exchange(heldContinuation_, std::nullopt);
  }
  // A goal paused, stopped or cleared meanwhile has nothing to continue.
  if (held && goal_.statusForDisplay() != "running") return std::nullopt;
  return held;
}

void GoalControl::restoreForSession(std::string_view path) {
  (void)goal_.restoreFromState(path);
  if (executor_) {
    auto v = goal_.vedidaduState();
    executor_->RestoreVedidaduCheckpoint({.ScopeID = v.scopeID,
                                          .CriteriaEstablished = v.criteriaEstablished,
                                          .WorkObserved = v.workObserved,
                                          .MutationObserved = v.mutationObserved,
                                          .PendingMutation = v.pendingMutation});
  }
  restoreTerminalGoalTodos(path);
}

}  // namespace qm::control
