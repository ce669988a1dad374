// The ledger's verification and command queries.
#include <algorithm>
#include <map>
#include <unordered_set>

#include "evidence/command_match.h"
#include "evidence/ledger.h"
#include "evidence/paths.h"
#include "evidence/shell_contract.h"
#include "evidence/verification.h"
#include "text/strings.h"
#include "tool/names.h"

namespace qm::evidence {

// Answers questions about recorded work by scanning receipts_ in recording order while holding
// mu_. The index argument becomes a start position through afterIndex or sinceIndex, so a caller
// can ask only about work later than a known receipt. Yes-or-no queries stop at the first match,
// while the "latest" queries walk backwards and return a copy of the receipt with a found flag.
// The command queries share hasCommandWhere, which takes the lock for them.
bool Ledger::HasVerificationCommandAfter(int64_t i) const {
  std::lock_guard lock(mu_);
  for (size_t k = afterIndex(i); k < receipts_.size(); k++) {
    if (receiptIsVerification(receipts_[k])) return true;
  }
  return false;
}

// One passing check is enough, even if a later one failed; HasFailedVerificationAfter is the query
// in which the newest result counts.
bool Ledger::HasSuccessfulVerificationCommandAfter(int64_t i) const {
  std::lock_guard lock(mu_);
  for (size_t k = afterIndex(i); k < receipts_.size(); k++) {
    const Receipt& r = receipts_[k];
    if (receiptIsVerification(r) && receiptVerificationOutcome(r) == kVerificationPassed) return true;
  }
  return false;
}

// Keeps the last known outcome per verification identity, so a rerun replaces the earlier result
// of the same check.
bool Ledger::HasFailedVerificationAfter(int64_t i) const {
  std::lock_guard lock(mu_);
  std::map<std::string, std::string> last;
  for (size_t k = afterIndex(i); k < receipts_.size(); k++) {
    const Receipt& r = receipts_[k];
    if (!receiptIsVerification(r)) continue;
    std::string outcome = receiptVerificationOutcome(r);
    // An empty outcome tells nothing and must not replace a known one: failed, then empty, still
    // counts as failed.
    if (outcome.empty()) continue;
    last[VerificationIdentity(r.Command)] = std::move(outcome);
  }
  // If check A fails and then passes while check B fails, the map holds A passed and B failed, and
  // the answer is true.
  return std::any_of(last.begin(), last.end(), [](const auto& kv) { return kv.second == kVerificationFailed; });
}

bool Ledger::HasBlockedConclusionAfter(int64_t i) const {
  std::lock_guard lock(mu_);
  for (size_t k = afterIndex(i); k < receipts_.size(); k++) {
    if (receipts_[k].Success && receipts_[k].ToolName == "conclude_blocked") return true;
  }
  return false;
}

// Reads the stored Verification field directly, and only on successful receipts.
std::pair<Receipt, bool> Ledger::LatestUnreadableVerificationAfter(int64_t i) const {
  std::lock_guard lock(mu_);
  const size_t from = afterIndex(i);
  // k stays one above the element read, because an unsigned index counting down to zero could not
  // end the loop with a >= test.
  for (size_t k = receipts_.size(); k > from; k--) {
    const Receipt& r = receipts_[k - 1];
    if (r.Success && r.Verification == kVerificationInconclusive) return {r, true};
  }
  return {Receipt{}, false};
}

// Finds the newest successful command that does not count as verification. Receipts with a blank
// command are passed over, whatever their tool.
std::pair<Receipt, bool> Ledger::LatestUnrecognizedCommandAfter(int64_t i) const {
  std::lock_guard lock(mu_);
  const size_t from = afterIndex(i);
  for (size_t k = receipts_.size(); k > from; k--) {
    const Receipt& r = receipts_[k - 1];
    if (r.Success && !text::TrimSpace(r.Command).empty() && !receiptIsVerification(r)) return {r, true};
  }
  return {Receipt{}, false};
}

bool Ledger::HasWriteOrCommandSince(int64_t i) const {
  std::lock_guard lock(mu_);
  for (size_t k = sinceIndex(i); k < receipts_.size(); k++) {
    const Receipt& r = receipts_[k];
    if (r.Success && (r.Mutation || r.Write || !r.Command.empty())) return true;
  }
  return false;
}

// A blank command matches nothing. The success flag is compared for equality, so passing false
// finds failed runs only, not runs of either kind.
bool Ledger::hasCommandWhere(std::string_view command, size_t from, bool success) const {
  const std::string_view wanted = text::TrimSpace(command);
  if (wanted.empty()) return false;
  std::lock_guard lock(mu_);
  for (size_t k = from; k < receipts_.size(); k++) {
    const Receipt& r = receipts_[k];
    if (r.ToolName == tool::names::kBash && r.Success == success && CommandMatches(wanted, r.Command)) return true;
  }
  return false;
}

bool Ledger::HasSuccessfulCommand(std::string_view command) const { return hasCommandWhere(command, 0, true); }

bool Ledger::HasFailedCommand(std::string_view command) const { return hasCommandWhere(command, 0, false); }

bool Ledger::HasSuccessfulCommandAfter(std::string_view command, int64_t i) const {
  return hasCommandWhere(command, afterIndex(i), true);
}

// Newest first and with repeats kept: a command run twice takes two of the n places.
std::vector<std::string> Ledger::SuccessfulCommands(int64_t n) const {
  std::vector<std::string> out;
  if (n <= 0) return out;
  std::lock_guard lock(mu_);
  for (auto it = receipts_.rbegin(); it != receipts_.rend() && static_cast<int64_t>(out.size()) < n; ++it) {
    if (it->Success && it->ToolName == tool::names::kBash && !it->Command.empty()) out.push_back(it->Command);
  }
  return out;
}

// Newest first, each path once at its latest use. Writes to a, b, then a again give a, b.
std::vector<std::string> Ledger::TouchedPaths(int64_t n, bool writes_only) const {
  std::vector<std::string> out;
  if (n <= 0) return out;
  std::unordered_set<std::string> seen;
  std::lock_guard lock(mu_);
  for (auto it = receipts_.rbegin(); it != receipts_.rend(); ++it) {
    if (!it->Success || !(it->Write || (!writes_only && it->Read))) continue;
    for (const auto& p : it->Paths) {
      // The insert fails for a path already listed, so repeats do not use up the limit n.
      if (!seen.insert(p).second) continue;
      out.push_back(p);
      if (static_cast<int64_t>(out.size()) >= n) return out;
    }
  }
  return out;
}

// Every path must occur in some successful bash command, but different commands may cover
// different paths. No usable path means false, not a vacuous true.
bool Ledger::HasSuccessfulBashMentioningPaths(const std::vector<std::string>& paths) const {
  const auto wanted = normalizePaths(paths, style_);
  if (wanted.empty()) return false;
  // Both sides go through the same key, so a path normalised with backslashes still matches a
  // command typed with forward slashes.
  auto key = [&](std::string_view s) {
    std::string k = foldPathCase(s, style_);
    std::replace(k.begin(), k.end(), '\\', '/');
    return k;
  };
  // The folded commands are collected under the lock, and the substring search then runs without
  // it.
  std::vector<std::string> commands;
  {
    std::lock_guard lock(mu_);
    for (const auto& r : receipts_) {
      if (r.Success && r.ToolName == tool::names::kBash) commands.push_back(key(r.Command));
    }
  }
  for (const auto& p : wanted) {
    const std::string k = key(p);
    bool found = std::any_of(commands.begin(), commands.end(),
                             [&](const std::string& c) { return c.find(k) != std::string::npos; });
    if (!found) return false;
  }
  return true;
}

}  // namespace qm::evidence
