// The gate's decisions before a call, the review step, and the confirmation
// prompts with their answers.
#include <fmt/format.h>

#include "platform/host.h"
#include "recovery/gate_internal.h"
#include "text/printf.h"
#include "text/strings.h"

namespace qm::recovery {

namespace {

// Decides whether a proposed call may run. classify reads the task's failure state under mu_,
// BeforeMutation turns it into an immediate allow or a review, and review ends in an allow, a
// block or a prompt to the user. A prompt is a one-slot queue registered in the prompt tables
// under a placeholder, then moved to the real approval id; askHuman waits on it, and Resolve or a
// new episode answers it. mu_ is released before the reviewer, the emitter, the wait and persist()
// run, because persist() takes mu_ itself.
constexpr std::string_view kNoReviewerRationale =
    "The active execution plan changed and needs your choice because no independent plan reviewer is configured.";
constexpr std::string_view kReviewerUnavailableRationale =
    "The active execution plan changed, but the independent plan reviewer is unavailable.";

// The gate whose EmitPrompt runs on this thread, and the prompt it emits:
// a bind from inside the emitter belongs to exactly that prompt.
thread_local const void* tlsEmittingGate = nullptr;
thread_local std::string tlsEmittingPlaceholder;

// Wraps the EmitPrompt call. The destructor clears both thread-locals on return or exception, so a
// later bind on this thread is not matched to a finished prompt.
struct emitting {
  emitting(const void* gate, std::string placeholder) {
    tlsEmittingGate = gate;
    tlsEmittingPlaceholder = std::move(placeholder);
  }
  ~emitting() {
    tlsEmittingGate = nullptr;
    tlsEmittingPlaceholder.clear();
  }
};

// plan is passed as c.planTransition once a reviewer or the user has agreed; allows granted by
// rule leave it false. gen is the generation classify read, and ObserveResult ignores an
// observation carrying a different non-zero one.
agent::RecoveryDecision allow(uint64_t gen, bool plan = false) {
  return {.Allow = true, .AuthorizePlanReplacement = plan, .Blocked = false, .Message = {}, .Generation = gen};
}

agent::RecoveryDecision block(uint64_t gen, std::string message) {
  return {.Allow = false, .AuthorizePlanReplacement = false, .Blocked = true, .Message = std::move(message),
          .Generation = gen};
}

std::string defaultRationale(std::string_view kind) {
  if (kind == "risk") return "This proposal is a technical execution-risk blocker, not a user-owned plan choice.";
  if (kind == "scope") return "This step would expand the change scope.";
  if (kind == "strategy") return "Auto is about to try a different approach.";
  return "Auto cannot establish how this proposal relates to the active task and plan.";
}

// The kinds under which a "continue" verdict may stand. "risk" and "uncertain" are left out, so
// they cannot let a call through.
bool continuingKind(std::string_view k) { return k == "scope" || k == "strategy" || k == "same_strategy"; }

// Forces a verdict into the known words, and anything unrecognised falls to the stricter side. "
// Continue " with kind "RISK" first becomes "continue" and "risk", then "confirm", because risk is
// not a continuing kind.
ReviewVerdict normalizeVerdict(ReviewVerdict v) {
  v.Outcome = text::ToLower(text::TrimSpace(v.Outcome));
  if (v.Outcome != "confirm" && v.Outcome != "continue") v.Outcome = "confirm";
  v.ChangeKind = text::ToLower(text::TrimSpace(v.ChangeKind));
  if (v.ChangeKind != "risk" && !continuingKind(v.ChangeKind) && v.ChangeKind != "uncertain") {
    v.ChangeKind = "uncertain";
  }
  if (v.Outcome == "continue" && !continuingKind(v.ChangeKind)) v.Outcome = "confirm";
  v.Rationale = text::TrimSpace(v.Rationale).empty() ? defaultRationale(v.ChangeKind) : clip(v.Rationale, 500);
  return v;
}

std::string headlessBlockerMessage(const FailureEvent* failure, const PendingProposal& p) {
  std::string out =
      "blocked: Auto Guard requires human confirmation, but this environment has no decision channel.\n";
  if (failure) out += "Failure: " + (!failure->ErrSummary.empty() ? failure->ErrSummary : failure->Tool) + "\n";
  if (!p.Diagnosis.empty()) out += "Diagnosis: " + p.Diagnosis + "\n";
  // The first non-empty of these names the action, so the line is blank only if all three are.
  std::string proposed = !p.Proposed.empty() ? p.Proposed : !p.Subject.empty() ? p.Subject : p.Tool;
  out += "Proposed: " + proposed + "\n";
  out += "Why confirm: " + p.Rationale;
  return out;
}

}  // namespace

// ---- classification ----

AutoGuard::classification AutoGuard::classify(const agent::RecoveryProposal& p) {
  classification c;
  // Read before mu_ is taken, so the Mode callback does not run under the gate's lock.
  c.active = active();
  c.readOnly = p.ReadOnly;
  c.mutates = p.Mutates;
  c.verification = p.Verification;
  c.planTransition = p.PlanTransition;
  c.task = taskKey(p.TaskID);
  bool write = false;
  {
    std::lock_guard l(mu_);
    c.generation = generation_;
    auto it = tasks_.find(c.task);
    if (it != tasks_.end()) {
      taskRuntime& t = it->second;
      // Outside auto mode the task's remembered failure is dropped, so it cannot hold back calls
      // after a return to auto. The write waits until mu_ is released.
      if (!c.active && !t.empty()) {
        tasks_.erase(it);
        write = true;
      } else if (t.lastFailure) {
        // A copy, so the review and the prompt can use the failure after mu_ is released. It also
        // carries the SafeRetryLeft value that IsSafeVerificationRetry reads below.
        c.failure = cloneFailureLocked(t);
        c.notes = t.lastFailure->diagnosis;
        c.hasFailure = true;
        std::string failed = text::Trimmed(c.failure->Fingerprint);
        // A blank fingerprint is rebuilt with an empty preview, as ObserveResult builds it. The
        // proposal's preview is left out as well, otherwise the same call with another preview
        // would not count as a repeat.
        if (failed.empty()) failed = CallFingerprint(c.failure->Tool, c.failure->Subject, "", c.failure->Args);
        c.repeats = failed == CallFingerprint(p.Tool, p.Subject, "", p.Args);
        c.safeRetry = !t.lastFailure->safeRetryUsed && IsSafeVerificationRetry(&*c.failure, p);
      } else if (t.empty()) {
        tasks_.erase(it);
      }
    }
  }
  if (write) persist();
  if (c.failure) {
    c.scopeExpanded = p.ExpandedScope || ScopeExpanded(&*c.failure, p, platform::HostPathStyle());
    c.strategyChanged = p.StrategyChanged;
    // The risk boundary parses the command; only a safe retry can need it.
    if (c.safeRetry && (c.scopeExpanded || c.strategyChanged || riskBoundaryForProposal(p))) c.safeRetry = false;
  }
  return c;
}

std::pair<agent::RecoveryDecision, Error> AutoGuard::BeforeMutation(const Context& ctx,
                                                                    const agent::RecoveryProposal& p) {
  // The order of the checks is the policy. A plan transition is reviewed even with no failure on
  // record; any other call reaches review just when it repeats the last failed call exactly. The
  // same tool with different arguments is allowed.
  classification c = classify(p);
  if (!c.active) return {allow(c.generation), Error()};
  if (c.planTransition) return review(ctx, p, c);
  if (c.readOnly && !c.mutates) return {allow(c.generation), Error()};
  if (!c.mutates && !c.verification) return {allow(c.generation), Error()};
  if (!c.hasFailure) return {allow(c.generation), Error()};
  // Tested before repeats, since an identical verification rerun is both. The first rerun spends
  // the allowance and passes; the next one goes to review.
  if (c.safeRetry) {
    spendSafeRetry(c.task);
    return {allow(c.generation), Error()};
  }
  if (c.repeats) return review(ctx, p, c);
  return {allow(c.generation), Error()};
}

void AutoGuard::spendSafeRetry(const std::string& task) {
  bool spent = false;
  {
    std::lock_guard l(mu_);
    auto it = tasks_.find(task);
    // Checked again because classify has released mu_ since: another call may have cleared the
    // task or spent the retry, and then nothing is counted or written.
    if (it != tasks_.end() && it->second.lastFailure && !it->second.lastFailure->safeRetryUsed) {
      it->second.lastFailure->safeRetryUsed = true;
      ++metrics_.RuleContinues;
      spent = true;
    }
  }
  if (spent) persist();
}

// ---- review ----

std::pair<agent::RecoveryDecision, Error> AutoGuard::review(const Context& ctx, const agent::RecoveryProposal& p,
                                                            classification& c) {
  // The outcome when there is no verdict: a plan transition is put to the user as a "scope"
  // change, while a repeated call is allowed and counted as a rule decision.
  auto byRule = [&](std::string_view rationale) -> std::pair<agent::RecoveryDecision, Error> {
    if (c.planTransition) return askHuman(ctx, p, c, "scope", std::string(rationale));
    {
      std::lock_guard l(mu_);
      ++metrics_.RuleContinues;
    }
    return {allow(c.generation), Error()};
  };
  if (!opts_.Reviewer) return byRule(kNoReviewerRationale);

  const Time start = now();
  std::string summary = text::Trimmed(p.TaskSummary);
  if (summary.empty() && opts_.TaskSummary) summary = opts_.TaskSummary();
  auto verdict = opts_.Reviewer->Review(ctx, c.failure ? &*c.failure : nullptr, c.notes, p, summary);
  {
    std::lock_guard l(mu_);
    // Failed reviews count towards the latency too, so the sum and the count cover the same calls.
    metrics_.ReviewLatencyMsSum += std::chrono::duration_cast<std::chrono::milliseconds>(now() - start).count();
    ++metrics_.ReviewLatencyCount;
    if (!verdict) ++metrics_.ReviewErrors;
  }
  if (!verdict) return byRule(kReviewerUnavailableRationale);

  ReviewVerdict v = normalizeVerdict(std::move(*verdict));
  if (v.Outcome == "continue" && continuingKind(v.ChangeKind)) {
    {
      std::lock_guard l(mu_);
      ++metrics_.ReviewContinues;
    }
    return {allow(c.generation, c.planTransition), Error()};
  }
  // Just a plan transition judged "scope" or "strategy" is a choice for the user. A "confirm" for
  // risk, uncertain or same_strategy, or for a plain repeated call, is blocked below without a
  // prompt.
  if (v.Outcome == "confirm" && (v.ChangeKind == "scope" || v.ChangeKind == "strategy") && c.planTransition)
    return askHuman(ctx, p, c, v.ChangeKind, v.Rationale);

  {
    std::lock_guard l(mu_);
    // Looked up again because the task may have been cleared during the review. The note joins the
    // failure's diagnosis, so a later review of this task receives it through c.notes.
    auto it = tasks_.find(c.task);
    if (it != tasks_.end() && it->second.lastFailure)
      (void)addNote(*it->second.lastFailure, "Auto Guard reviewer blocked the proposal: " + v.Rationale);
  }
  persist();
  return {block(c.generation,
                fmt::format("blocked: Auto plan reviewer could not accept this transition: {}. Continue the current "
                            "plan, propose a task-aligned plan, or ask the user about a genuine product choice.",
                            v.Rationale)),
          Error()};
}

// ---- prompts ----

void AutoGuard::removePromptLocked(const std::string& id) {
  // Requires mu_. The task is read from taskOf_ before that entry goes, and awaiting_ is erased by
  // iterator so one entry leaves for the one askHuman inserted.
  if (auto it = taskOf_.find(id); it != taskOf_.end()) {
    if (auto a = awaiting_.find(it->second); a != awaiting_.end()) awaiting_.erase(a);
    taskOf_.erase(it);
  }
  waiters_.erase(id);
  pending_.erase(id);
}

std::pair<agent::RecoveryDecision, Error> AutoGuard::askHuman(const Context& ctx, const agent::RecoveryProposal& p,
                                                              classification& c, std::string change_kind,
                                                              std::string rationale) {
  const FailureEvent* failure = c.failure ? &*c.failure : nullptr;
  PendingProposal pp;
  pp.Tool = p.Tool;
  pp.Subject = p.Subject;
  pp.Preview = p.Preview;
  pp.Args = p.Args;
  // Includes the preview, unlike the fingerprints that detect repeats, so the two can differ for
  // the same call.
  pp.Fingerprint = CallFingerprint(p.Tool, p.Subject, p.Preview, p.Args);
  pp.SourceAgent = firstNonEmpty({p.AgentID, failure ? std::string_view(failure->SourceAgent) : ""});
  pp.ChangeKind = std::move(change_kind);
  pp.Rationale = std::move(rationale);
  pp.Diagnosis = text::Join(c.notes, "\n");
  pp.Failure = failure ? failure->ErrSummary : "";
  pp.Proposed = firstNonEmpty({p.Subject, p.Preview, p.Tool});
  pp.PlanBefore = p.PlanBefore;
  pp.PlanAfter = p.PlanAfter;
  // With nobody to ask, the call is blocked before anything is registered, counted or waited for.
  if (opts_.Headless || !opts_.EmitPrompt) return {block(c.generation, headlessBlockerMessage(failure, pp)), Error()};

  // One slot lets an answer arrive before Receive is reached, even from inside the emitter,
  // without being lost or blocking its sender.
  auto queue = std::make_shared<Channel<resolvePayload>>(1);
  std::string placeholder;
  // Every table entry that still holds this decision's queue.
  auto dropMine = [&] {
    // Matched by queue, since the id may be the placeholder or one bound meanwhile. The ids are
    // collected first because removePromptLocked erases from waiters_, which would upset the loop.
    std::vector<std::string> ids;
    for (const auto& [id, q] : waiters_)
      if (q == queue) ids.push_back(id);
    for (const auto& id : ids) removePromptLocked(id);
  };
  {
    std::lock_guard l(mu_);
    ++metrics_.HumanPrompts;
    if (auto it = tasks_.find(c.task); it != tasks_.end() && failureCountLocked(it->second) > 1)
      ++metrics_.RepeatPrompts;
    // Keyed per decision: two prompts of one task never take each other's answer.
    placeholder = fmt::format("pending:{}:{}", c.task, ++promptSeq_);
    // Registered before the emitter runs, so a bind made from inside it finds the entry. For task
    // "root" and sequence 3 the key is "pending:root:3", and BindApprovalID searches by that
    // prefix.
    waiters_[placeholder] = queue;
    taskOf_[placeholder] = c.task;
    pending_[placeholder] = pp;
    awaiting_.insert(c.task);
  }

  // Runs without mu_, because the emitter may call BindApprovalID, which locks it.
  Result<std::string> emitted = [&] {
    emitting scope(this, placeholder);
    return opts_.EmitPrompt(ctx, c.task, failure, pp);
  }();
  if (!emitted || text::TrimSpace(*emitted).empty()) {
    {
      std::lock_guard l(mu_);
      dropMine();
    }
    if (!emitted)
      return {block(c.generation, "blocked: Auto Guard prompt failed: " + emitted.error().Message()), emitted.error()};
    return {block(c.generation, "blocked: Auto Guard prompt returned empty id"),
            Error::New("empty Auto Guard approval id")};
  }
  const std::string id = text::Trimmed(*emitted);
  {
    std::lock_guard l(mu_);
    auto w = waiters_.find(placeholder);
    // False when a bind already moved the entry or a new episode dropped it. Registering it again
    // after a drop would revive a dismissed prompt; Receive below still gets the dismissal.
    if (w != waiters_.end() && w->second == queue) {
      waiters_.erase(w);
      taskOf_.erase(placeholder);
      auto pit = pending_.find(placeholder);
      PendingProposal moved = pit != pending_.end() ? std::move(pit->second) : pp;
      if (pit != pending_.end()) pending_.erase(pit);
      waiters_[id] = queue;
      taskOf_[id] = c.task;
      pending_[id] = std::move(moved);
    }
  }
  persist();

  // Blocks until Resolve or a dismissal sends an answer, or until the context ends.
  auto got = queue->Receive(ctx);
  if (!got) {
    {
      std::lock_guard l(mu_);
      dropMine();
    }
    persist();
    Error err = ctx.Err();
    if (!err) err = Error::New("Auto Guard confirmation channel closed");
    return {block(c.generation, "blocked: Auto Guard confirmation cancelled"), err};
  }
  // Any action other than "continue" blocks. Dismissals arrive as "revise", so a prompt from an
  // earlier episode never lets its call run.
  if (got.value->action == "continue") return {allow(c.generation, c.planTransition), Error()};
  std::string feedback = text::Trimmed(got.value->feedback);
  if (feedback.empty()) feedback = std::string(kDefaultReviseText);
  return {block(c.generation, "blocked: user requested a revised Auto Guard action: " + feedback), Error()};
}

void AutoGuard::BindApprovalID(std::string_view task_id, std::string_view approval_id) {
  const std::string id = text::Trimmed(approval_id);
  if (id.empty()) return;
  const std::string key = taskKey(task_id);
  std::lock_guard l(mu_);
  std::string from;
  if (tlsEmittingGate == this) {
    auto it = taskOf_.find(tlsEmittingPlaceholder);
    if (it != taskOf_.end() && it->second == key) from = tlsEmittingPlaceholder;
  }
  if (from.empty()) {
    // From another thread: only an unambiguous placeholder can be meant.
    const std::string prefix = "pending:" + key + ":";
    int found = 0;
    for (const auto& [pid, task] : taskOf_) {
      // Both tests are needed. Task "a:1" has the placeholder "pending:a:1:4", which also starts
      // with the prefix for "a", and an entry already bound matches the task but not the prefix.
      if (task == key && pid.starts_with(prefix)) {
        from = pid;
        ++found;
      }
    }
    if (found != 1) return;
  }
  auto w = waiters_.find(from);
  if (w == waiters_.end()) return;
  replyQueue q = w->second;
  // The queue moves to the new id, so the waiting askHuman gets its answer under either name.
  // awaiting_ is keyed by task and needs no change.
  waiters_.erase(w);
  waiters_[id] = std::move(q);
  if (auto pit = pending_.find(from); pit != pending_.end()) {
    pending_[id] = std::move(pit->second);
    pending_.erase(from);
  }
  taskOf_.erase(from);
  taskOf_[id] = key;
}

bool AutoGuard::HasApproval(std::string_view given) const {
  std::string id = text::Trimmed(given);
  // A placeholder is internal and does not count as an approval, even while its prompt is waiting.
  if (id.empty() || id.starts_with("pending:")) return false;
  std::lock_guard l(mu_);
  return waiters_.contains(id) || taskOf_.contains(id);
}

Result<> AutoGuard::Resolve(std::string_view given, std::string_view action, std::string_view feedback) {
  const std::string id = text::Trimmed(given);
  replyQueue queue;
  std::vector<dismissal> others;
  std::string fb(feedback);
  {
    std::lock_guard l(mu_);
    auto t = taskOf_.find(id);
    // The id and action are checked before anything is removed, so a rejected request leaves the
    // prompt open for a valid answer.
    if (t == taskOf_.end()) return Fail(text::GoErrorf("unknown recovery approval %q", id));
    const std::string task = t->second;
    if (action == "continue_task") return Fail(text::GoErrorf("recovery approval %q cannot grant similar actions", id));
    if (action != "revise" && action != "continue")
      return Fail(text::GoErrorf("unknown recovery action %q", std::string(action)));
    if (auto w = waiters_.find(id); w != waiters_.end()) queue = w->second;
    // Removed before a new episode begins, so this prompt is not among the dismissals and its
    // caller receives the user's own feedback.
    removePromptLocked(id);
    if (action == "revise") {
      ++metrics_.HumanRevises;
      if (text::TrimSpace(fb).empty()) fb = std::string(kDefaultReviseText);
      // A revision starts a new episode: remembered failures are cleared and every other open
      // prompt is dismissed.
      others = beginEpisodeLocked();
    } else {
      ++metrics_.HumanContinues;
      if (auto it = tasks_.find(task); it != tasks_.end() && it->second.empty()) tasks_.erase(it);
    }
  }
  // Sent after mu_ is released. A full slot means an answer is already waiting, and that one
  // stands.
  if (queue) (void)queue->TrySend(resolvePayload{std::string(action), fb});
  sendDismissals(std::move(others));
  persist();
  return Ok();
}

}  // namespace qm::recovery
