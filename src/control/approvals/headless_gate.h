// Gates for tool calls that run where nobody can answer a prompt (sub-agents,
// a controller without a window): a permission gate built for the tool
// approval mode, wrapped in one that refuses up front what only a fresh human
// decision may allow.
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "permission/bash_approval.h"
#include "permission/gate.h"
#include "permission/policy.h"
#include "tool/gate.h"

namespace qm::control {

// Refuses every ask: nobody is there to answer it.
class denyPermissionApprover : public permission::Approver, public permission::ReasonedApprover {
 public:
  permission::ApproverAnswer Approve(const Context& ctx, std::string_view tool, std::string_view subject,
                                     std::string_view arguments_json) override;
  permission::ApproverAnswer ApproveWithReason(const Context& ctx, std::string_view tool, std::string_view subject,
                                               std::string_view arguments_json) override;
};

// Allows every ask: what "yolo" means where nobody is asked.
class allowEveryAskApprover : public permission::Approver {
 public:
  permission::ApproverAnswer Approve(const Context& ctx, std::string_view tool, std::string_view subject,
                                     std::string_view arguments_json) override;
};

inline constexpr std::string_view kFreshHumanHeadlessReason =
    "this tool requires fresh human approval and cannot run in a non-interactive session. Use an interactive "
    "session or a user-initiated memory command.";

// The refusal of nested or indirect bash for a blocker kind.
std::string headlessBashBlockerReason(permission::ApprovalBlocker kind);

// Whether nested or indirect bash that the rules do not allow is refused.
enum class DynamicBash {
  Checked,   // refused, with the blocker's reason
  Bypassed,  // left to the inner gate ("yolo")
};

class freshHumanHeadlessGate : public tool::Gate, public tool::ExplicitDenyGate {
 public:
  using LowRiskFunc = std::function<bool(std::string_view tool, std::string_view arguments_json)>;

  freshHumanHeadlessGate(std::shared_ptr<permission::Gate> gate, DynamicBash dynamic_bash,
                         LowRiskFunc allow_low_risk_fresh_action = {});

  tool::GateVerdict Check(const Context& ctx, std::string_view tool, std::string_view arguments_json,
                          bool read_only) override;
  bool ExplicitlyDenies(std::string_view tool, std::string_view arguments_json) const override;

  const std::shared_ptr<permission::Gate>& gate() const { return gate_; }
  bool dynamicBashBypass() const { return dynamic_bash_bypass_; }

 private:
  const std::shared_ptr<permission::Gate> gate_;
  const bool dynamic_bash_bypass_;
  const LowRiskFunc allow_low_risk_fresh_action_;
};

// The gate for a tool approval mode over a copy of the policy.
std::shared_ptr<freshHumanHeadlessGate> BuildHeadlessApprovalGate(
    std::string_view mode, const permission::Policy& policy,
    freshHumanHeadlessGate::LowRiskFunc allow_low_risk_fresh_action = {});

// The gate of a runtime's sub-agents; Update swaps its inner gate whole, so a
// concurrent check sees the old gate or the new one.
class SharedHeadlessGate : public tool::Gate, public tool::ExplicitDenyGate, public tool::RuleAllowsGate {
 public:
  explicit SharedHeadlessGate(permission::Policy policy, std::string_view mode = "");

  void Update(std::string_view mode);

  tool::GateVerdict Check(const Context& ctx, std::string_view tool, std::string_view arguments_json,
                          bool read_only) override;
  bool ExplicitlyDenies(std::string_view tool, std::string_view arguments_json) const override;
  // Whether the user's rules (or the read-only judgement) allow the call, whatever the mode.
  bool RuleAllows(std::string_view tool, std::string_view arguments_json, bool read_only) const override;

 private:
  std::shared_ptr<freshHumanHeadlessGate> current() const;

  mutable std::shared_mutex mu_;  // guards gate_ only
  const permission::Policy policy_;
  std::shared_ptr<freshHumanHeadlessGate> gate_;
};

}  // namespace qm::control
