#include "evidence/ledger.h"

#include <algorithm>
#include <set>

#include "evidence/paths.h"
#include "platform/host.h"
#include "text/strings.h"
#include "tool/names.h"

namespace qm::evidence {

namespace {

std::vector<std::string> SortedDistinctPaths(const std::vector<Receipt>& receipts, bool mutations_only) {
  // The set both removes repeats and gives the sorted order of the result.
  std::set<std::string> seen;
  for (const auto& r : receipts) {
    if (!r.Success || (mutations_only && !r.Mutation)) continue;
    for (const auto& p : r.Paths) {
      if (!p.empty()) seen.insert(p);
    }
  }
  return {seen.begin(), seen.end()};
}

}  // namespace

bool ChildEvidenceSummary::HasMutation() const {
  return std::any_of(Receipts.begin(), Receipts.end(), [](const Receipt& r) { return r.Success && r.Mutation; });
}

std::vector<std::string> ChildEvidenceSummary::MutationPaths() const { return SortedDistinctPaths(Receipts, true); }

std::vector<std::string> ChildEvidenceSummary::EvidencePaths() const { return SortedDistinctPaths(Receipts, false); }

// With i = 4 the scan starts at 5, and with i = -1 at 0. The sign is tested before the cast
// because a negative value would become a huge size_t.
size_t afterIndex(int64_t i) { return i < 0 ? 0 : static_cast<size_t>(i) + 1; }
size_t sinceIndex(int64_t i) { return i < 0 ? 0 : static_cast<size_t>(i); }

TodoStepMatch latestTodoStep(std::string_view step, const std::vector<Receipt>& receipts) {
  for (auto it = receipts.rbegin(); it != receipts.rend(); ++it) {
    if (it->Success && it->ToolName == tool::names::kTodoWrite) return matchTodoStep(step, it->Todos);
  }
  return TodoStepMatch{};
}

Ledger::Ledger() : style_(platform::HostPathStyle()) {}
Ledger::Ledger(path::PathStyle style) : style_(style) {}

void Ledger::Record(Receipt r) {
  r.Command = std::string(text::TrimSpace(r.Command));
  r.Step = std::string(text::TrimSpace(r.Step));
  r.Paths = normalizePaths(r.Paths, style_);
  r.Showed = normalizePaths(r.Showed, style_);
  r.Created = normalizePaths(r.Created, style_);
  r.Todos = normalizeTodos(r.Todos);
  // Args is already this ledger's own copy: the receipt came by value.
  std::lock_guard lock(mu_);
  if (r.ToolName == tool::names::kCompleteStep && !r.Step.empty() && !r.TodoStep) {
    TodoStepMatch m = latestTodoStep(r.Step, receipts_);
    if (m.Found) r.TodoStep = std::move(m);
  }
  receipts_.push_back(std::move(r));
}

int64_t Ledger::Len() const {
  std::lock_guard lock(mu_);
  return static_cast<int64_t>(receipts_.size());
}

void Ledger::Reset() {
  std::lock_guard lock(mu_);
  // Numbering starts again at 0, so indexes taken before a reset no longer fit.
  receipts_.clear();
  backgroundLeases_.clear();
}

std::vector<Receipt> Ledger::Receipts() const {
  std::lock_guard lock(mu_);
  return receipts_;
}

std::vector<Receipt> Ledger::ReceiptsSince(int64_t i) const {
  std::lock_guard lock(mu_);
  const size_t from = sinceIndex(i);
  // Without this test an index beyond the end would form an invalid iterator.
  if (from >= receipts_.size()) return {};
  return {receipts_.begin() + static_cast<std::ptrdiff_t>(from), receipts_.end()};
}

ChildEvidenceSummary Ledger::Summary() const { return ChildEvidenceSummary{Receipts()}; }

std::vector<Receipt> Ledger::snapshotReceipts() const { return Receipts(); }

void Ledger::MergeChild(const std::vector<Receipt>& receipts) {
  for (const auto& r : receipts) {
    if (r.ToolName == tool::names::kAsk || r.ToolName == tool::names::kTodoWrite ||
        r.ToolName == tool::names::kCompleteStep || r.ToolName == "complete_subtask")
      continue;
    // Record locks for each receipt, so this method must not hold the lock, and receipts from
    // other threads may land in between.
    Record(r);
  }
}

void Ledger::MergeChildren(const std::vector<ChildEvidenceSummary>& summaries) {
  for (const auto& s : summaries) MergeChild(s.Receipts);
}

bool Ledger::NoteBackgroundLease(std::string_view session, std::string_view job_id) {
  std::lock_guard lock(mu_);
  // The search and the insertion share one lock, so of two threads noting the same job only one
  // gets true.
  for (const auto& l : backgroundLeases_) {
    if (l.Session == session && l.JobID == job_id) return false;
  }
  backgroundLeases_.push_back(BackgroundLease{std::string(session), std::string(job_id)});
  return true;
}

std::vector<BackgroundLease> Ledger::BackgroundLeases() const {
  std::lock_guard lock(mu_);
  return backgroundLeases_;
}

void Ledger::ResetBackgroundLeases() {
  std::lock_guard lock(mu_);
  backgroundLeases_.clear();
}

}  // namespace qm::evidence
