// The final readiness check of a turn's answer against the evidence ledger,
// and the delivery checkpoint a goal run keeps across turns.
#include "agent/readiness.h"
#include "agent/readiness_check.h"

#include "agent/agent.h"
#include "agent/execute_internal.h"
#include "evidence/named_paths.h"
#include "evidence/serial_todo.h"
#include "jobs/jobs.h"
#include "platform/host.h"
#include "text/printf.h"
#include "text/strings.h"

namespace qm::agent {

// ---- The record ----

std::vector<std::string> finalReadinessCheck::missingIDs() const {
  const std::pair<int64_t, const char*> counters[] = {
      {missingProjectChecks, "project_check"}, {incompleteTodos, "todo"},     {missingAcceptanceCriteria, "criteria"},
      {missingVerification, "verification"},   {missingReview, "review"},     {missingSignoff, "signoff"},
      {missingActionEvidence, "action"},       {missingMutation, "mutation"}, {missingCapabilities, "capability"},
  };
  std::vector<std::string> ids;
  for (const auto& [n, id] : counters) {
    if (n > 0) ids.emplace_back(id);
  }
  return ids;
}

// Two checks share a signature exactly when the nine counts, the applied flag and the reason all
// agree, so a repeat without progress shows as an equal string. The zero byte marks where the
// numbers end and the free text begins.
std::string finalReadinessCheck::progressSignature() const {
  std::string out = text::Sprintf("%d/%d/%d/%d/%d/%d/%d/%d/%d/%d", missingProjectChecks, incompleteTodos,
                                  missingAcceptanceCriteria, missingVerification, missingReview, missingSignoff,
                                  missingActionEvidence, missingMutation, missingCapabilities, applied ? 1 : 0);
  out.push_back('\0');
  out += reason;
  return out;
}

evidence::ReadinessAudit finalReadinessCheck::audit(std::string result, bool recovered) const {
  evidence::ReadinessAudit a;
  a.Result = std::move(result);
  a.Recovered = recovered;
  a.MissingProjectChecks = missingProjectChecks;
  a.CommandMismatchMissing = missingProjectChecks;
  a.IncompleteTodos = incompleteTodos;
  a.MissingAcceptanceCriteria = missingAcceptanceCriteria;
  a.MissingVerification = missingVerification;
  a.MissingReview = missingReview;
  a.MissingSignoff = missingSignoff;
  a.MissingActionEvidence = missingActionEvidence;
  a.MissingMutation = missingMutation;
  a.MissingCapabilities = missingCapabilities;
  return a;
}

std::string finalReadinessErrorText(const FinalReadinessError* e) {
  if (!e) return "final-answer readiness failed";
  return text::Sprintf("final-answer readiness failed %d times: %s", e->Attempts, e->Reason);
}

Error NewFinalReadinessError(FinalReadinessError e) {
  // The text is rendered before e is moved into the typed error.
  std::string msg = finalReadinessErrorText(&e);
  return Error::Typed(std::move(e), std::move(msg));
}

std::string finalReadinessIncompleteTodos(const std::vector<evidence::TodoStepMatch>& items) {
  std::vector<std::string> parts;
  for (const auto& it : items) {
    std::string status = text::Trimmed(it.Status);
    if (status == "completed") continue;
    if (status.empty()) status = "pending";
    std::string content = text::Trimmed(it.Content);
    if (content.empty()) content = text::Sprintf("todo %d", it.Index);
    parts.push_back(content + ": " + status);
  }
  return "latest successful todo_write still has incomplete items: " + text::Join(parts, ", ");
}

std::string finalReadinessCheckSource(std::string_view /*command*/, std::string_view source_path, int64_t line) {
  std::string src = text::Trimmed(source_path);
  if (src.empty()) src = "project memory";
  if (line > 0) src += text::Sprintf(":%d", line);
  return src;
}

namespace {

// Travels in the context from WithVedidaduExecutionScope to beginTurnTask, which reads it at the
// start of a turn.
struct vedidaduScope {
  std::string id;
  std::string task;
};
const ContextKey<vedidaduScope> kVedidaduScopeKey{};

constexpr std::string_view kVerifyAfterWrite =
    "run a relevant verification command after the latest write for the "
    "current role setting";

}  // namespace

Context WithVedidaduExecutionScope(const Context& ctx, std::string_view id, std::string_view task_text) {
  std::string trimmed = text::Trimmed(id);
  // A blank id leaves the context as it was, so a scope already set there stays in force.
  if (trimmed.empty()) return ctx;
  return WithValue(ctx, kVedidaduScopeKey, vedidaduScope{std::move(trimmed), text::Trimmed(task_text)});
}

std::tuple<std::string, std::string, bool> VedidaduExecutionScopeFromContext(const Context& ctx) {
  const vedidaduScope* s = ctx.Value(kVedidaduScopeKey);
  if (!s || s->id.empty()) return {"", "", false};
  return {s->id, s->task, true};
}

// ---- Helpers ----

ReadinessCheck::ReadinessCheck(ReadinessView& view, std::vector<instruction::VerifyCheck> project_checks,
                               ablation::Set ablation)
    : view_(view), projectChecks_(std::move(project_checks)), ablation_(std::move(ablation)) {}


// Here and in the methods below, i is a ledger position and just the entries after it count;
// callers pass -1 to take in the whole ledger. One declared command without a later success is
// enough to fail.
bool ReadinessCheck::declaredChecksRanAfter(int64_t i) const {
  const auto ledger = view_.Ledger();
  if (projectChecks_.empty() || !ledger) return false;
  for (const auto& c : projectChecks_) {
    std::string cmd = text::Trimmed(c.Command);
    if (cmd.empty()) continue;
    if (!ledger->HasSuccessfulCommandAfter(cmd, i)) return false;
  }
  return true;
}

// Reports a separate gap for each declared command still to be run, where declaredChecksRanAfter
// stops at the first. A gap reads like: run "make test" from project memory after the latest
// write.
std::vector<std::string> ReadinessCheck::unmetProjectChecks(int64_t i) const {
  const auto ledger = view_.Ledger();
  std::vector<std::string> gaps;
  if (!ledger) return gaps;
  for (const auto& c : projectChecks_) {
    std::string cmd = text::Trimmed(c.Command);
    if (cmd.empty() || ledger->HasSuccessfulCommandAfter(cmd, i)) continue;
    gaps.push_back(text::Sprintf("run %q from %s after the latest write", cmd,
                                 finalReadinessCheckSource(cmd, c.SourcePath, c.Line)));
  }
  return gaps;
}

// Any one of three proofs is enough: a recognised verification that passed, all declared project
// checks run since i, or a check cited by the agent that the ledger corroborates.
bool ReadinessCheck::checkEstablished(int64_t i, bool verified) const {
  const auto ledger = view_.Ledger();
  return verified || declaredChecksRanAfter(i) || (ledger && ledger->HasCorroboratedCitedCheckAfter(i));
}

// Returns verified and blocked. A success does not verify while the ledger also reports a failed
// verification after i, and a blocked conclusion counts only alongside a verification command that
// was really run.
std::pair<bool, bool> ReadinessCheck::postWriteVerification(int64_t i) const {
  const auto ledger = view_.Ledger();
  if (!ledger) return {false, false};
  bool verified = ledger->HasSuccessfulVerificationCommandAfter(i) && !ledger->HasFailedVerificationAfter(i);
  bool blocked = ledger->HasBlockedConclusionAfter(i) && ledger->HasVerificationCommandAfter(i);
  return {verified, blocked};
}

// Picks the most specific advice that fits; the flag says whether there is a gap at all. The order
// of the cases matters, since the first match wins.
std::pair<std::string, bool> ReadinessCheck::verificationGap(int64_t i) const {
  const auto ledger = view_.Ledger();
  const auto tools = view_.Tools();
  if (!ledger) return {std::string(kVerifyAfterWrite), true};
  // Comes before the failed-check case so that a run whose exit status cannot be read is not
  // reported as a check that did not pass.
  if (auto [r, found] = ledger->LatestUnreadableVerificationAfter(i); found && !text::TrimSpace(r.Command).empty()) {
    return {text::Sprintf("%s — %q ran, but its exit status is the last stage's, not the check's, so it proves "
                          "nothing either way; re-run the check on its own",
                          kVerifyAfterWrite, text::Trimmed(r.Command)),
            true};
  }
  // conclude_blocked is suggested only when the turn has that tool; otherwise the general advice
  // at the end is used.
  if (ledger->HasVerificationCommandAfter(i) && tools && tools->Get("conclude_blocked")) {
    return {
        "the check you ran after the latest write did not pass: either make it pass, or — if it cannot pass as "
        "specified — call conclude_blocked with the evidence for why",
        true};
  }
  // With no declared checks to compare against, a command the ledger does not recognise may have
  // been the verification, so it is given the benefit of the doubt and no gap is raised.
  if (projectChecks_.empty() && ledger->LatestUnrecognizedCommandAfter(i).second) return {"", false};
  return {std::string(kVerifyAfterWrite), true};
}

namespace {

std::string forwardSlashes(std::string p) {
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  return p;
}

}  // namespace

// Tests and documents count only when there is no production file: a source file changed with its
// test gives the source file alone, a change to the test alone gives the test. Paths of other
// roles are dropped.
std::vector<std::string> productionPaths(const std::vector<std::string>& paths, path::PathStyle style) {
  std::vector<std::string> production, other;
  for (const auto& p : paths) {
    switch (evidence::ClassifyPath(p, style)) {
      case evidence::PathRoleProduction: production.push_back(p); break;
      case evidence::PathRoleTestOrDoc: other.push_back(p); break;
      default: break;
    }
  }
  return production.empty() ? other : production;
}

std::vector<std::string> productionPaths(const std::vector<std::string>& paths) {
  return productionPaths(paths, platform::HostPathStyle());
}

// ---- The check ----

finalReadinessCheck ReadinessCheck::finalReadinessCheckFor() {
  // Collects gaps in stages and may settle early. A default record, with an empty reason, means
  // ready; that is the answer without a ledger, with evidence switched off, or in plan mode. Each
  // added gap goes with a raised counter, because ReadinessResult decides on the reason and names
  // the missing parts from the counters.
  finalReadinessCheck c;
  const auto ledger = view_.Ledger();
  if (!ledger || ablation_.Off("evidence")) return c;
  const readinessTurn turn = view_.readinessTurnFacts();
  if (turn.planMode) return c;
  const auto tools = view_.Tools();
  const bool vedidadu = turn.vedidaduProfile;
  const evidence::VedidaduCheckpoint& checkpoint = turn.checkpoint;
  std::vector<std::string> gaps;
  // Captures c and gaps by reference, so it sees what was gathered up to the moment it is called.
  auto settle = [&] {
    if (!gaps.empty()) c.reason = text::Join(gaps, "; ");
    return c;
  };

  // Todos: an unfinished list counts once some work beyond planning happened.
  auto [items, found] = ledger->IncompleteLatestTodos();
  // beginTurnTask may have started a fresh ledger, in which an older list does not show. The
  // canonical list then stands in, provided something succeeded this turn, so a turn without
  // successful receipts is not held to it.
  if (!found && !ledger->HasSuccessfulTodoWrite() && ledger->HasAnySuccessfulReceipt()) {
    std::tie(items, found) = view_.incompleteCanonicalTodos();
  }
  if (found && !items.empty() && ledger->HasSuccessfulTodoProgressReceipt()) {
    c.applied = true;
    c.incompleteTodos = static_cast<int64_t>(items.size());
    gaps.push_back(finalReadinessIncompleteTodos(items));
  }

  // The baseline is the ledger position after which proof must lie; have says whether there is
  // one.
  auto [baseline, have] = view_.mutationBaseline(false);
  const bool scopeMatches = turn.scopeActive && checkpoint.ScopeID == turn.scopeID;
  bool selfInspect = false;
  bool verifiedWithoutBaseline = false;

  if (vedidadu) {
    // A baseline found in this ledger wins over the checkpoint. Failing that, a mutation still
    // pending from the same scope gives -1: the write lies before this ledger, so everything in it
    // counts as later proof.
    if (auto [proven, ok] = view_.mutationBaseline(true); ok) {
      baseline = proven;
      have = true;
      selfInspect = true;
    } else if (scopeMatches) {
      if (checkpoint.PendingMutation) {
        baseline = -1;
        have = true;
        selfInspect = true;
      } else {
        // With nothing pending, the checkpoint alone sets no baseline; it just keeps the
        // inspection demand alive should the next step supply one.
        selfInspect = checkpoint.MutationObserved;
      }
    }
    // A successful verification without a known write also brings the turn under the sign-off
    // rules. The flag later spares it the project checks, whose wording and purpose assume a
    // write.
    if (!have && ledger->HasSuccessfulVerificationCommandAfter(-1)) {
      baseline = -1;
      have = true;
      verifiedWithoutBaseline = true;
    }
    if (std::string cap = view_.capabilityGateFailure(); !cap.empty()) {
      c.applied = true;
      ++c.missingCapabilities;
      gaps.push_back(cap);
    }
    if (ledger->HasSuccessfulToolReceipt("remember") && !ledger->HasSuccessfulMutationOtherThan({"remember"})) {
      c.applied = true;
      return settle();
    }
  }
  if (!have) return settle();

  auto [verified, blockedWithCheck] = postWriteVerification(baseline);
  // Verification is asked for only where the policy wants it and a bash tool exists to run it. A
  // blocked conclusion backed by a check run is accepted in its place.
  if (!vedidadu && turn.policySet && turn.verification != agentpreset::VerificationLevel::kNone &&
      tools && tools->Get("bash") && !blockedWithCheck && !checkEstablished(baseline, verified)) {
    if (auto [gap, ok] = verificationGap(baseline); ok) {
      c.applied = true;
      ++c.missingVerification;
      gaps.push_back(gap);
    }
  }
  if (std::string review = view_.reviewGateFailure(); !review.empty()) {
    c.applied = true;
    ++c.missingReview;
    gaps.push_back(review);
  }
  if (!vedidadu && projectChecks_.empty() && !ledger->HasSuccessfulTodoWrite() && gaps.empty()) {
    return finalReadinessCheck{};
  }
  c.applied = true;

  if (vedidadu) {
    view_.emitTurnPhase(event::kTurnPhaseVerifying);
    // Criteria set in an earlier turn count through the checkpoint, but only if it belongs to the
    // active scope.
    if (!turn.criteriaEstablished && !(scopeMatches && checkpoint.CriteriaEstablished)) {
      ++c.missingAcceptanceCriteria;
      gaps.emplace_back("establish concrete acceptance criteria with todo_write before changing state");
    }
    if (!ledger->HasSuccessfulCompleteStepAfter(baseline)) {
      ++c.missingSignoff;
      gaps.emplace_back("call complete_step after the latest mutation");
    }
    // Either form of sign-off closes this gap, and so does a blocked conclusion with a check
    // behind it.
    if (!ledger->vedidaduSignoffAfter(baseline, true) && !blockedWithCheck &&
        !ledger->vedidaduSignoffAfter(baseline, false)) {
      ++c.missingVerification;
      gaps.emplace_back(
          "run relevant verification after the latest mutation and cite that successful command in complete_step");
    }
    if (selfInspect) {
      auto paths = productionPaths(ledger->PathsSince(baseline), ledger->Style());
      if (!paths.empty()) {
        auto uninspected = ledger->UninspectedWritePaths(paths);
        if (!uninspected.empty()) {
          // The whole list counts as one missing review: three uninspected files add 1 to the
          // counter and three paths to the message.
          ++c.missingReview;
          // Slashes are changed after the ledger lookup, for the message alone, so the lookup sees
          // the paths as recorded.
          for (auto& p : uninspected) p = forwardSlashes(std::move(p));
          gaps.push_back("inspect every file this turn changed; not looked at since it was written: " +
                         text::Join(uninspected, ", "));
        }
      } else if (!ledger->HasSuccessfulReviewAfter(baseline)) {
        // Reached when the ledger names no production, test or document path since the baseline;
        // with no file to point at, a successful review receipt is required instead.
        ++c.missingReview;
        gaps.emplace_back(
            "inspect the changed result after the latest mutation — read the touched file, or diff it with whatever "
            "version control this workspace has");
      }
    }
  }
  if (!verifiedWithoutBaseline) {
    for (auto& gap : unmetProjectChecks(baseline)) {
      ++c.missingProjectChecks;
      gaps.push_back(std::move(gap));
    }
  }
  for (auto& line : view_.outstandingPlanCriteria()) {
    ++c.missingAcceptanceCriteria;
    gaps.push_back(std::move(line));
  }
  return settle();
}

// The key is filled in for a ready result too. Inside the body the type needs its agent:: prefix,
// because the bare name finds this method.
agent::ReadinessResult ReadinessCheck::ReadinessResult() {
  finalReadinessCheck c = finalReadinessCheckFor();
  agent::ReadinessResult r;
  r.Ready = c.reason.empty();
  if (!r.Ready) {
    r.Missing = c.missingIDs();
    r.Reason = c.reason;
  }
  r.ProgressKey = c.progressSignature();
  return r;
}

// Copies the agent's state into one value, so a check works on the facts as they stood when it
// began.
readinessTurn Agent::readinessTurnFacts() const {
  readinessTurn t;
  t.planMode = planMode_.load();
  t.vedidaduProfile = vedidaduProfile_;
  t.scopeActive = turn_.vedidaduScopeActive;
  t.scopeID = taskScopeID_;
  t.checkpoint = taskCheckpoint_;
  t.criteriaEstablished = turn_.vedidaduCriteriaEstablished;
  t.policySet = turn_.policySet;
  t.verification = turn_.policy.Verification;
  return t;
}

// ---- Continuations and the delivery checkpoint ----

void Agent::beginTurnTask(const Context& ctx, const std::string& raw) {
  auto [scopeID, scopeTask, scoped] = VedidaduExecutionScopeFromContext(ctx);
  // The pending flags are read before they are cleared further down; they describe how this turn
  // was started.
  const bool preserve = pending_.preserveEvidence;
  turn_.readinessRecovered = preserve || pending_.vedidaduRecovery;
  if (ledger_) {
    // Evidence is carried over for a continuation or for another turn of the same scope. This must
    // come before taskScopeID_ is overwritten below, or every scoped turn would look like the same
    // scope.
    if (preserve || (scoped && scopeID == taskScopeID_)) {
      ledger_->ResetBackgroundLeases();
    } else {
      ledger_ = std::make_shared<evidence::Ledger>();
    }
  }
  pending_.preserveEvidence = false;
  if (!preserve) pending_.vedidaduRecovery = false;
  if (scoped) {
    taskScopeID_ = scopeID;
  } else if (!preserve) {
    taskScopeID_.clear();
  }
  turn_.vedidaduScopeActive = scoped;
  // A new scope starts with a blank checkpoint. A turn without a scope leaves the stored one
  // alone.
  if (scoped && scopeID != taskCheckpoint_.ScopeID) taskCheckpoint_ = evidence::VedidaduCheckpoint{.ScopeID = scopeID};
  // What jobs proved after their turn ended joins this turn's evidence.
  if (ledger_ && jobs_ && !planMode_.load()) {
    const std::string session = jobs::SessionFromContext(ctx);
    for (const auto& id : jobs_->PendingEvidenceJobIDsForSession(session)) {
      auto [receipts, ok] = jobs_->TryLeaseEvidenceForSession(session, id);
      // Receipts are merged only when the lease was obtained and the ledger accepted it, which
      // keeps a refused job's evidence out.
      if (ok && ledger_->NoteBackgroundLease(session, id)) ledger_->MergeChild(receipts);
    }
  }
  turn_.vedidaduCriteriaEstablished = hasIncompleteCanonicalCriteria() ||
                                      (ledger_ && ledger_->HasSuccessfulTodoWrite()) ||
                                      (scoped && taskCheckpoint_.CriteriaEstablished);
  // The task text comes from the scope if it has any, then from the classifier, and last from the
  // raw input.
  turn_.turnInput = classifierTaskText_;
  if (scoped && !text::TrimSpace(scopeTask).empty()) {
    turn_.turnInput = scopeTask;
  } else if (text::TrimSpace(turn_.turnInput).empty()) {
    turn_.turnInput = raw;
  }
  recoveryTaskSummary_ = boundedRecoveryTaskSummary(turn_.turnInput);
}

// Works once per recovery: it uses up the flag, so a second call returns false until the flag is
// set again. The next beginTurnTask then keeps the ledger.
bool Agent::PrepareReadinessContinuation() {
  if (!pending_.vedidaduRecovery) return false;
  pending_ = pendingTurn{.preserveEvidence = true, .vedidaduRecovery = false};
  return true;
}

bool Agent::PrepareVedidaduRecovery() {
  if (!vedidaduProfile_) return false;
  return PrepareReadinessContinuation();
}

evidence::VedidaduCheckpoint Agent::VedidaduCheckpoint() const { return taskCheckpoint_; }

// A checkpoint with a blank scope is ignored. Setting taskScopeID_ as well makes the next turn of
// that scope count as the same one in beginTurnTask.
void Agent::RestoreVedidaduCheckpoint(evidence::VedidaduCheckpoint checkpoint) {
  std::string id = text::Trimmed(checkpoint.ScopeID);
  if (id.empty()) return;
  checkpoint.ScopeID = id;
  taskCheckpoint_ = std::move(checkpoint);
  taskScopeID_ = std::move(id);
}

// Stricter than the readiness check: the second form of sign-off and a blocked conclusion do not
// suffice here, and a successful review is required. With no mutation in the ledger, -1 lets all
// its entries count.
bool Agent::vedidaduMutationCheckpointReady() {
  if (!ledger_ || !turn_.vedidaduCriteriaEstablished) return false;
  auto [m, found] = ledger_->LatestSuccessfulMutationIndex();
  if (!found) m = -1;
  return ledger_->HasSuccessfulCompleteStepAfter(m) && ledger_->vedidaduSignoffAfter(m, true) &&
         ledger_->HasSuccessfulReviewAfter(m) && reviewGateFailure().empty();
}

// Criteria, work and mutation flags only ever turn on within a scope. If a turn writes a file and
// ends in an error, PendingMutation stays true, and the next vedidadu check in that scope starts
// from baseline -1 when its ledger has no proven one.
void Agent::updateVedidaduCheckpoint(const Error& err) {
  if (!turn_.vedidaduScopeActive || taskScopeID_.empty() || !ledger_) return;
  evidence::VedidaduCheckpoint cp = taskCheckpoint_;
  if (cp.ScopeID != taskScopeID_) cp = evidence::VedidaduCheckpoint{.ScopeID = taskScopeID_};
  cp.CriteriaEstablished =
      cp.CriteriaEstablished || turn_.vedidaduCriteriaEstablished || ledger_->HasSuccessfulTodoWrite();
  cp.WorkObserved = cp.WorkObserved || ledger_->HasSuccessfulWorkReceipt();
  const bool rememberOnly =
      ledger_->HasSuccessfulToolReceipt("remember") && !ledger_->HasSuccessfulMutationOtherThan({"remember"});
  // A turn whose sole mutation was remember is noted as observed but leaves nothing pending to
  // verify.
  if (ledger_->LatestSuccessfulMutationIndex().second && !rememberOnly) {
    cp.MutationObserved = true;
    cp.PendingMutation = true;
  } else if (rememberOnly) {
    cp.MutationObserved = true;
  }
  // Must follow the block above, so that a write made and fully proven in the same turn ends up
  // cleared. A turn without a new write can clear an older pending one in the same way.
  if (!err && cp.PendingMutation && vedidaduMutationCheckpointReady()) cp.PendingMutation = false;
  taskCheckpoint_ = std::move(cp);
}

}  // namespace qm::agent
