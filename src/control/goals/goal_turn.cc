#include "control/goals/goal_turn.h"

#include "text/quote.h"

namespace qm::control {

Result<std::string> goalTurnRecorder::RecordGoalReport(const tool::GoalReport& report) {
  std::lock_guard lock(mu_);
  if (!machine_.turnActive(scopeID_, epoch_))
    return Fail(
        Error::New("update_goal: the active goal changed during this turn — report ignored; no goal state "
                   "was changed"));
  std::string status = report.Status == "continue" ? "running" : report.Status;
  if (terminal_)
    return Fail(Errorf("update_goal: this turn's disposition is already final ({}); conflicting {} report ignored",
                       status_, text::Quote(report.Status)));
  if (recorded_) {
    if (status == status_ && report.Reason == reason_ && report.NextAction == nextAction_)
      return fmt::format("update_goal: {} already recorded for this turn (identical report).", report.Status);
    if (!(status_ == "running" && (status == "complete" || status == "blocked")))
      return Fail(Errorf("update_goal: conflicting reports this turn ({} then {}) — the later report was ignored",
                         status_, report.Status));
  }
  recorded_ = true;
  status_ = status;
  reason_ = report.Reason;
  nextAction_ = report.NextAction;
  terminal_ = status != "running";
  return fmt::format("update_goal: {} recorded for this turn.", report.Status);
}

std::optional<goalTurnReport> goalTurnRecorder::validReport(uint64_t epoch) const {
  std::lock_guard lock(mu_);
  if (!recorded_ || epoch != epoch_ || !machine_.turnActive(scopeID_, epoch_)) return std::nullopt;
  return goalTurnReport{status_, reason_, nextAction_};
}

void goalTurnRecorder::addUsageWithRequests(int64_t tokens, int64_t requests) {
  if (tokens <= 0 && requests <= 0) return;
  std::lock_guard lock(mu_);
  if (!machine_.foldUsage(scopeID_, epoch_, tokens, requests)) return;
  if (tokens > 0) tokensUsed_ += tokens;
  if (requests > 0) requestsUsed_ += requests;
}

void goalTurnRecorder::addWorkDuration(int64_t ms) {
  if (ms <= 0) return;
  std::lock_guard lock(mu_);
  if (durationRecorded_) return;
  if (!machine_.foldWorkDuration(scopeID_, epoch_, ms)) return;
  workDurationMs_ = ms;
  durationRecorded_ = true;
}

int64_t goalTurnRecorder::tokensUsed() const {
  std::lock_guard lock(mu_);
  return tokensUsed_;
}

int64_t goalTurnRecorder::requestsUsed() const {
  std::lock_guard lock(mu_);
  return requestsUsed_;
}

void goalUsageTee::Emit(event::Event e) {
  if (e.Kind == event::Kind::kUsage && e.Usage && e.UsageSource != "title") {
    if (auto r = activeRecorder()) {
      const auto& u = *e.Usage;
      int64_t tokens = u.TotalTokens > 0 ? u.TotalTokens : u.PromptTokens + u.CompletionTokens;
      r->addUsageWithRequests(tokens, u.RequestCount);
    }
  }
  if (inner_) inner_->Emit(std::move(e));
}

void goalUsageTee::setActiveRecorder(std::shared_ptr<goalTurnRecorder> r) {
  std::lock_guard lock(mu_);
  active_ = std::move(r);
}

std::shared_ptr<goalTurnRecorder> goalUsageTee::activeRecorder() const {
  std::lock_guard lock(mu_);
  return active_;
}

std::shared_ptr<goalUsageTee> wrapInGoalUsageTee(event::SinkPtr sink) {
  if (auto tee = std::dynamic_pointer_cast<goalUsageTee>(sink)) return tee;
  return std::make_shared<goalUsageTee>(sink ? std::move(sink) : event::NopSink());
}

}  // namespace qm::control
