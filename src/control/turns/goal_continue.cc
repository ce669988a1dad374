// Goal continuation: after each turn of a running goal the host judges it —
// from the model's update_goal report, the readiness check, a budget pause
// or the goal evaluator — and either lets the goal machine end the goal or
// runs the next turn itself with a continuation prompt.
#include <nlohmann/json.hpp>

#include "agent/budget.h"
#include "control/state/executor.h"
#include "control/goals/goal_control.h"
#include "control/inbox/inbox_control.h"
#include "control/state/session_core.h"
#include "control/turns/turn_orchestrator.h"
#include "json/encode.h"
#include "text/strings.h"

namespace qm::control {

namespace {

constexpr std::string_view kDefaultGoalContinuationPrompt =
    "Continue pursuing the active goal under its task contract. Do the next useful work, then call update_goal with "
    "your disposition: continue (include the next concrete step in next_action), complete (only when fully done and "
    "verified), or blocked (when only the user can unblock).";

constexpr std::string_view kNoEvaluator = "goal evaluator unavailable";

// The newest assistant message's text: what the turn answered last.
std::string lastAssistantAnswer(const agent::SessionPtr& session) {
  if (!session) return "";
  const auto msgs = session->Snapshot();
  for (auto it = msgs.rbegin(); it != msgs.rend(); ++it) {
    if (it->Role == "assistant") return it->Content;
  }
  return "";
}

// Clears the tee's active recorder however the judging ends.
struct activeRecorderReset {
  const std::shared_ptr<goalUsageTee>& tee;
  ~activeRecorderReset() { tee->setActiveRecorder(nullptr); }
};

}  // namespace

goalRunPause goalPauseFromRunError(const Error& err) {
  if (!err) return {};
  agent::RunPause p = agent::InspectRunPause(err);
  if (p.ok && p.kind == "max_steps" && p.hostOwned && p.key == kGoalTurnRequestsKey)
    return {"turn_request_limit", goalTurnRequestLimitReason(p.steps), true};
  if (!p.ok || p.kind != "task_budget" || !p.hostOwned) return {};
  std::string reason = text::Trimmed(p.detail);
  if (reason.empty()) reason = "the Goal reached its spend budget";
  return {"budget_spend", std::move(reason), true};
}

goalAdvanceResult turnOrchestrator::advanceGoalAfterTurn(const Context& ctx, uint64_t token, const Error& err) {
  auto recorder = goals_.usageTee()->activeRecorder();
  activeRecorderReset reset{goals_.usageTee()};
  if (!recorder || recorder->epoch() != token || !goals_.machine().turnActive(recorder->scopeID(), token)) return {};

  goalTurnOutcome o;
  goalRunPause pause = goalPauseFromRunError(err);
  // A turn that ended well all the same (its last round answered, or its
  // sub-agents spent the requests) still stops at the turn's request limit.
  if (const int64_t cap = goals_.machine().limits().maxTurnRequests;
      !pause.paused && cap > 0 && recorder->requestsUsed() >= cap) {
    pause = {"turn_request_limit", goalTurnRequestLimitReason(cap), true};
  }
  o.pauseCause = pause.code;
  o.pauseReason = pause.reason;
  std::optional<readinessFailure> failed = finalReadinessOf(err);
  if (failed) {
    o.readiness.Ready = false;
    o.readiness.Missing = failed->Missing;
    o.readiness.Reason = failed->Reason;
    o.readiness.ProgressKey = failed->Reason;
  } else if (err && !pause.paused) {
    return {};
  } else if (executor_) {
    agent::ReadinessResult r = executor_->Readiness();
    o.readiness = {r.Ready, std::move(r.Missing), std::move(r.Reason), std::move(r.ProgressKey)};
  }
  o.report = recorder->validReport(token);
  // The evaluator judges only a turn that gave the machine nothing else to go on.
  if (!pause.paused && !o.report && o.readiness.Missing.empty()) {
    o.evaluatorError = std::string(kNoEvaluator);
    if (goals_.evaluator()) {
      auto verdict = goals_.evaluator()->Evaluate(ctx, goals_.goalEvaluatorEvidence());
      if (verdict) {
        o.evaluatorError.clear();
        o.verdict = goalEvaluatorVerdict{verdict->Outcome, verdict->Reason};
      } else {
        o.evaluatorError = verdict.error().Message();
      }
    }
  }
  if (executor_) {
    o.progressSignatures = executor_->ProgressSignatures();
    o.todos = executor_->CanonicalTodoState();
    o.answer = lastAssistantAnswer(executor_->Session());
  }
  o.epoch = token;
  goalAdvanceResult d = goals_.machine().advance(o);
  if (d.state.persist && executor_) goals_.machine().writeState(d.state);
  if (!d.notice.empty()) notice(event::Level::kInfo, d.notice);
  if (d.notice == "goal complete" && executor_) goals_.completeRemainingGoalTodos();
  return d;
}

std::pair<bool, Error> turnOrchestrator::runGoalContinuationTurnWithRawDisplay(const Context& ctx,
                                                                               std::string_view prompt,
                                                                               std::string_view raw_input,
                                                                               std::string_view display,
                                                                               const goalAdvanceResult& decision) {
  auto admitted = goals_.machine().admitContinuation(decision);
  if (!admitted) return {false, Error()};
  preparedTurn t;
  t.promptText = std::string(prompt);
  t.rawInput = std::string(raw_input);
  t.displayText = std::string(display);
  t.isContinuation = true;
  t.goalSnapshot = goalContinuationSnapshot{admitted->first, admitted->second};
  return {true, runOrchestratedTurn(ctx, t)};
}

Error turnOrchestrator::continueGoal(const Context& ctx, uint64_t token, Error err) {
  for (;;) {
    goalAdvanceResult d = advanceGoalAfterTurn(ctx, token, err);
    if (!d.shouldContinue) return Error();
    if (ctx.Done()) {
      stopGoal();
      return ctx.Err();
    }
    auto accepted = goals_.machine().acceptContinuation(d);
    if (!accepted) return Error();
    std::string prompt = std::move(*accepted);
    if (!prompt.empty() && !d.message.empty()) noticeWithDetail(d.message, prompt);
    if (prompt.empty()) prompt = std::string(kDefaultGoalContinuationPrompt);
    // The runtime's owner may replace the runtime first (a configuration
    // written meanwhile): the next turn then starts from the inbox, on the
    // runtime that serves by then.
    if (!autoStart_->MayStartQueued()) {
      goals_.HoldContinuation(std::move(prompt));
      return Error();
    }
    auto [ran, turnErr] = runGoalContinuationTurnWithRawDisplay(ctx, prompt, prompt, "", d);
    if (turnErr) {
      if (ctx.Done()) {
        stopGoal();
        return turnErr;
      }
      if (!goalTurnErrorAbsorbable(turnErr)) {
        goals_.usageTee()->setActiveRecorder(nullptr);
        return turnErr;
      }
    }
    if (!ran) return Error();
    token = d.epoch;
    err = std::move(turnErr);
  }
}

}  // namespace qm::control
