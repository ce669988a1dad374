#include "evidence/signoff.h"

#include "evidence/tool_call.h"

#include "evidence/command_match.h"
#include "evidence/jsonfields.h"
#include "evidence/ledger.h"
#include "evidence/review.h"
#include "evidence/shell_contract.h"
#include "evidence/verification.h"
#include "text/strings.h"
#include "tool/names.h"

namespace qm::evidence {

bool hasSuccessfulCompleteStepForTodo(const std::vector<Receipt>& receipts, int64_t p,
                                      const std::vector<TodoItem>& todos) {
  const auto n = static_cast<int64_t>(todos.size());
  for (const auto& r : receipts) {
    if (!r.Success || r.ToolName != "complete_step" || text::TrimSpace(r.Step).empty()) continue;
    if (r.TodoStep && r.TodoStep->Found) {
      // The position is checked before it becomes an index, since callers may pass one outside the
      // list.
      if (p < 1 || p > n) continue;
      const TodoItem& item = todos[static_cast<size_t>(p - 1)];
      if (sameTodoMatch(item, *r.TodoStep)) return true;
      if (!todoContentRelates(item, *r.TodoStep)) continue;
    }
    const TodoStepMatch m = matchTodoStep(r.Step, todos);
    if (m.Found && m.Index == p) return true;
  }
  return false;
}

bool previousTodoCompleted(int64_t p, const std::vector<TodoItem>& previous, const TodoItem& item) {
  auto completed = [](const TodoItem& t) { return text::TrimSpace(t.Status) == "completed"; };
  if (p >= 1 && p <= static_cast<int64_t>(previous.size())) {
    const TodoItem& at = previous[static_cast<size_t>(p - 1)];
    if (completed(at) && sameTodoIdentity(at, item)) return true;
  }
  for (const auto& t : previous) {
    if (completed(t) && sameTodoIdentity(t, item)) return true;
  }
  return false;
}

std::vector<std::string> completeStepVerificationCommands(std::string_view args) {
  std::vector<std::string> out;
  auto obj = parseArgsObject(args);
  if (!obj) return out;
  auto evidence = completeStepEvidence(*obj, false);
  if (!evidence) return out;
  for (const auto& e : *evidence) {
    const std::string_view cmd = text::TrimSpace(e.Command);
    if (e.Kind == "verification" && !cmd.empty()) out.emplace_back(cmd);
  }
  return out;
}

bool Ledger::HasSuccessfulCompleteStepAfter(int64_t i) const {
  std::lock_guard lock(mu_);
  for (size_t k = afterIndex(i); k < receipts_.size(); k++) {
    if (receipts_[k].Success && receipts_[k].ToolName == tool::names::kCompleteStep) return true;
  }
  return false;
}

std::vector<std::string> Ledger::citedChecksAfter(int64_t i) const {
  std::vector<std::string> out;
  std::lock_guard lock(mu_);
  for (size_t k = afterIndex(i); k < receipts_.size(); k++) {
    const Receipt& r = receipts_[k];
    if (r.Success && r.ToolName == tool::names::kCompleteStep)
      out.insert(out.end(), r.CitedChecks.begin(), r.CitedChecks.end());
  }
  return out;
}

bool Ledger::HasCorroboratedCitedCheckAfter(int64_t i) const {
  for (const auto& c : citedChecksAfter(i)) {
    // The run may stand before or after the step that cites it, as long as it lies past i.
    if (HasSuccessfulCommandAfter(c, i)) return true;
  }
  return false;
}

bool Ledger::vedidaduSignoffAfter(int64_t i, bool require_inspection) const {
  const auto b = static_cast<int64_t>(afterIndex(i));
  // Both loops index this one copy, so receipts recorded meanwhile cannot shift the comparison.
  const auto receipts = snapshotReceipts();
  for (auto k = b; k < static_cast<int64_t>(receipts.size()); k++) {
    const Receipt& s = receipts[static_cast<size_t>(k)];
    if (!s.Success || s.ToolName != "complete_step") continue;
    // A negative i means there is no baseline, and then no inspection is demanded.
    if (require_inspection && i >= 0 && !receiptsReviewChanges(receipts, b, k, i)) continue;
    for (const auto& c : completeStepVerificationCommands(s.Args)) {
      if (!bashCommandIsVerification(c)) continue;
      // Stopping before k means the check must have run before the sign-off that cites it.
      for (auto j = b; j < k; j++) {
        const Receipt& r = receipts[static_cast<size_t>(j)];
        // The outcome is used instead of the success flag, so a run with a passed verdict counts
        // even if its call failed.
        if (r.ToolName == tool::names::kBash && CommandMatches(c, r.Command) &&
            receiptVerificationOutcome(r) == kVerificationPassed)
          return true;
      }
    }
  }
  return false;
}

}  // namespace qm::evidence
