// The permission gate the agent asks before every tool call: a Policy and an
// optional approver that can ask a human. It turns a decision into run,
// refuse with a reason for the model, or fail.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "permission/policy.h"
#include "tool/gate.h"

namespace qm::permission {

// Refusals read by the model.
inline constexpr std::string_view kDenyReason =
    "denied by permission policy — this tool/command is on the deny list. Do not retry it; choose another "
    "approach or stop and explain.";
inline constexpr std::string_view kDeclinedReason =
    "the user declined this tool call — do not retry it; ask how they would like to proceed or choose another "
    "approach.";
// An ask where nobody can answer: refused, never run unapproved.
inline constexpr std::string_view kNoInteractiveApproverReason =
    "this session has no interactive approver, so any call that needs approval is refused — nobody declined it, "
    "and neither retrying nor rewriting it can change that. If this work is meant to run unattended, it needs a "
    "permission mode that does not ask (or an explicit allow rule for this tool). Otherwise do the part that "
    "needs no approval and call conclude_blocked naming what was refused.";
inline constexpr std::string_view kApprovalAborted = "approval aborted";

struct ApproverAnswer {
  bool Allow = false;
  bool Remember = false;
  std::string Reason;  // explains a refusal; empty: the gate's default text
  Error Err;
};

// Who answers an ask. An approver may offer the richer interfaces below as
// well; the gate asks the richest one.
class Approver {
 public:
  virtual ~Approver() = default;
  // The reason of the answer is not used.
  virtual ApproverAnswer Approve(const Context& ctx, std::string_view tool, std::string_view subject,
                                 std::string_view arguments_json) = 0;
};

class ReasonedApprover {
 public:
  virtual ~ReasonedApprover() = default;
  virtual ApproverAnswer ApproveWithReason(const Context& ctx, std::string_view tool, std::string_view subject,
                                           std::string_view arguments_json) = 0;
};

class PolicyReasonedApprover {
 public:
  virtual ~PolicyReasonedApprover() = default;
  // policy_reason is the "Matched permission rule" line, or empty.
  virtual ApproverAnswer ApproveWithPolicyReason(const Context& ctx, std::string_view tool, std::string_view subject,
                                                 std::string_view policy_reason, std::string_view arguments_json) = 0;
};

class Gate : public tool::Gate, public tool::ExplicitDenyGate {
 public:
  using RememberFunc = std::function<void(std::string_view tool)>;

  explicit Gate(Policy policy, std::shared_ptr<Approver> approver = nullptr, RememberFunc on_remember = {});

  tool::GateVerdict Check(const Context& ctx, std::string_view tool, std::string_view arguments_json,
                          bool read_only) override;
  bool ExplicitlyDenies(std::string_view tool, std::string_view arguments_json) const override;

  // The gate's policy as it stands (a remember answer may have grown Allow).
  Policy policy() const;
  const std::shared_ptr<Approver>& approver() const { return approver_; }

  ApproverAnswer approve(const Context& ctx, std::string_view tool, std::string_view subject,
                         std::string_view policy_reason, std::string_view arguments_json);

 private:
  mutable std::mutex mu_;  // guards policy_; held only to copy or swap it
  Policy policy_;
  std::shared_ptr<Approver> approver_;
  RememberFunc on_remember_;
};

// An install_source call that only plans (no "apply", op empty or "install").
bool InstallSourceIsPlanOnly(std::string_view arguments_json);

}  // namespace qm::permission
