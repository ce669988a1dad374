/*
 * Measures how much a round of tool receipts achieved and how risky its changes are.
 * ProgressTracker reduces a round to one number; OutcomeTracker counts separate kinds of result,
 * follows unchecked changes and repeated check failures, and runs a ProgressTracker beside it.
 * Both remember earlier rounds, so each round has to be scored once and in order. The remaining
 * functions are stateless: they build signatures for comparing receipts and rate mutation risk,
 * and the Ledger methods apply such rules to recorded receipts.
 */
#include "evidence/outcome.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "evidence/ledger.h"
#include "evidence/named_paths.h"
#include "evidence/review.h"
#include "evidence/shell_contract.h"
#include "evidence/verification.h"
#include "fileutil/glob.h"
#include "hash/hash.h"
#include "json/decode.h"
#include "json/encode.h"
#include "platform/host.h"
#include "shellsafe/shellsafe.h"
#include "text/strings.h"
#include "tool/names.h"

namespace qm::evidence {

namespace {

bool IsDelegation(std::string_view tool) { return tool == "task" || tool == "parallel_tasks" || tool == "fleet"; }

bool IsBookkeeping(const Receipt& r) { return r.StepProof || r.TodoStep.has_value() || !r.Todos.empty(); }

bool IsReviewProgress(const Receipt& r) {
  return successfulForegroundReviewReceipt(r) || completedStructuredReviewReceipt({}, r, platform::HostPathStyle());
}

// Last element of a slash path, trailing slashes ignored.
std::string BaseName(std::string p) {
  std::replace(p.begin(), p.end(), '\\', '/');
  // An empty path gives ".", a lone "/" stays as it is, and "src/pkg/" gives "pkg".
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p == "/") return "/";
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace

// The zero byte keeps name and arguments apart, so "ab" with "c" differs from "a" with "bc".
std::string actionSignature(const Receipt& r) {
  std::string sig = r.ToolName;
  sig.push_back('\0');
  sig += r.Args;
  return sig;
}

// Receipts without a command score by kind: 3 for a change, 2 for delegation, 1 for bookkeeping.
// Those with a command score by what earlier runs of the same text did, even if they also changed
// files.
int64_t ProgressTracker::scoreReceipt(const Receipt& r) {
  const std::string command(text::TrimSpace(r.Command));
  if (command.empty()) {
    if (!r.Success) return 0;
    if (r.Mutation || r.Write) return 3;
    if (IsDelegation(r.ToolName)) return 2;
    if (IsBookkeeping(r)) return 1;
    // One point for each path not read before, so reading the same files again scores 0. Reads
    // without output or paths are judged by their signature instead.
    if (r.Read && r.OutputBytes > 0 && !r.Paths.empty()) {
      int64_t fresh = 0;
      for (const auto& p : r.Paths) {
        if (!p.empty() && readPaths_.insert(p).second) fresh++;
      }
      return fresh;
    }
    return actionSigs_.insert(actionSignature(r)).second ? 1 : 0;
  }
  // Both lookups must come before the insert, or every command would seem to have run already.
  const bool ran = commandRuns_.contains(command);
  const bool failing = commandFail_.contains(command);
  commandRuns_.insert(command);
  // A command that fails, fails, passes and passes again scores 2, -2, 2 and 0. One that passes on
  // its first run scores 1.
  if (!r.Success) {
    commandFail_.insert(command);
    return failing ? -2 : 2;
  }
  commandFail_.erase(command);
  if (failing) return 2;
  return ran ? 0 : 1;
}

int64_t ProgressTracker::ScoreRound(const std::vector<Receipt>& receipts) {
  int64_t gain = 0;
  bool active = false;
  for (const auto& r : receipts) {
    gain += scoreReceipt(r);
    if (r.Mutation || r.Write || !text::TrimSpace(r.Command).empty()) active = true;
  }
  if (active) {
    exploreRun_ = 0;
  } else if (++exploreRun_ > 6) {
    // From the seventh round in a row without a change or a command, the gain is dropped. The
    // receipts were still scored, so their paths and signatures are remembered.
    gain = 0;
  }
  return gain;
}

// Names of one or two bytes are left out, since as substrings they would turn up in almost any
// command.
void OutcomeTracker::noteMutatedPaths(const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    std::string base = BaseName(p);
    if (base.size() > 2) mutatedBases_.insert(std::move(base));
  }
}

// A command classed as read-only does not count, even if it names a changed file. Otherwise naming
// the base name of a changed file is enough.
bool OutcomeTracker::commandExercisesMutation(std::string_view command) const {
  if (shellsafe::ClassifyReadOnlyCommand(command).ok) return false;
  return std::any_of(mutatedBases_.begin(), mutatedBases_.end(),
                     [&](const std::string& b) { return command.find(b) != std::string_view::npos; });
}

void OutcomeTracker::scoreCommand(const std::string& command, const Receipt& r, OutcomeSample& s) {
  if (r.Success && (r.Mutation || r.Write)) {
    s.Churn++;
    // Noted before the test below, so a command that changes a file and also names it can count as
    // exercising it.
    noteMutatedPaths(r.Paths);
  }
  const bool v = bashCommandIsVerification(command);
  if (v || commandExercisesMutation(command)) s.Discriminating++;
  if (v) {
    s.Verification++;
    const std::string id = VerificationIdentity(command);
    const bool passed = receiptVerificationOutcome(r) == kVerificationPassed;
    // Indexing creates a false entry for a new identity, so a first run has both flags false. They
    // must be read before the new result is stored.
    const bool seen = verifySeen_[id];
    const bool before = verifyPass_[id];
    verifySeen_[id] = true;
    verifyPass_[id] = passed;
    // Fail then pass is an objective gain, pass then fail a regression, and fail then fail a
    // stall. A first run is none of these. An outcome other than passed counts as not passed.
    if (seen && passed && !before) s.Objective++;
    if (seen && !passed && before) s.Regression++;
    if (!passed) {
      // If several checks fail in one round, the last one is followed.
      failedCheck_ = id;
      if (seen && !before) {
        s.Stall++;
        refailed_ = true;
      }
    }
  }
  // A successful command counts as exploration once, and not if it is a verification. A failing
  // one counts the first time its text fails, verification or not.
  if (r.Success) {
    if (!v && !commands_.contains(command)) s.Exploration++;
    commands_.insert(command);
  } else if (failures_.insert(command).second) {
    s.Exploration++;
  }
}

// Command receipts are scored even when they failed; failures of other tools are ignored. The
// kinds are tested in order, so a change is never counted as a read as well.
void OutcomeTracker::scoreReceipt(const Receipt& r, OutcomeSample& s) {
  const std::string command(text::TrimSpace(r.Command));
  if (!command.empty()) return scoreCommand(command, r, s);
  if (!r.Success) return;
  if (r.Mutation || r.Write) {
    s.Churn++;
    noteMutatedPaths(r.Paths);
    return;
  }
  if (IsDelegation(r.ToolName)) {
    s.Exploration++;
    return;
  }
  if (IsBookkeeping(r)) return;
  if (r.Read && r.OutputBytes > 0 && !r.Paths.empty()) {
    for (const auto& p : r.Paths) {
      if (!p.empty() && readPaths_.insert(p).second) s.Exploration++;
    }
    return;
  }
  if (actions_.insert(actionSignature(r)).second) s.Exploration++;
}

OutcomeSample OutcomeTracker::ScoreRound(const std::vector<Receipt>& receipts) {
  OutcomeSample s;
  s.Round = ++round_;
  // These two fields describe a single round, so they are cleared before scoreReceipt fills them.
  failedCheck_.clear();
  refailed_ = false;
  for (const auto& r : receipts) scoreReceipt(r, s);
  s.LegacyGain = legacy_.ScoreRound(receipts);

  // One discriminating command clears the debt. Two changes in round 1 and nothing in round 2 give
  // DebtAge 1 then 2, with BlindMutations 2 both times; a check in round 3 sets both to 0.
  if (s.Discriminating >= 1) {
    debt_ = false;
    debtAge_ = 0;
    blind_ = 0;
  } else {
    if (s.Churn > 0) {
      debt_ = true;
      blind_ += s.Churn;
    }
    if (debt_) debtAge_++;
  }
  s.DebtAge = debtAge_;
  s.BlindMutations = blind_;

  // A check that changed its result ends the stall. Failing another check starts a new one with
  // zero counts, while failing the same check keeps the old counts.
  if (s.Objective > 0 || s.Regression > 0) {
    stall_ = Stall{};
  } else if (!failedCheck_.empty() && failedCheck_ != stall_.identity) {
    stall_ = Stall{failedCheck_, 0, 0};
  }
  if (!stall_.identity.empty()) {
    // Age grows by at most one per round, however often the check failed again in it. Mutations
    // add up in every round while the stall lasts, even without a new run.
    if (refailed_) stall_.age++;
    stall_.mutations += s.Churn;
    s.StallAge = stall_.age;
    s.StallMutations = stall_.mutations;
  }
  return s;
}

// Yields a hash for receipts that count as progress, and false for failed or unclassified ones.
// The first matching class wins, so a command that changed files is a mutation.
std::pair<std::string, bool> progressReceiptSignature(const Receipt& r) {
  if (!r.Success) return {"", false};
  std::string cls;
  if (r.Mutation || r.Write) {
    cls = "mutation";
  } else if (!r.Command.empty()) {
    cls = "command";
  } else if (r.ToolName == tool::names::kTodoWrite && !r.Todos.empty()) {
    cls = "todo";
  } else if (r.ToolName == tool::names::kCompleteStep && r.StepProof) {
    cls = "signoff";
  } else if (IsReviewProgress(r)) {
    cls = "review";
  } else if (r.Read && r.OutputBytes > 0) {
    cls = "read";
  } else {
    return {"", false};
  }
  std::string args(text::TrimSpace(r.Args));
  // nlohmann::json keeps object keys sorted, so equal values encode equally.
  if (auto v = json::Decode(args)) {
    // Arguments that do not decode keep their trimmed text.
    if (auto enc = json::Encode(*v)) args = std::move(*enc);
  }
  // With the digest included, repeating a read or command gives a new signature when its output
  // has changed.
  if ((cls == "read" || cls == "command") && !r.OutputDigest.empty()) {
    args.push_back('\0');
    args += "output=" + r.OutputDigest;
  }
  // Class, tool and arguments are joined with zero bytes, so text cannot shift from one part to
  // the next and give the same hash.
  std::string material = cls;
  material.push_back('\0');
  material += r.ToolName;
  material.push_back('\0');
  material += args;
  return {hash::Sha256Hex(material), true};
}

// Case and surrounding blanks are ignored. The mcp__ prefix covers every tool name that starts
// with it.
bool toolIsPrivilegedMutation(std::string_view name) {
  const std::string n = text::ToLower(text::TrimSpace(name));
  return n.starts_with("mcp__") || n == "install_source" || n == "install_skill";
}

namespace {

// A sensitive pattern ending in a separator names a folder: it covers the
// folder and everything under it (cleaning would otherwise leave the bare
// folder name, which no edited file ever is).
bool sensitivePatternCovers(std::string_view path, std::string_view pattern) {
  const std::string_view pat = text::TrimSpace(pattern);
  if (!pat.empty() && (pat.back() == '/' || pat.back() == '\\')) {
    return fileutil::MatchSlashGlob(path, std::string(pat) + "**");
  }
  return fileutil::MatchSlashGlob(path, pattern);
}

}  // namespace

// A privileged tool decides the result at once; otherwise distinct paths are gathered and tested
// by count, by sensitive pattern, then by role. One production file gives medium, while tests or
// documents alone give low.
std::string ClassifyMutationRisk(const std::vector<Receipt>& receipts, int64_t i,
                                 const std::vector<std::string>& sensitive_patterns, path::PathStyle style) {
  std::vector<std::string> gathered;
  for (size_t k = sinceIndex(i); k < receipts.size(); k++) {
    const Receipt& r = receipts[k];
    if (!r.Success || !r.Mutation) continue;
    if (toolIsPrivilegedMutation(r.ToolName)) return "high";
    // A proven change that names no path cannot be judged by its files, so it is rated high.
    if (r.Paths.empty() && r.MutationEvidence == kMutationProven) return "high";
    for (const auto& p : r.Paths) {
      // Version-control internals are left out entirely: they do not count towards the ten and are
      // not compared with the sensitive patterns.
      if (p.empty() || ClassifyPath(p, style) == PathRoleVCSStore) continue;
      if (std::find(gathered.begin(), gathered.end(), p) == gathered.end()) gathered.push_back(p);
    }
  }
  if (gathered.empty()) return "low";
  if (gathered.size() >= 10) return "high";
  for (const auto& p : gathered) {
    for (const auto& pat : sensitive_patterns) {
      if (sensitivePatternCovers(p, pat)) return "high";
    }
  }
  for (const auto& p : gathered) {
    if (ClassifyPath(p, style) == PathRoleProduction) return "medium";
  }
  return "low";
}

::qm::evidence::ReceiptProgressSummary Ledger::ReceiptProgressSummary() const {
  ::qm::evidence::ReceiptProgressSummary s;
  std::lock_guard lock(mu_);
  for (const auto& r : receipts_) {
    if (!r.Success) continue;
    // The counters are independent: a successful command that also wrote a file raises both Writes
    // and Commands.
    if (r.Mutation || r.Write) s.Writes++;
    if (!r.Command.empty()) s.Commands++;
    if (r.ToolName == tool::names::kTodoWrite) s.Todos++;
    if (r.ToolName == tool::names::kCompleteStep && r.StepProof) s.Signoffs++;
    if (IsReviewProgress(r)) s.Reviews++;
  }
  return s;
}

// Gives one signature per qualifying receipt in recording order, with repeats kept, so a caller
// can see that the same step was done twice.
std::vector<std::string> Ledger::SuccessfulProgressSignaturesSince(int64_t i) const {
  std::vector<std::string> out;
  std::lock_guard lock(mu_);
  for (size_t k = sinceIndex(i); k < receipts_.size(); k++) {
    if (auto [sig, ok] = progressReceiptSignature(receipts_[k]); ok) out.push_back(std::move(sig));
  }
  return out;
}

// Works on a snapshot, so the pattern matching runs without this method holding mu_.
std::string Ledger::MutationRiskAfter(int64_t i, const std::vector<std::string>& sensitive_patterns) const {
  return ClassifyMutationRisk(snapshotReceipts(), i, sensitive_patterns, style_);
}

// Lists changed paths oldest first, each once at its first appearance; the linear search keeps
// that order without a second container.
std::vector<std::string> Ledger::PathsSince(int64_t i) const {
  std::vector<std::string> out;
  std::lock_guard lock(mu_);
  for (size_t k = sinceIndex(i); k < receipts_.size(); k++) {
    const Receipt& r = receipts_[k];
    if (!r.Success || !(r.Mutation || r.Write)) continue;
    for (const auto& p : r.Paths) {
      if (!p.empty() && std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
    }
  }
  return out;
}

}  // namespace qm::evidence
