/*
 * Takes a plan from the model to the host as data. The tool finds the turn's submission in the
 * context, decodes the JSON arguments, normalises and validates the plan, and records it last, so
 * a refused call leaves the earlier plan in place. The submission keeps one of two outcomes under
 * its mutex: a plan with its predecessor and revision count, or a reason for making no changes;
 * recording one clears the other. Whether the context holds a submission also decides if the tool
 * is offered and if it runs.
 */
#include "agent/submit_plan.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "json/decode.h"
#include "json/record.h"
#include "text/strings.h"

namespace qm::agent {

namespace {

const ContextKey<PlanSubmissionPtr> planSubmissionKey{"agent.plan_submission"};

// Stops at the first field that fails to read and returns that error, which may leave s half
// filled. decodeSubmittedPlan therefore appends the step after this has succeeded.
Result<> readStep(const json::Record& r, plancontract::Step& s) {
  QM_TRY(r.String("id", s.ID));
  QM_TRY(r.String("parent_id", s.ParentID));
  QM_TRY(r.String("title", s.Title));
  QM_TRY(r.Strings("depends_on", s.DependsOn));
  QM_TRY(r.Strings("verified_files", s.VerifiedFiles));
  QM_TRY(r.Strings("candidate_files", s.CandidateFiles));
  // The criterion is built in a local and appended after its last field was read, so a failing one
  // never reaches the step.
  QM_TRY(r.Records("acceptance", r.Type(), "plancontract.Criterion", [&](const json::Record& c) -> Result<> {
    plancontract::Criterion crit;
    QM_TRY(c.String("text", crit.Text));
    QM_TRY(c.Bool("regression", crit.Regression));
    QM_TRY(c.Bool("optional", crit.Optional));
    s.Acceptance.push_back(std::move(crit));
    return Ok();
  }));
  QM_TRY(r.Records("verification", r.Type(), "plancontract.Verification", [&](const json::Record& v) -> Result<> {
    plancontract::Verification ver;
    QM_TRY(v.String("command", ver.Command));
    QM_TRY(v.String("expect", ver.Expect));
    s.Verification.push_back(std::move(ver));
    return Ok();
  }));
  return r.Strings("risks", s.Risks);
}

}  // namespace

// ---- The submission ----

std::pair<plancontract::Plan, bool> PlanSubmission::Plan() const {
  std::lock_guard lock(mu_);
  // attempts_ is the flag for having a plan: it is zero before the first accepted one and again
  // after recordNoChanges.
  if (attempts_ <= 0) return {plancontract::Plan{}, false};
  return {plan_, true};
}

std::pair<std::string, bool> PlanSubmission::NoChanges() const {
  std::lock_guard lock(mu_);
  // The text doubles as the flag, so an empty reason reads as no conclusion.
  return {noChanges_, !noChanges_.empty()};
}

// The caller must hold mu_; locking it here again would hang, as std::mutex is not recursive. At
// one attempt previous_ is still the blank default, and a diff against it would show the whole
// plan as new, so there is a diff from the second attempt on.
std::pair<plancontract::Diff, bool> PlanSubmission::revisedLocked() const {
  if (attempts_ <= 1) return {plancontract::Diff{}, false};
  return {plancontract::Compare(previous_, plan_), true};
}

std::pair<plancontract::Diff, bool> PlanSubmission::Revised() const {
  std::lock_guard lock(mu_);
  return revisedLocked();
}

// Makes the given plan the current one and numbers it here, overwriting the Revision it came with.
// After two accepted plans previous_ holds revision 1 and plan_ revision 2; anything older is
// gone. The returned copy is made while the lock is still held.
plancontract::Plan PlanSubmission::record(plancontract::Plan plan) {
  std::lock_guard lock(mu_);
  // Must come before plan_ is assigned below, or the predecessor would be lost.
  previous_ = std::move(plan_);
  ++attempts_;
  plan.Revision = attempts_;
  plan_ = std::move(plan);
  // A plan submitted after a no-changes conclusion replaces it; otherwise NoChanges and Plan would
  // both report true.
  noChanges_.clear();
  return plan_;
}

// Repeats the steps of record instead of calling it, because record takes mu_ itself. The diff is
// nullopt for revision 1, which has nothing to be compared with.
std::pair<plancontract::Plan, std::optional<plancontract::Diff>> PlanSubmission::recordAndDiff(
    plancontract::Plan plan) {
  std::lock_guard lock(mu_);
  previous_ = std::move(plan_);
  ++attempts_;
  plan.Revision = attempts_;
  plan_ = std::move(plan);
  noChanges_.clear();
  auto [diff, ok] = revisedLocked();
  return {plan_, ok ? std::optional(std::move(diff)) : std::nullopt};
}

// Zeroing the count makes Plan and Revised answer false again. The next accepted plan then starts
// over as revision 1, without a diff against the plan dropped here.
void PlanSubmission::recordNoChanges(std::string reason) {
  std::lock_guard lock(mu_);
  noChanges_ = std::move(reason);
  plan_ = {};
  previous_ = {};
  attempts_ = 0;
}

Context withPlanSubmission(const Context& ctx, PlanSubmissionPtr submission) {
  return WithValue(ctx, planSubmissionKey, std::move(submission));
}

// A null pointer stored under the key reads the same as no entry, so callers have one check to
// make.
PlanSubmissionPtr planSubmissionFromContext(const Context& ctx) {
  const auto* v = ctx.Value(planSubmissionKey);
  return v ? *v : nullptr;
}

// Turns the arguments into a plan and returns the first read error. The step limit and the plan's
// validation are left to Execute, and the revision to the submission.
Result<plancontract::Plan> decodeSubmittedPlan(std::string_view args) {
  QM_ASSIGN_OR_RETURN(nlohmann::json doc, json::Decode(args));
  QM_ASSIGN_OR_RETURN(auto r, json::Record::Root(doc, "Plan", "plancontract.Plan"));
  plancontract::Plan p;
  QM_TRY(r.String("objective", p.Objective));
  QM_TRY(r.Records("assumptions", "Plan", "plancontract.Assumption", [&](const json::Record& a) -> Result<> {
    plancontract::Assumption as;
    QM_TRY(a.String("text", as.Text));
    QM_TRY(a.String("confirm", as.Confirm));
    p.Assumptions.push_back(std::move(as));
    return Ok();
  }));
  QM_TRY(r.Strings("non_goals", p.NonGoals));
  QM_TRY(r.Records("steps", "Plan", "plancontract.Step", [&](const json::Record& s) -> Result<> {
    plancontract::Step step;
    QM_TRY(readStep(s, step));
    p.Steps.push_back(std::move(step));
    return Ok();
  }));
  QM_TRY(r.Bool("requires_approval", p.RequiresApproval));
  return p;
}

// ---- The tool ----

std::string SubmitPlanTool::Description() const {
  return "Submit your finished plan as structured data. This is how a plan reaches the host — the host renders it "
         "for the user and hands it to the executor, so do NOT also restate the plan in prose. Every step needs a "
         "`title`; a step with a `parent_id` is a sub-step of that phase (two levels, keep phases few). Record what "
         "you actually READ as `verified_files` and what you only INFERRED as `candidate_files` — never present a "
         "guess as a verified path. Attach `acceptance` criteria and command-level `verification` to the steps "
         "they belong to, mark must-keep-passing behavior with `regression`, and label anything unproven in "
         "`assumptions`. Set `requires_approval` when execution should stop for the user first; the host decides "
         "whether it actually gates.";
}

std::string SubmitPlanTool::Schema() const {
  return R"js({"type":"object","properties":{"objective":{"type":"string","description":"What this plan achieves, in one sentence."},"assumptions":{"type":"array","description":"Premises the plan rests on that you did NOT verify. Label them here instead of stating them as facts.","items":{"type":"object","properties":{"text":{"type":"string","description":"The unverified premise."},"confirm":{"type":"string","description":"The cheapest check that would settle it."}},"required":["text"]}},"non_goals":{"type":"array","items":{"type":"string"},"description":"Explicitly out of scope."},"steps":{"type":"array","minItems":1,"description":"Ordered steps. Top-level steps are phases; give a step a parent_id to make it a sub-step of that phase.","items":{"type":"object","properties":{"id":{"type":"string","description":"Short id for this step, e.g. \"s1\". Only needed when another step references it."},"parent_id":{"type":"string","description":"The id of the phase this step belongs to. Omit for a phase."},"title":{"type":"string","description":"Imperative description of the step."},"depends_on":{"type":"array","items":{"type":"string"},"description":"Ids of sibling steps that must happen first."},"verified_files":{"type":"array","items":{"type":"string"},"description":"Paths you actually opened and read."},"candidate_files":{"type":"array","items":{"type":"string"},"description":"Paths you inferred but did NOT read. Never list an unread path as verified."},"acceptance":{"type":"array","description":"Checkable conditions this step must meet.","items":{"type":"object","properties":{"text":{"type":"string","description":"The condition, stated so it can be checked."},"regression":{"type":"boolean","description":"True when this is existing behavior that must keep working."},"optional":{"type":"boolean","description":"True for a nice-to-have that must never block completion."}},"required":["text"]}},"verification":{"type":"array","description":"Commands that prove the step.","items":{"type":"object","properties":{"command":{"type":"string","description":"The command as the executor should run it."},"expect":{"type":"string","description":"What a pass looks like."}}}},"risks":{"type":"array","items":{"type":"string"},"description":"What could go wrong in this step."}},"required":["title"]}},"requires_approval":{"type":"boolean","description":"Request that execution stop for explicit user approval. The host owns the final decision."}},"required":["objective","steps"]})js";
}

// Uses the same lookup as Execute, so the tool is shown for just those contexts in which Execute
// gets past its first check.
bool SubmitPlanTool::ProviderVisible(const Context& ctx) { return planSubmissionFromContext(ctx) != nullptr; }

std::string SubmitPlanTool::Unavailable(const Context&) {
  return "submit_plan is only available while a planning turn is running — this turn is executing, so keep task "
         "state with todo_write instead";
}

// Each refusal returns before recordAndDiff, so revision numbers count accepted plans: a call
// refused between revisions 1 and 2 uses up no number.
Result<std::string> SubmitPlanTool::Execute(const Context& ctx, std::string_view args) {
  auto submission = planSubmissionFromContext(ctx);
  if (!submission)
    return Failf("submit_plan is only available while planning; there is no plan to submit in this phase");
  auto decoded = decodeSubmittedPlan(args);
  if (!decoded) return Fail(Error::WithCause("invalid args: " + decoded.error().Message(), decoded.error()));
  // An oversized plan is refused before normalising and ordering run on it.
  size_t titled = 0;
  // Steps with a blank title are not counted, so kMaxSteps titled steps plus two blank ones still
  // pass this check. Exactly kMaxSteps titled steps pass as well.
  for (const auto& s : decoded->Steps) {
    if (!text::TrimSpace(s.Title).empty()) ++titled;
  }
  if (titled > static_cast<size_t>(plancontract::kMaxSteps)) {
    // Validate is not reached on this path, so a missing objective is looked for here and reported
    // together with the step count, one problem per line.
    std::vector<std::string> problems;
    if (text::TrimSpace(decoded->Objective).empty()) problems.push_back("plan has no objective");
    problems.push_back(fmt::format("plan has {} steps; the limit is {}", titled, plancontract::kMaxSteps));
    return Fail(Error::New("plan not accepted: " + text::Join(problems, "\n")));
  }
  // Validation sees the normalised plan, which is also the one that gets stored and counted below.
  plancontract::Plan plan = decoded->Normalize();
  if (auto ok = plan.Validate(); !ok)
    return Fail(Error::WithCause("plan not accepted: " + ok.error().Message(), ok.error()));
  // stored is a copy taken under the lock, so the reply describes this revision even when another
  // submission is recorded in the meantime.
  auto [stored, diff] = submission->recordAndDiff(std::move(plan));
  int phases = 0, subSteps = 0;
  // The conditional picks the counter to raise. Phases s1 and s3 with s2 under s1 give 2 phases
  // and 1 sub-step.
  for (const auto& s : stored.Steps) (s.ParentID.empty() ? phases : subSteps)++;
  std::string approval =
      stored.RequiresApproval ? " Approval was requested; the host decides whether execution gates." : "";
  std::string revision;
  // Revision 1 has no diff, and a resubmission that moved nothing adds no text, so both get the
  // plain acceptance line.
  if (diff && diff->Moved()) {
    revision = "\n\n" + plancontract::RenderDiff(*diff);
    if (diff->NeedsApproval()) revision += "\n\nThis revision expands the approved scope; the host may gate it again.";
  }
  return fmt::format(
      "Plan revision {} accepted: {} phase(s), {} sub-step(s). The host renders it for the user and hands it to the "
      "executor — do not restate it.{}{}",
      stored.Revision, phases, subSteps, approval, revision);
}

}  // namespace qm::agent
