// The ledger's baseline, tool, work and path queries.
#include <algorithm>

#include "evidence/jsonfields.h"
#include "evidence/ledger.h"
#include "evidence/paths.h"
#include "evidence/review.h"
#include "text/strings.h"

namespace qm::evidence {

namespace {

// Compares strings exactly, so both lists must already be normalized in the same way. An empty
// list on either side gives false.
bool ListsAnyOf(const std::vector<std::string>& have, const std::vector<std::string>& wanted) {
  return std::any_of(have.begin(), have.end(),
                     [&](const std::string& p) { return std::find(wanted.begin(), wanted.end(), p) != wanted.end(); });
}

}  // namespace

// The last successful receipt of kind whose report parses and does not block.
int64_t latestAcceptedReview(const std::vector<Receipt>& receipts, std::string_view kind, path::PathStyle style) {
  // k stays one above the index because size_t cannot go below zero; with no receipts the loop
  // does not run.
  for (size_t k = receipts.size(); k > 0; k--) {
    const Receipt& r = receipts[k - 1];
    if (!r.Success || r.ToolName != "review_report") continue;
    // A report that does not parse, is of another kind or blocks is passed over, and the search
    // goes on to older ones. With an accepted review at 2 and a blocking one at 5, the result is
    // 2.
    auto rep = ParseReviewReport(r.Args, style);
    if (rep && rep->Kind == kind && !rep->HasBlockingFinding()) return static_cast<int64_t>(k - 1);
  }
  return -1;
}

// Accepts a read_file only when it asked for no part of the file: {"limit":50} fails, while a
// missing, zero or negative limit or offset passes. Arguments that do not parse count as no
// refresh.
bool anchorRefreshRead(const Receipt& r) {
  if (r.ToolName != "read_file" || !r.Read) return false;
  auto obj = parseArgsObject(r.Args);
  if (!obj) return false;
  auto positive = [&](std::string_view name) {
    auto n = intField(*obj, name);
    return n && *n > 0;
  };
  return !positive("limit") && !positive("offset");
}

// Scans from the newest receipt under the lock. Index 0 is a valid hit, so callers should go by
// the flag.
IndexResult Ledger::LatestSuccessfulMutationIndex() const {
  std::lock_guard lock(mu_);
  for (size_t k = receipts_.size(); k > 0; k--) {
    if (receipts_[k - 1].Success && receipts_[k - 1].Mutation) return {static_cast<int64_t>(k - 1), true};
  }
  return {-1, false};
}

// Works on a snapshot, so the lock is not held by this method while the caller's filter runs. An
// empty filter accepts each writer.
IndexResult Ledger::LatestSuccessfulWriterIndexFunc(const ReceiptFilter& filter) const {
  const auto receipts = snapshotReceipts();
  for (size_t k = receipts.size(); k > 0; k--) {
    const Receipt& r = receipts[k - 1];
    if (r.Success && r.Write && (!filter || filter(r))) return {static_cast<int64_t>(k - 1), true};
  }
  return {-1, false};
}

// A proven mutation that passes the filter wins even over a later unproven one; the filter is not
// asked about unproven ones. With proven at 2 and unproven at 5 the result is 2, but if the filter
// rejects 2 it is 5.
IndexResult Ledger::LatestProvenMutationIndexFunc(const ReceiptFilter& filter) const {
  const auto receipts = snapshotReceipts();
  int64_t proven = -1;
  int64_t unproven = -1;
  for (size_t k = 0; k < receipts.size(); k++) {
    const Receipt& r = receipts[k];
    if (!r.Success || !r.Mutation) continue;
    if (r.MutationEvidence != kMutationProven) {
      unproven = static_cast<int64_t>(k);
    } else if (!filter || filter(r)) {
      proven = static_cast<int64_t>(k);
    }
  }
  if (proven >= 0) return {proven, true};
  if (unproven >= 0) return {unproven, true};
  return {-1, false};
}

// Finds, for each review kind, the first mutation after its latest accepted report, and returns
// the earlier of the two. With mutations at 1 and 4, a review at 2 and no security report, the
// candidates are 4 and 1, so the result is 1. Finding none gives index 0 with a false flag, so the
// index alone says nothing.
IndexResult Ledger::UnreviewedMutationBaseline() const {
  const auto receipts = snapshotReceipts();
  std::optional<int64_t> best;
  for (std::string_view kind : {"review", "security"}) {
    const int64_t r = latestAcceptedReview(receipts, kind, style_);
    for (size_t k = afterIndex(r); k < receipts.size(); k++) {
      if (receipts[k].Success && receipts[k].Mutation) {
        if (!best || static_cast<int64_t>(k) < *best) best = static_cast<int64_t>(k);
        // Later mutations have higher indexes and cannot lower the minimum.
        break;
      }
    }
  }
  if (best) return {*best, true};
  return {0, false};
}

// Returns the paths whose latest successful write was not followed by a look at them. Paths with
// no recorded write are left out, not reported.
std::vector<std::string> Ledger::UninspectedWritePaths(const std::vector<std::string>& paths) const {
  std::vector<std::string> out;
  const auto wanted = normalizePaths(paths, style_);
  if (wanted.empty()) return out;
  const auto receipts = snapshotReceipts();
  // Lower case and forward slashes make the comparison ignore case and separator style.
  auto slashKey = [&](std::string_view p) {
    std::string k = text::ToLower(normalizePath(p, style_));
    std::replace(k.begin(), k.end(), '\\', '/');
    return k;
  };
  auto answers = [&](const std::vector<std::string>& list, const std::string& key) {
    return std::any_of(list.begin(), list.end(), [&](const std::string& p) {
      const std::string k = slashKey(p);
      return k == key || (k.size() > key.size() && k.ends_with(key) && k[k.size() - key.size() - 1] == '/');
    });
  };
  for (const auto& p : wanted) {
    std::string key = text::ToLower(p);
    std::replace(key.begin(), key.end(), '\\', '/');
    std::optional<size_t> w;
    for (size_t k = receipts.size(); k > 0 && !w; k--) {
      const Receipt& r = receipts[k - 1];
      // Searching backwards finds the last write, so a read made before it does not count.
      if (r.Success && (r.Write || r.Mutation) && answers(r.Paths, key)) w = k - 1;
    }
    if (!w) continue;
    bool inspected = false;
    for (size_t k = *w + 1; k < receipts.size() && !inspected; k++) {
      const Receipt& r = receipts[k];
      // Paths count only on a read receipt, whereas Showed counts on any successful one.
      inspected = r.Success && ((r.Read && answers(r.Paths, key)) || answers(r.Showed, key));
    }
    if (!inspected) out.push_back(p);
  }
  return out;
}

// The lookup is an exact match, so it relies on Created holding paths in normalized form.
bool Ledger::CreatedInTurn(std::string_view p) const {
  const std::string want = normalizePath(p, style_);
  if (want.empty()) return false;
  std::lock_guard lock(mu_);
  return std::any_of(receipts_.begin(), receipts_.end(), [&](const Receipt& r) {
    return r.Success && std::find(r.Created.begin(), r.Created.end(), want) != r.Created.end();
  });
}

bool Ledger::HasAnySuccessfulReceipt() const {
  std::lock_guard lock(mu_);
  return std::any_of(receipts_.begin(), receipts_.end(), [](const Receipt& r) { return r.Success; });
}

// A blank name matches nothing, rather than receipts without a tool name.
bool Ledger::HasSuccessfulToolReceipt(std::string_view tool_name) const {
  const std::string_view name = text::TrimSpace(tool_name);
  if (name.empty()) return false;
  std::lock_guard lock(mu_);
  return std::any_of(receipts_.begin(), receipts_.end(),
                     [&](const Receipt& r) { return r.Success && r.ToolName == name; });
}

// The given names are trimmed but the recorded ones are compared as they are. An empty list
// excludes nothing.
bool Ledger::HasSuccessfulMutationOtherThan(const std::vector<std::string>& tool_names) const {
  std::vector<std::string> excluded;
  for (const auto& n : tool_names) excluded.emplace_back(text::TrimSpace(n));
  std::lock_guard lock(mu_);
  return std::any_of(receipts_.begin(), receipts_.end(), [&](const Receipt& r) {
    return r.Success && r.Mutation && std::find(excluded.begin(), excluded.end(), r.ToolName) == excluded.end();
  });
}

bool Ledger::HasSuccessfulWorkReceipt() const {
  std::lock_guard lock(mu_);
  return std::any_of(receipts_.begin(), receipts_.end(), [](const Receipt& r) {
    return r.Success && r.ToolName != "ask" && r.ToolName != "todo_write" && r.ToolName != "complete_step";
  });
}

// Each path must be backed, though different receipts may back different paths. The early return
// matters: all_of over an empty list would give true.
bool Ledger::hasSuccessfulPaths(const std::vector<std::string>& paths, const ReceiptFilter& filter) const {
  const auto wanted = normalizePaths(paths, style_);
  if (wanted.empty()) return false;
  std::vector<bool> backed(wanted.size(), false);
  std::lock_guard lock(mu_);
  for (const auto& r : receipts_) {
    if (!r.Success || (filter && !filter(r))) continue;
    for (size_t k = 0; k < wanted.size(); k++) {
      if (!backed[k] && std::find(r.Paths.begin(), r.Paths.end(), wanted[k]) != r.Paths.end()) backed[k] = true;
    }
  }
  return std::all_of(backed.begin(), backed.end(), [](bool b) { return b; });
}

bool Ledger::HasSuccessfulWrite(const std::vector<std::string>& paths) const {
  return hasSuccessfulPaths(paths, [](const Receipt& r) { return r.Write; });
}

// A mix is enough: one path may be read and another written.
bool Ledger::HasSuccessfulReadOrWrite(const std::vector<std::string>& paths) const {
  return hasSuccessfulPaths(paths, [](const Receipt& r) { return r.Read || r.Write; });
}

// One matching path suffices here, unlike in hasSuccessfulPaths.
IndexResult Ledger::LatestSuccessfulWriteIndex(const std::vector<std::string>& paths) const {
  const auto wanted = normalizePaths(paths, style_);
  if (wanted.empty()) return {0, false};
  std::lock_guard lock(mu_);
  for (size_t k = receipts_.size(); k > 0; k--) {
    const Receipt& r = receipts_[k - 1];
    if (r.Success && r.Write && ListsAnyOf(r.Paths, wanted)) return {static_cast<int64_t>(k - 1), true};
  }
  return {-1, false};
}

// The search starts behind receipt i, and a full read of one of the paths is enough.
bool Ledger::HasSuccessfulAnchorRefreshReadAfter(const std::vector<std::string>& paths, int64_t i) const {
  const auto wanted = normalizePaths(paths, style_);
  if (wanted.empty()) return false;
  std::lock_guard lock(mu_);
  for (size_t k = afterIndex(i); k < receipts_.size(); k++) {
    const Receipt& r = receipts_[k];
    if (r.Success && anchorRefreshRead(r) && ListsAnyOf(r.Paths, wanted)) return true;
  }
  return false;
}

}  // namespace qm::evidence
