/*
 * Answers permission checks for tool calls made where no user can be prompted.
 * BuildHeadlessApprovalGate turns a mode into a policy copy, an approver and a bash setting, and
 * wraps the resulting permission gate. A check first settles tools that need a fresh human
 * decision, then bash commands that cannot be read statically, and only then reaches the wrapped
 * gate. SharedHeadlessGate keeps one such gate behind a lock, so the mode can change while checks
 * that already fetched the old gate finish on it.
 */
#include "control/approvals/headless_gate.h"

#include <mutex>

#include "control/approvals/approval_manager.h"
#include "permission/bash_approval.h"
#include "permission/rule.h"
#include "text/strings.h"

namespace qm::control {

namespace pm = qm::permission;

permission::ApproverAnswer denyPermissionApprover::Approve(const Context&, std::string_view, std::string_view,
                                                           std::string_view) {
  return {};
}

// The same refusal as Approve, but with a text that tells the caller why. Err stays empty: a
// missing user is an answer, not a failure.
permission::ApproverAnswer denyPermissionApprover::ApproveWithReason(const Context&, std::string_view, std::string_view,
                                                                     std::string_view) {
  return {false, false, std::string(pm::kNoInteractiveApproverReason), Error()};
}

permission::ApproverAnswer allowEveryAskApprover::Approve(const Context&, std::string_view, std::string_view,
                                                          std::string_view) {
  return {true, false, "", Error()};
}

// Puts a part specific to the blocker between a fixed opening and closing. Each part names a way
// to rewrite the call, since the assistant cannot get an approval here and needs another route.
std::string headlessBashBlockerReason(pm::ApprovalBlocker kind) {
  std::string_view middle;
  switch (kind) {
    case pm::ApprovalBlocker::NestedExecution:
      middle =
          "It nests another command through substitution ($(...), `...`, or <(...)), so what would actually run "
          "is not visible in the command; split it into separate calls and pass the values literally.";
      break;
    case pm::ApprovalBlocker::DynamicCommandName:
      middle =
          "The program it runs comes from a variable, so the host cannot tell what would execute; name the "
          "program literally.";
      break;
    case pm::ApprovalBlocker::InlineInterpreterCode:
      middle =
          "It carries inline interpreter code (python -c, node -e, bash -c), which the host cannot audit; write "
          "the code to a file with write_file and run that file instead (e.g. write repro.py, then `python3 "
          "repro.py`).";
      break;
    case pm::ApprovalBlocker::IndirectExecution:
      middle =
          "It runs through a wrapper (eval, source, xargs, env without a command, find -exec) that executes "
          "something the command itself does not name; call the target program directly.";
      break;
    case pm::ApprovalBlocker::HereDocument:
      middle =
          "It feeds a here-document, whose body is file content rather than arguments the host can read; "
          "write the file with write_file, then run whatever needs it.";
      break;
    // Takes each kind without a text of its own, so a newly added kind still gets usable advice.
    default:
      middle =
          "The host could not statically read what it would run; use a simpler literal command, or "
          "read_file/grep for inspection.";
      break;
  }
  std::string out = "this shell command requires human approval and cannot run in a non-interactive session.";
  out += " ";
  out += middle;
  out +=
      " Scratch files belong under $TMPDIR, the session-private directory the host provides; a literal /tmp "
      "path is not writable, and anything else must be inside the workspace. The user can also switch to an "
      "interactive session or YOLO mode.";
  return out;
}

freshHumanHeadlessGate::freshHumanHeadlessGate(std::shared_ptr<pm::Gate> gate, DynamicBash dynamic_bash,
                                               LowRiskFunc allow_low_risk_fresh_action)
    : gate_(std::move(gate)),
      dynamic_bash_bypass_(dynamic_bash == DynamicBash::Bypassed),
      allow_low_risk_fresh_action_(std::move(allow_low_risk_fresh_action)) {}

tool::GateVerdict freshHumanHeadlessGate::Check(const Context& ctx, std::string_view tool,
                                                std::string_view arguments_json, bool read_only) {
  // Decided before the mode has any influence, so even "yolo" does not open these tools. The one
  // way through is the low-risk callback.
  if (isFreshHumanTool(tool)) {
    // An explicit deny is looked at first and beats the callback. The test for an empty callback
    // must precede the call, because calling an empty std::function throws.
    if (!gate_->policy().ExplicitlyDenies(tool, arguments_json) && allow_low_risk_fresh_action_ &&
        allow_low_risk_fresh_action_(tool, arguments_json))
      return {true, "", Error()};
    return {false, std::string(kFreshHumanHeadlessReason), Error()};
  }
  if (text::EqualFold(tool, "bash") && !dynamic_bash_bypass_) {
    auto subjects = pm::Subjects(arguments_json);
    // Only the first subject is examined; if the arguments yield none, an empty command is judged.
    auto kind = pm::BashSubjectApprovalBlocker(subjects.empty() ? std::string_view() : subjects.front());
    // A blocked command still passes on to the inner gate when the policy allows it outright.
    // Anything less would need a user, so it is refused here with advice that fits the blocker.
    if (kind != pm::ApprovalBlocker::None &&
        gate_->policy().Decide(tool, read_only, arguments_json) != pm::Decision::Allow)
      return {false, headlessBashBlockerReason(kind), Error()};
  }
  return gate_->Check(ctx, tool, arguments_json, read_only);
}

bool freshHumanHeadlessGate::ExplicitlyDenies(std::string_view tool, std::string_view arguments_json) const {
  return gate_->ExplicitlyDenies(tool, arguments_json);
}

std::shared_ptr<freshHumanHeadlessGate> BuildHeadlessApprovalGate(
    std::string_view mode, const pm::Policy& policy, freshHumanHeadlessGate::LowRiskFunc allow_low_risk_fresh_action) {
  // The mode is applied to a copy, so the caller's policy stays unchanged. A blank mode skips the
  // block below and keeps the policy's own Mode with the refusing approver.
  pm::Policy p = policy;
  std::shared_ptr<pm::Approver> approver = std::make_shared<denyPermissionApprover>();
  DynamicBash dynamic_bash = DynamicBash::Checked;
  if (!text::TrimSpace(mode).empty()) {
    std::string normal = normalizeToolApprovalMode(mode);
    // "auto" keeps the refusing approver: calls the policy allows go ahead, but one it still wants
    // to ask about is refused. "yolo" swaps the approver as well, so asks are granted, and drops
    // the bash check.
    if (normal == "auto") {
      p.Mode = pm::Decision::Allow;
      p.AllowDynamicBash = true;
    } else if (normal == "yolo") {
      p.Mode = pm::Decision::Allow;
      approver = std::make_shared<allowEveryAskApprover>();
      dynamic_bash = DynamicBash::Bypassed;
    } else if (normal == "dontAsk") {
      p.Mode = pm::Decision::Deny;
    } else {
      // Any other mode asks, which amounts to a refusal here because the approver denies each ask.
      p.Mode = pm::Decision::Ask;
    }
  }
  auto gate = std::make_shared<pm::Gate>(std::move(p), std::move(approver));
  return std::make_shared<freshHumanHeadlessGate>(std::move(gate), dynamic_bash,
                                                  std::move(allow_low_risk_fresh_action));
}

// gate_ is built from policy_, not from the moved-from parameter, so policy_ must stay declared
// before gate_. No low-risk callback is passed, so fresh-human tools are refused.
SharedHeadlessGate::SharedHeadlessGate(pm::Policy policy, std::string_view mode)
    : policy_(std::move(policy)), gate_(BuildHeadlessApprovalGate(mode, policy_)) {}

void SharedHeadlessGate::Update(std::string_view mode) {
  // Built before the lock is taken, so concurrent checks are held up only for the pointer swap. It
  // starts from the original policy_, so nothing of the previous mode carries over.
  auto next = BuildHeadlessApprovalGate(mode, policy_);
  std::unique_lock lock(mu_);
  gate_ = std::move(next);
}

// Returns an owning copy: the caller's gate stays alive even if Update replaces it a moment later,
// and no lock is held while the check itself runs.
std::shared_ptr<freshHumanHeadlessGate> SharedHeadlessGate::current() const {
  std::shared_lock lock(mu_);
  return gate_;
}

tool::GateVerdict SharedHeadlessGate::Check(const Context& ctx, std::string_view tool, std::string_view arguments_json,
                                            bool read_only) {
  return current()->Check(ctx, tool, arguments_json, read_only);
}

bool SharedHeadlessGate::ExplicitlyDenies(std::string_view tool, std::string_view arguments_json) const {
  return current()->ExplicitlyDenies(tool, arguments_json);
}

bool SharedHeadlessGate::RuleAllows(std::string_view tool, std::string_view arguments_json, bool read_only) const {
  pm::Policy p = policy_;
  // Ask replaces whatever default the policy had, so an Allow result does not come merely from a
  // permissive default. policy_ is const, so reading it needs no lock.
  p.Mode = pm::Decision::Ask;
  return p.Decide(tool, read_only, arguments_json) == pm::Decision::Allow;
}

}  // namespace qm::control
