/*
 * Derives a turn's policy from the preset name and plan mode, renders it as a tagged text block
 * and carries it in a Context. Derive normalises the preset before it picks the verification
 * level; ExecutionPolicyBlock normalises again, because it also accepts records that Derive did
 * not make.
 */
#include "taskpolicy/taskpolicy.h"

#include <fmt/format.h>

namespace qm::taskpolicy {

namespace {

const ContextKey<TaskPolicy> contextKey{"taskpolicy.policy"};

std::string_view verifyName(agentpreset::VerificationLevel level) {
  switch (level) {
    case agentpreset::VerificationLevel::kTargeted: return "targeted";
    case agentpreset::VerificationLevel::kFull: return "full";
    default: return "none";
  }
}

}  // namespace

TaskPolicy Derive(std::string_view preset, bool plan_mode) {
  TaskPolicy p;
  p.Preset = agentpreset::Normalize(preset);
  // Compares the normalised value, so an alias such as " Quality " gets the full level too.
  p.Verification = p.Preset.Value() == agentpreset::kVedidadu ? agentpreset::VerificationLevel::kFull
                                                              : agentpreset::VerificationLevel::kTargeted;
  p.PlanModeReadOnly = plan_mode;
  p.PolicyVersion = kPolicyVersion;
  return p;
}

std::string ExecutionPolicyBlock(const TaskPolicy& policy) {
  std::string b = fmt::format("<execution-policy preset=\"{}\" version=\"{}\">\nverify={}",
                              agentpreset::Normalize(policy.Preset.Value()).Value(), policy.PolicyVersion,
                              verifyName(policy.Verification));
  if (policy.PlanModeReadOnly) b += "\nconstraint=plan-mode-read-only";
  b += "\n</execution-policy>";
  return b;
}

Context WithContext(const Context& ctx, const TaskPolicy& policy) { return WithValue(ctx, contextKey, policy); }

std::optional<TaskPolicy> FromContext(const Context& ctx) {
  const TaskPolicy* p = ctx.Value(contextKey);
  // No stored policy gives nullopt rather than a default one, so callers can tell the two apart.
  if (!p) return std::nullopt;
  return *p;
}

}  // namespace qm::taskpolicy
