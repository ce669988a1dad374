/*
 * Tracks requirements and checks, and decides from tool receipts whether the work is proven. A
 * contract starts from a plan or a single text; Observe then turns each receipt into an evidence
 * reference stamped with the mutation epoch and updates the statuses. A mutating receipt advances
 * the epoch first, which can make older proof stale, so receipts must arrive in the order they
 * happened. Resolve and the suppress calls set a status directly. The verdicts, the mutation gate
 * and the text views are all computed from these statuses and change nothing.
 */
#include "taskcontract/taskcontract.h"

#include <algorithm>

#include "evidence/command_match.h"
#include "evidence/verification.h"
#include "text/printf.h"
#include "tool/names.h"

namespace qm::taskcontract {

namespace {

std::string statusName(Status s) {
  switch (s) {
    case Status::pending: return "pending";
    case Status::satisfied: return "satisfied";
    case Status::failed: return "failed";
    case Status::stale: return "STALE";
    default: return "";
  }
}

std::string kindName(EvidenceKind k) {
  switch (k) {
    case EvidenceKind::mutation: return "mutation";
    case EvidenceKind::verification: return "verification";
    case EvidenceKind::review: return "review";
    default: return "read";
  }
}

// The verb is built into the phrase, so a stale check with "run" reads "re-run it". The default
// covers pending.
std::string directiveFor(Status s, std::string_view verb) {
  switch (s) {
    case Status::failed: return "last evidence shows failure — fix it, then re-" + std::string(verb);
    case Status::stale: return "evidence predates the latest mutation — re-" + std::string(verb) + " it";
    case Status::suppressed: return "suppressed by host constraint — not counted as passed";
    default: return "no fresh evidence — " + std::string(verb) + " it";
  }
}

// Keeps the order of first appearance. Repeats within add are dropped too, since each new path is
// in the target before the next comparison.
void appendNew(std::vector<std::string>& into, const std::vector<std::string>& add) {
  for (const auto& p : add) {
    if (std::find(into.begin(), into.end(), p) == into.end()) into.push_back(p);
  }
}

// Paths are compared as plain strings, so "a.cc" and "./a.cc" do not meet. An empty list meets
// nothing, which is why checkMatches tests for an empty scope first.
bool pathsIntersect(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (const auto& x : a) {
    if (std::find(b.begin(), b.end(), x) != b.end()) return true;
  }
  return false;
}

std::string checkLabel(const Check& c) {
  if (!c.Command.empty()) return c.Command;
  return c.Kind == CheckKind::mutation ? "the required change" : "verification";
}

}  // namespace

std::string String(Kind k) {
  switch (k) {
    case Kind::observable_read: return "observable_read";
    case Kind::mutation: return "mutation";
    default: return "conversation";
  }
}

std::string String(Verdict v) {
  switch (v) {
    case Verdict::continue_: return "continue";
    case Verdict::blocked: return "blocked";
    case Verdict::complete: return "complete";
    case Verdict::partial: return "partial";
    default: return "uncertain";
  }
}

// Success is not looked at, so a failed write counts as mutating as well.
bool isMutating(const evidence::Receipt& r) { return r.Mutation || r.Write; }

bool isVerification(const evidence::Receipt& r) {
  if (r.Command.empty()) return false;
  // A recorded verification result takes precedence; the command text is examined only when there
  // is none, and then only for the bash tool.
  if (!r.Verification.empty()) {
    return r.Verification != evidence::kVerificationNotRun && r.Verification != evidence::kVerificationNotVerification;
  }
  return r.ToolName == tool::names::kBash && evidence::bashContainsVerificationSegment(r.Command);
}

Outcome verificationOutcome(const evidence::Receipt& r) {
  if (r.Verification == evidence::kVerificationFailed) return Outcome::failed;
  if (r.Verification == evidence::kVerificationPassed) return Outcome::passed;
  // These two prove nothing either way. Only a receipt without such a recorded result is judged by
  // its Success flag.
  if (r.Verification == evidence::kVerificationNotRun || r.Verification == evidence::kVerificationInconclusive) {
    return Outcome::none;
  }
  return r.Success ? Outcome::passed : Outcome::failed;
}

// ---- Construction ----

Contract New() { return Contract{}; }

Contract FromPlan(const std::vector<PlanCriterion>& behaviors, const std::vector<PlanCriterion>& regressions,
                  const std::vector<PlanCriterion>& optional, const std::vector<std::string>& checks, bool risky,
                  const std::vector<std::string>& paths) {
  Contract c = New();
  auto add = [&](const std::vector<PlanCriterion>& list, std::string_view prefix, std::string_view kind,
                 bool required) {
    for (size_t i = 0; i < list.size(); ++i) {
      Requirement r;
      // Generated IDs use the position in the list, counting entries that bring their own ID: if
      // only the second behavior lacks one, it becomes "r2".
      r.ID = list[i].ID.empty() ? std::string(prefix) + std::to_string(i + 1) : list[i].ID;
      r.Kind = std::string(kind);
      r.Text = list[i].Text;
      r.Required = required;
      c.Requirements.push_back(std::move(r));
    }
  };
  add(behaviors, "r", "behavior", true);
  add(regressions, "g", "regression", true);
  add(optional, "o", "behavior", false);
  // Goes through AddCheck so that a command listed twice yields one check.
  for (const auto& cmd : checks) c.AddCheck(cmd);
  Signals s;
  s.MediumRisk = risky;
  s.Anchored = !paths.empty();
  s.MultiFile = paths.size() > 1;
  s.Paths = paths;
  c.MergeSignals(s);
  return c;
}

// With no paths in scope, one successful mutation that is not itself a verification satisfies both
// the automatic requirement and the check, and the contract is complete.
Contract Atomic(std::string_view text) {
  Contract c = New();
  Requirement r;
  r.ID = "r1";
  r.Text = std::string(text);
  r.Required = true;
  r.Auto = true;
  r.AutoKind = EvidenceKind::mutation;
  c.Requirements.push_back(std::move(r));
  Check k;
  k.Kind = CheckKind::mutation;
  c.Checks.push_back(std::move(k));
  return c;
}

// ---- Changes ----

void Contract::MergeSignals(const Signals& s) {
  // Merging only ever raises the risk: a medium signal leaves high as it is. The scope flags
  // likewise can be set here but not cleared.
  if (s.HighRisk) {
    Risk = Risk::high;
  } else if (s.MediumRisk && Risk == Risk::low) {
    Risk = Risk::medium;
  }
  Scope.Anchored = Scope.Anchored || s.Anchored;
  Scope.MultiFile = Scope.MultiFile || s.MultiFile;
  Scope.CrossSurface = Scope.CrossSurface || s.CrossSurface;
  appendNew(Scope.Paths, s.Paths);
}

void Contract::AddRequirement(std::string_view id, std::string_view text, bool required) {
  // A known ID gets the new text and required flag but keeps its status and evidence.
  for (auto& r : Requirements) {
    if (r.ID == id) {
      r.Text = std::string(text);
      r.Required = required;
      return;
    }
  }
  Requirement r;
  r.ID = std::string(id);
  r.Text = std::string(text);
  r.Required = required;
  Requirements.push_back(std::move(r));
}

void Contract::AddCheck(std::string_view command) {
  // Commands are compared exactly. A repeat leaves the existing check with its status and
  // evidence.
  for (const auto& c : Checks) {
    if (c.Command == command) return;
  }
  Check c;
  c.Command = std::string(command);
  Checks.push_back(std::move(c));
}

bool Contract::Resolve(std::string_view id, Status status, const std::vector<EvidenceRef>& evidence) {
  for (auto& r : Requirements) {
    if (r.ID != id) continue;
    r.Status = status;
    // Evidence is added to what is already there. A requirement satisfied with no evidence at all
    // does not go stale, because there is no epoch to compare.
    r.Evidence.insert(r.Evidence.end(), evidence.begin(), evidence.end());
    return true;
  }
  return false;
}

bool Contract::SuppressCheck(std::string_view command, const SuppressReason& reason) {
  for (auto& c : Checks) {
    // An empty command selects the first check that is not satisfied. Proof already gained is
    // kept: a satisfied check is passed over.
    if ((command.empty() || c.Command == command) && c.Status != Status::satisfied) {
      c.Status = Status::suppressed;
      c.SuppressReason = reason;
      return true;
    }
  }
  return false;
}

bool Contract::SuppressRequirement(std::string_view id, const SuppressReason& reason) {
  for (auto& r : Requirements) {
    if (r.ID == id) {
      r.Status = Status::suppressed;
      r.SuppressReason = reason;
      return true;
    }
  }
  return false;
}

EvidenceRef Contract::refFor(const evidence::Receipt& r) const {
  EvidenceRef ref;
  const bool verification = isVerification(r);
  // The order decides the kind: a command that both changes files and verifies is recorded as
  // verification, not as mutation.
  if (r.ToolName == "review_report") {
    ref.Kind = EvidenceKind::review;
  } else if (verification) {
    ref.Kind = EvidenceKind::verification;
  } else if (isMutating(r)) {
    ref.Kind = EvidenceKind::mutation;
  }
  // Observe advances the epoch before calling this, so a mutation carries the number it created.
  ref.MutationEpoch = epoch_;
  ref.Source = r.ToolName;
  // For a verification the recorded outcome counts, not the exit of the tool: an inconclusive run
  // has Success false here even if the command succeeded.
  ref.Success = ref.Kind == EvidenceKind::verification ? verificationOutcome(r) == Outcome::passed : r.Success;
  return ref;
}

bool Contract::checkMatches(const Check& c, const evidence::Receipt& r, const EvidenceRef& ref) const {
  if (c.Kind == CheckKind::verification) {
    if (r.Command.empty()) return false;
    // A check that names a command accepts only a matching one; a check without a name takes any
    // command containing a verification.
    if (!c.Command.empty()) return evidence::CommandMatches(c.Command, r.Command);
    return evidence::bashContainsVerificationSegment(r.Command);
  }
  // Without paths in scope any mutation will do; otherwise at least one path must be shared.
  return ref.Kind == EvidenceKind::mutation && (Scope.Paths.empty() || pathsIntersect(Scope.Paths, r.Paths));
}

bool Contract::allProofOutdated(const std::vector<EvidenceRef>& refs) const {
  bool any = false;
  for (const auto& ref : refs) {
    if (!ref.Success) continue;
    any = true;
    // One current success is enough to keep the proof. At epoch 2 a pass from epoch 1 is outdated,
    // but a further pass from epoch 2 saves it. Mutation evidence does not age.
    if (ref.Kind == EvidenceKind::mutation || ref.MutationEpoch >= epoch_) return false;
  }
  // With no successful reference there was no proof to outdate, so the answer is false.
  return any;
}

void Contract::staleOutdated() {
  for (auto& c : Checks) {
    // Only satisfied items can go stale; pending, failed and suppressed ones keep their status.
    // Checks that ask for a mutation are left out.
    if (c.Kind == CheckKind::verification && c.Status == Status::satisfied && allProofOutdated(c.Evidence)) {
      c.Status = Status::stale;
    }
  }
  for (auto& r : Requirements) {
    if (r.Status == Status::satisfied && !r.Evidence.empty() && allProofOutdated(r.Evidence)) r.Status = Status::stale;
  }
}

void Contract::Observe(const evidence::Receipt& r) {
  const bool mutating = isMutating(r);
  // The kind only moves up, from conversation to observable_read to mutation, and a failed receipt
  // does not move it.
  if (r.Success) {
    if (mutating) {
      Kind = Kind::mutation;
    } else if (Kind == Kind::conversation) {
      Kind = Kind::observable_read;
    }
  }
  // This must come before refFor, or a mutating command that also verifies would be stamped with
  // the old epoch. Example: a check passes at epoch 0, a write makes it epoch 1 and the check
  // stale, and a new pass at epoch 1 satisfies it again.
  if (mutating) {
    ++epoch_;
    staleOutdated();
  }
  const EvidenceRef ref = refFor(r);
  // An inconclusive verification is neither a success nor refuted, so the check gains the evidence
  // but keeps its status.
  const bool refuted = ref.Kind == EvidenceKind::verification ? verificationOutcome(r) == Outcome::failed : !r.Success;
  for (auto& c : Checks) {
    if (!checkMatches(c, r, ref)) continue;
    c.Evidence.push_back(ref);
    // A success satisfies the check from whatever status it had, stale, failed or suppressed.
    if (ref.Success) {
      c.Status = Status::satisfied;
    } else if (refuted && c.Status != Status::satisfied) {
      c.Status = Status::failed;
    }
  }
  for (auto& req : Requirements) {
    // Requirements without Auto are not satisfied here; they need Resolve, and need it again after
    // going stale.
    if (req.Auto && req.Status != Status::satisfied && ref.Success && ref.Kind == req.AutoKind) {
      req.Status = Status::satisfied;
      req.Evidence.push_back(ref);
    }
  }
}

// ---- Questions ----

bool Contract::Complete() const {
  // Optional requirements do not count, but every check does. A suppressed item is not satisfied
  // and so stands in the way. With no items at all the result is true.
  for (const auto& r : Requirements) {
    if (r.Required && r.Status != Status::satisfied) return false;
  }
  for (const auto& c : Checks) {
    if (c.Status != Status::satisfied) return false;
  }
  return true;
}

// The empty test is needed because Complete holds for a contract with nothing in it.
bool Contract::ReadyToFinalize() const { return !empty() && Complete(); }

bool Contract::CompleteStrict() const { return Complete() && !HasSuppressed(); }

bool Contract::HasSuppressed() const {
  for (const auto& r : Requirements) {
    if (r.Required && r.Status == Status::suppressed) return true;
  }
  for (const auto& c : Checks) {
    if (c.Status == Status::suppressed) return true;
  }
  return false;
}

bool Contract::Trivial() const {
  // The size limits count optional requirements too.
  return Risk == Risk::low && !Scope.MultiFile && !Scope.CrossSurface && Requirements.size() <= 1 && Checks.size() <= 1;
}

Verdict Contract::GoalVerdict() const {
  if (empty()) return Verdict::uncertain;
  bool outstanding = false, failure = false, suppressed = false;
  for (const auto& r : Requirements) {
    if (!r.Required) continue;
    if (r.Status == Status::pending || r.Status == Status::stale) outstanding = true;
    if (r.Status == Status::failed) failure = true;
    if (r.Status == Status::suppressed) suppressed = true;
  }
  for (const auto& c : Checks) {
    if (c.Status == Status::suppressed) {
      suppressed = true;
    } else if (c.Status != Status::satisfied) {
      // A failed check is only outstanding, since it can be run again, while a failed required
      // requirement blocks.
      outstanding = true;
    }
  }
  // The order ranks the findings. With one check suppressed and another pending the verdict is
  // continue; once the pending one passes it becomes partial.
  if (blocked_ || failure) return Verdict::blocked;
  if (outstanding) return Verdict::continue_;
  if (suppressed) return Verdict::partial;
  return Complete() ? Verdict::complete : Verdict::uncertain;
}

std::pair<bool, std::string> Contract::GateMutation(std::string_view id) const {
  // The first value tells whether the mutation may go ahead, the second gives the reason when it
  // may not.
  if (empty() || !Complete()) return {true, ""};
  if (!id.empty()) {
    for (const auto& r : Requirements) {
      if (r.ID == id) {
        // Complete has already shown the required ones satisfied, so only an optional requirement
        // can still open the gate. An unknown ID is refused.
        if (r.Status != Status::satisfied) return {true, ""};
        break;
      }
    }
  }
  return {false,
          "All acceptance evidence is satisfied. Name the unsatisfied requirement ID this mutation addresses, or "
          "finalize instead of editing."};
}

std::string Contract::FinalizeSignal() const {
  if (!ReadyToFinalize()) return "";
  int64_t required = 0;
  for (const auto& r : Requirements) required += r.Required;
  // Each pair repeats one number, because being ready means that all required items and all checks
  // are satisfied.
  return text::Sprintf(
      "All required acceptance evidence is satisfied (%d/%d requirements, %d/%d checks, latest mutation verified). "
      "Finalize now unless you have concrete evidence of an unresolved requirement.",
      required, required, Checks.size(), Checks.size());
}

std::string Contract::FinalRejection() const {
  if (empty() || Complete()) return "";
  std::string out = "Final not accepted: the contract is not fully proven.\n";
  for (const auto& r : Requirements) {
    // Optional requirements are left out, as they do not hold up completion.
    if (!r.Required || r.Status == Status::satisfied) continue;
    out += text::Sprintf("- requirement %s (%s): %s\n", r.ID, r.Text, directiveFor(r.Status, "verify"));
  }
  for (const auto& c : Checks) {
    if (c.Status == Status::satisfied) continue;
    out += text::Sprintf("- check %s: %s\n", checkLabel(c), directiveFor(c.Status, "run"));
  }
  return out;
}

std::string Contract::Summary() const {
  int64_t required = 0, satisfied = 0, checks_ok = 0, stale = 0;
  for (const auto& r : Requirements) {
    if (!r.Required) continue;
    ++required;
    satisfied += r.Status == Status::satisfied;
  }
  for (const auto& c : Checks) {
    checks_ok += c.Status == Status::satisfied;
    stale += c.Status == Status::stale;
  }
  // One of two requirements met and a single stale check at epoch 3 gives "requirements 1/2 ·
  // checks 0/1 · epoch 3 · stale 1". The stale count covers checks only.
  std::string out = text::Sprintf("requirements %d/%d · checks %d/%d · epoch %d", satisfied, required, checks_ok,
                                  Checks.size(), epoch_);
  if (stale > 0) out += text::Sprintf(" · stale %d", stale);
  return out;
}

std::vector<std::string> Contract::Outstanding() const {
  constexpr std::string_view kStaleNote = " (stale: re-verify after the latest mutation)";
  std::vector<std::string> out;
  for (const auto& r : Requirements) {
    // Suppressed items are listed as well, because they are not satisfied.
    if (!r.Required || r.Status == Status::satisfied) continue;
    std::string line = text::Sprintf("requirement %s: %s", r.ID, r.Text);
    if (r.Status == Status::stale) line += kStaleNote;
    out.push_back(std::move(line));
  }
  for (const auto& c : Checks) {
    if (c.Status == Status::satisfied) continue;
    std::string line = "check: " + (c.Command.empty() ? std::string("any verification") : c.Command);
    if (c.Status == Status::stale) line += kStaleNote;
    out.push_back(std::move(line));
  }
  return out;
}

std::vector<evidence::TodoItem> Contract::ExecutionView() const {
  std::vector<evidence::TodoItem> out;
  // The view knows two states, so failed, stale and suppressed all show as pending.
  auto status = [](Status s) { return std::string(s == Status::satisfied ? "completed" : "pending"); };
  for (const auto& r : Requirements) {
    if (r.Required) out.push_back({r.Text, status(r.Status)});
  }
  for (const auto& c : Checks) {
    std::string content = !c.Command.empty()              ? "verify: " + c.Command
                          : c.Kind == CheckKind::mutation ? std::string("apply the change")
                                                          : std::string("run verification");
    out.push_back({content, status(c.Status)});
  }
  return out;
}

std::string Contract::Graph() const {
  std::string out;
  auto refs = [&](const std::vector<EvidenceRef>& evidence) {
    for (size_t i = 0; i < evidence.size(); ++i) {
      const auto& ref = evidence[i];
      // Uses the same age rule as allProofOutdated, but marks failed references too: a
      // verification from epoch 1 is stale at epoch 2.
      const bool stale = ref.Kind != EvidenceKind::mutation && ref.MutationEpoch < epoch_;
      // The numbering restarts at E1 for each item, and the last reference gets the closing
      // branch.
      out += text::Sprintf(" %s E%d %s@%d %s success=%v%s\n", i + 1 < evidence.size() ? "├──" : "└──", i + 1,
                           kindName(ref.Kind), ref.MutationEpoch, ref.Source, ref.Success, stale ? " (stale)" : "");
    }
  };
  for (const auto& r : Requirements) {
    out += text::Sprintf("%s [%s]\n", r.ID + " " + r.Text, statusName(r.Status));
    refs(r.Evidence);
  }
  for (const auto& c : Checks) {
    std::string label = !c.Command.empty()              ? "check " + c.Command
                        : c.Kind == CheckKind::mutation ? std::string("check (mutation)")
                                                        : std::string("check (any verification)");
    out += text::Sprintf("%s [%s]\n", label, statusName(c.Status));
    refs(c.Evidence);
  }
  return out;
}

// ---- Absent-safe forms ----

void MarkBlocked(Contract* c) {
  // A null contract is ignored here; the forms below answer false for it, so callers need no test
  // of their own.
  if (c) c->MarkBlocked();
}
bool Blocked(const Contract* c) { return c && c->Blocked(); }
bool SuppressCheck(Contract* c, std::string_view command, const SuppressReason& reason) {
  return c && c->SuppressCheck(command, reason);
}
bool SuppressRequirement(Contract* c, std::string_view id, const SuppressReason& reason) {
  return c && c->SuppressRequirement(id, reason);
}
bool HasSuppressed(const Contract* c) { return c && c->HasSuppressed(); }

}  // namespace qm::taskcontract
