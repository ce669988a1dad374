/*
 * Settles what one goal turn reports: a report is taken only while the turn counts as active, may
 * rise from running to a final status, and is then fixed. Report hands the stored disposition back
 * under the same activity test. Both methods hold mu_ while they call active_, so that callback
 * must not come back into the same recorder.
 */
#include "control/goal_recorder.h"

#include "text/printf.h"

namespace qm::control {

Result<std::string> goalTurnRecorder::RecordGoalReport(const tool::GoalReport& report) {
  std::lock_guard lock(mu_);
  if (!activeLocked()) {
    return Fail(Error::New(
        "update_goal: the active goal changed during this turn — report ignored; no goal state was changed"));
  }
  tool::GoalReport next = report;
  // Error texts name the stored word first, so a continue followed by a different continue reads
  // as "running then continue".
  if (next.Status == "continue") next.Status = "running";
  // Tested before the identical-report case, so even the same complete report sent twice is
  // refused.
  if (stored_ && final_) {
    return Fail(text::GoErrorf("update_goal: this turn's disposition is already final (%s); conflicting %q report ignored",
                               stored_->Status, report.Status));
  }
  if (stored_) {
    // A running report is stored: only the same report or a final one may follow.
    if (next.Status == stored_->Status && next.Reason == stored_->Reason && next.NextAction == stored_->NextAction) {
      return text::Sprintf("update_goal: %s already recorded for this turn (identical report).", report.Status);
    }
    if (next.Status != "complete" && next.Status != "blocked") {
      return Fail(text::GoErrorf("update_goal: conflicting reports this turn (%s then %s) — the later report was ignored",
                                 stored_->Status, report.Status));
    }
  }
  stored_ = next;
  final_ = next.Status != "running";
  return text::Sprintf("update_goal: %s recorded for this turn.", report.Status);
}

std::optional<tool::GoalReport> goalTurnRecorder::Report(uint64_t epoch) const {
  std::lock_guard lock(mu_);
  if (epoch != epoch_ || !activeLocked()) return std::nullopt;
  return stored_;
}

}  // namespace qm::control
