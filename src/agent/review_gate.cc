// The review gate: a turn that changed files cannot end past blocking
// review findings, and in the delivery profile high-risk changes need a
// general and a security review covering the changed production paths.
// Review witnesses let a later read prove it showed a changed file.
#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "agent/agent.h"
#include "agent/execute_internal.h"
#include "agent/readiness.h"
#include "agent/review_gate.h"
#include "capability/audit.h"
#include "evidence/criteria.h"
#include "evidence/named_paths.h"
#include "platform/confined_root.h"
#include "platform/pathstat.h"
#include "text/strings.h"

namespace qm::agent {

namespace fs = std::filesystem;

namespace {

// A witness is read from at most this much of a changed file.
constexpr int64_t kWitnessFileLimit = 1 << 20;

}  // namespace

// Every failure on the way gives an empty list, which reviewCoverageOf takes as nothing to store,
// so a file that cannot be sampled never fails the tool call.
std::vector<std::string> witnessFromDisk(const std::string& path) {
  // A link or a special file named by a changed path is never followed: the
  // witness is of the file the tool wrote.
  auto st = platform::LstatPath(path);
  // The size test is strict: a file of exactly 1048576 bytes still passes, one byte more does not.
  if (!st || st->isDir || st->isSymlink || st->size > kWitnessFileLimit) return {};
  fs::path p(path);
  // A bare name such as main.go has no parent path, so the current directory is opened. The file
  // is then opened by its last component alone, inside that directory.
  auto dir = platform::ConfinedRoot::Open(p.parent_path().empty() ? std::string(".") : p.parent_path().string());
  if (!dir) return {};
  auto f = (*dir)->OpenFile(p.filename().string(), false);
  if (!f) return {};
  auto info = (*f)->Stat();
  // Kind and size are tested again on the open handle, because the path may have come to name
  // something else since the first look.
  if (!info || !info->isRegular || info->size > kWitnessFileLimit) return {};
  // Asking for one byte past the limit makes growth after Stat visible: 1048577 bytes come back
  // and the file is dropped, instead of being sampled from a cut copy.
  auto content = (*f)->ReadUpTo(static_cast<size_t>(kWitnessFileLimit) + 1);
  if (!content || static_cast<int64_t>(content->size()) > kWitnessFileLimit) return {};
  return evidence::ContentLines(*content);
}

void decorateShownPaths(evidence::Receipt& receipt, std::string_view output,
                        const std::map<std::string, std::vector<std::string>>& witnesses) {
  bool added = false;
  // Line ends are normalised once for all witnesses, not once per witness.
  std::string normalized;
  if (output.find("\r\n") != std::string_view::npos) {
    normalized = evidence::WithoutCarriageReturns(output);
    // The view now points into normalized, which is declared outside this block so that it
    // outlives the loop below.
    output = normalized;
  }
  for (const auto& [path, lines] : witnesses) {
    if (!evidence::NormalizedOutputShowsLines(output, lines)) continue;
    if (std::find(receipt.Showed.begin(), receipt.Showed.end(), path) != receipt.Showed.end()) continue;
    receipt.Showed.push_back(path);
    added = true;
  }
  // A receipt that gained nothing keeps its order untouched.
  if (added) std::sort(receipt.Showed.begin(), receipt.Showed.end());
}

// The text brings its own leading separator, so a caller appends it directly to the end of a
// sentence.
std::string reviewCoverageHint(const std::vector<std::string>& paths) {
  if (paths.empty())
    return "; the change reported no file paths, so establish which files it touched — by whatever this workspace "
           "supports — and submit those in reviewed_paths";
  std::vector<std::string> shown;
  shown.reserve(paths.size());
  for (std::string p : paths) {
    std::replace(p.begin(), p.end(), '\\', '/');
    shown.push_back(std::move(p));
  }
  return " covering: " + text::Join(shown, ", ");
}

namespace {

// An empty result means nothing blocks. The audit may be null; when present, it records a block on
// every call that finds one.
std::string reviewBlockingFailureAfter(const evidence::Ledger& ledger, int64_t after, capability::Audit* audit) {
  auto [report, found] = ledger.BlockingReviewAfter(after);
  if (!found) return "";
  if (audit) audit->RecordReviewBlock(report.Kind == "security");
  if (report.Kind == "security")
    return "security_review reported blocking findings; fix them and re-run security_review";
  return "structured review reported blocking findings; fix them and re-run review";
}

// Two positions are at work: risk is measured from baseline, but a review counts only after the
// later position. With baseline 3 and after 7, the risk is asked for from 3, while a review must
// come after 7. The first unmet obligation is returned, or an empty string.
std::string reviewObligationFailureOf(const evidence::Ledger& ledger, const tool::Registry* tools,
                                      const std::vector<std::string>& sensitive, int64_t baseline, int64_t after,
                                      const std::vector<std::string>& paths) {
  if (ledger.MutationRiskAfter(baseline, sensitive) != "high") return "";
  auto has = [tools](std::string_view name) { return tools && tools->Get(name) != nullptr; };
  // Either of these tools counts as a way to reach both kinds of review.
  const bool proxy = has("run_skill") || has("use_capability");
  const bool review = has("review") || proxy;
  const bool security = has("security_review") || proxy;
  if (!review && !security) return "high-risk changes require review and security_review tools after the latest mutation";
  auto covered = [&](std::string_view kind) {
    auto [found, blocking, report] = ledger.HasStructuredReviewAfter(kind, after, paths);
    (void)report;
    // A report that still blocks does not count as coverage.
    return found && !blocking;
  };
  if (!covered("review"))
    return "high-risk changes require review with review_report after the latest mutation" +
           reviewCoverageHint(paths);
  if (!covered("security"))
    return "high-risk changes require security_review with review_report after the latest mutation" +
           reviewCoverageHint(paths);
  return "";
}

// The witnesses of a task live exactly as long as its evidence ledger: a new
// task starts with a new ledger and so with none.
using witnessMap = std::map<std::string, std::vector<std::string>>;
// The key is a bare address, so the weak pointer beside it tells whether that ledger still lives,
// without keeping it alive. Hold mu for any access to byLedger.
struct witnessTable {
  std::mutex mu;
  std::map<const evidence::Ledger*, std::pair<std::weak_ptr<evidence::Ledger>, witnessMap>> byLedger;
};
witnessTable& reviewWitnesses() {
  // Allocated once and never deleted, so the table stays usable while other statics are destroyed
  // at exit.
  static witnessTable* t = new witnessTable;
  return *t;
}

void storeReviewWitness(const std::shared_ptr<evidence::Ledger>& ledger, const std::string& path,
                        std::vector<std::string> lines) {
  auto& t = reviewWitnesses();
  std::lock_guard lock(t.mu);
  // This sweep must come before the lookup: a new ledger can be allocated at the address of a dead
  // one and would otherwise inherit its witnesses.
  std::erase_if(t.byLedger, [](const auto& kv) { return kv.second.first.expired(); });
  auto& entry = t.byLedger[ledger.get()];
  entry.first = ledger;
  // A later write to the same path replaces the earlier lines.
  entry.second[path] = std::move(lines);
}

// Returns a copy, so the lock is not held while the caller matches witnesses against an output.
witnessMap reviewWitnessesOf(const evidence::Ledger* ledger) {
  auto& t = reviewWitnesses();
  std::lock_guard lock(t.mu);
  auto it = t.byLedger.find(ledger);
  // Dead entries are swept only on a store, so one may still be here.
  if (it == t.byLedger.end() || it->second.first.expired()) return {};
  return it->second.second;
}

}  // namespace

// An empty result lets the turn end. Only the top-level agent is gated.
std::string Agent::reviewGateFailure() {
  if (!ledger_ || subagentDepth_ != 0) return "";
  auto [a, unreviewed] = ledger_->UnreviewedMutationBaseline();
  if (!unreviewed) return "";
  auto [b, proven] = ledger_->LatestProvenMutationIndex();
  // Reviews must follow the latest proven mutation, but never count from before the baseline: a=4,
  // b=9 keeps 9, while a=4, b=2 becomes 4.
  if (!proven || b < a) b = a;
  const std::vector<std::string> paths = productionPaths(ledger_->PathsSince(a));
  // Warnings are collected before any failure returns, so repeated gate calls can add the same one
  // again; reportReviewWarnings removes the repeats.
  for (const auto& report : ledger_->ReviewReportsAfter(b))
    for (auto& w : report.WarningSummaries()) turn_.reviewWarnings.push_back(std::move(w));
  if (std::string blocking = reviewBlockingFailureAfter(*ledger_, b, capabilityAudit_.get());
      !blocking.empty()) return blocking;
  if (!vedidaduProfile_) return "";
  emitTurnPhase(event::kTurnPhaseReviewing);
  return reviewObligationFailureOf(*ledger_, tools_.get(), projectSensitivePaths_, a, b, paths);
}

void Agent::reportReviewWarnings() {
  if (!services_.sink() || turn_.reviewWarnings.empty()) return;
  std::vector<std::string> kept;
  std::set<std::string> seen;
  for (const auto& w : turn_.reviewWarnings) {
    std::string t = text::Trimmed(w);
    // Repeats are compared after trimming, and the first occurrence sets the order.
    if (!t.empty() && seen.insert(t).second) kept.push_back(std::move(t));
  }
  // Cleared before the check for emptiness, so blank warnings are dropped too and a second call
  // emits nothing.
  turn_.reviewWarnings.clear();
  if (kept.empty()) return;
  event::Event e;
  e.Kind = event::Kind::kNotice;
  e.Level = event::Level::kWarn;
  e.Text = "Review shipped with unresolved warnings.";
  e.Detail = text::Join(kept, "; ");
  emitEvent(std::move(e));
}

void ToolExecutor::reviewCoverageOf(evidence::Receipt& receipt, const toolCallPlan& plan, std::string_view output) {
  // Holding the shared pointer keeps the ledger alive for the whole call, which the raw pointer
  // lookup below relies on.
  const std::shared_ptr<evidence::Ledger> ledger = host_.Ledger();
  if (!ledger) return;
  if (receipt.Success && !receipt.Write && !receipt.Mutation && !output.empty())
    decorateShownPaths(receipt, output, reviewWitnessesOf(ledger.get()));
  // A write leaves the lines a later read must show: the edit's changed
  // lines when the checkpoint saw it, else a sample of the file.
  if (!receipt.Success || !(receipt.Write || receipt.Mutation) || receipt.Paths.empty()) return;
  for (const auto& p : receipt.Paths) {
    if (p == plan.mutationPath && !plan.mutationWitness.empty()) {
      storeReviewWitness(ledger, p, plan.mutationWitness);
      continue;
    }
    std::string real = p;
    const std::string& root = settings_.WriteWorkspaceRoot;
    // Only the disk lookup uses the joined path. The witness is stored under p as the receipt
    // spells it, and that spelling later appears in Showed.
    if (!root.empty() && fs::path(p).is_relative()) real = (fs::path(root) / p).string();
    if (auto lines = witnessFromDisk(real); !lines.empty()) storeReviewWitness(ledger, p, std::move(lines));
  }
}

}  // namespace qm::agent
