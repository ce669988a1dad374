// Which gate and approvers the executor agent has, and the tool approval
// mode operations.
#include "control/approvals/approval_centre.h"
#include "control/approvals/headless_gate.h"
#include "permission/rule.h"

namespace qm::control {

// Builds a gate from the current mode and a copy of the policy, leaving policy_ as it was. The
// mode is read from the book, so a new mode must be stored there before this is called.
std::shared_ptr<permission::Gate> ApprovalCentre::newInteractiveGate() {
  std::string mode = book_.mode();
  permission::Policy p = policy_;
  // An unlisted mode falls to Ask, so an unknown name leads to more prompts, not fewer.
  p.Mode = (mode == "auto" || mode == "yolo") ? permission::Decision::Allow
           : mode == "dontAsk"                ? permission::Decision::Deny
                                              : permission::Decision::Ask;
  std::vector<permission::Rule> session;
  for (const auto& r : p.SessionAllow)
    if (!isFreshHumanTool(r.Tool)) session.push_back(r);
  p.SessionAllow = permission::RuleList(std::move(session));
  std::vector<permission::Rule> memory;
  for (auto t : {"remember", "forget"})
    if (auto r = permission::ParseRule(t)) memory.push_back(std::move(*r));
  // Under auto and yolo the default is Allow; these ask rules keep the two memory tools from
  // passing on that default.
  p.Ask = p.Ask.Append(memory);
  std::shared_ptr<permission::Approver> approver;
  if (mode == "dontAsk") {
    // Ask rules still apply in dontAsk, so this mode gets an approver of its own and does not
    // reach the one that the other modes share.
    approver = std::make_shared<denyPermissionApprover>();
  } else {
    approver = gateApprover_;
  }
  permission::Gate::RememberFunc on_remember;
  if (onRemember_) {
    // The callback is copied into the gate, which therefore needs no pointer back to this object.
    on_remember = [remember = onRemember_](std::string_view tool) { (void)remember(tool); };
  }
  return std::make_shared<permission::Gate>(std::move(p), std::move(approver), std::move(on_remember));
}

void ApprovalCentre::EnableInteractiveApproval() {
  auto self = self_;
  auto escape = std::make_shared<sandboxEscapeApprover>(self);
  auto config_write = std::make_shared<managedConfigWriteApprover>(self);
  auto asker = std::make_shared<controllerAsker>(self);
  // The executor and each front may be absent. Those present share the same escape, config-write
  // and asker objects.
  if (executor_) {
    executor_->SetGate(newInteractiveGate());
    executor_->SetSandboxEscapeApprover(escape);
    executor_->SetConfigWriteApprover(config_write);
    executor_->SetAsker(asker);
  }
  if (frontEscapes_) frontEscapes_->SetSandboxEscapeApprover(escape);
  if (frontConfigWrites_) frontConfigWrites_->SetConfigWriteApprover(config_write);
  if (frontPlans_) frontPlans_->SetPlannerPlanApprover(std::make_shared<plannerPlanApprover>(self));
  if (frontAsker_) frontAsker_->SetAsker(asker);
}

std::vector<std::string> ApprovalCentre::SetToolApprovalMode(std::string_view given, Prompting prompting) {
  std::string mode = normalizeToolApprovalMode(given);
  if (prompting == Prompting::Headless) {
    std::vector<std::string> ids;
    // Storing the mode also hands back the waiting requests it releases; each is answered with an
    // allow and its id returned to the caller.
    for (auto& d : book_.setMode(mode)) {
      d.reply->TrySend(approvalReply{true, false, false});
      ids.push_back(d.id);
    }
    if (subagentGate_) subagentGate_->Update(mode);
    if (!executor_) return ids;
    // Nobody is there to ask: only a low-risk "remember" passes what a fresh
    // human decision would otherwise have to allow.
    auto self = self_;
    // The centre is captured weakly, so the gate does not keep it alive. Once it is gone, lock()
    // gives null and "remember" is refused like the other fresh-human tools.
    executor_->SetGate(BuildHeadlessApprovalGate(mode, policy_, [self](std::string_view tool, std::string_view args) {
      auto centre = self.lock();
      return tool == "remember" && centre && centre->allowLowRiskRemember(args);
    }));
    return ids;
  }
  std::vector<std::string> dismissed;
  if (auto gate = guard_.recoveryGate()) dismissed = gate->OnModeChange(mode);
  // This must come before EnableInteractiveApproval, whose new gate takes its mode from the book.
  auto released = book_.setMode(mode);
  if (subagentGate_) subagentGate_->Update(mode);
  // A pane that only ever gets a mode must still have its asker and
  // approvers, or its questions and plans would go unanswered or unapproved.
  EnableInteractiveApproval();
  // Replies go out only after the new gate is set, so a call that resumes finds the new mode in
  // force. Dismissed requests are answered with a refusal and left out of the returned ids.
  for (const auto& id : dismissed) {
    auto rec = book_.resolve(id);
    if (rec.reply) rec.reply->TrySend(approvalReply{false, false, false});
  }
  std::vector<std::string> ids;
  for (auto& d : released) {
    d.reply->TrySend(approvalReply{true, false, false});
    ids.push_back(d.id);
  }
  return ids;
}

}  // namespace qm::control
