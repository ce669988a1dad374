// The execution policy of one turn: how far it verifies and whether it may
// change the workspace, derived from the agent preset and plan mode, and
// the tagged block that tells the model.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "agentpreset/agentpreset.h"
#include "base/context.h"

namespace qm::taskpolicy {

inline constexpr int kPolicyVersion = 3;

struct TaskPolicy {
  agentpreset::AgentPreset Preset;
  agentpreset::VerificationLevel Verification = agentpreset::VerificationLevel::kNone;
  bool PlanModeReadOnly = false;
  int PolicyVersion = 0;

  bool AllowsMutation() const { return !PlanModeReadOnly; }
  bool operator==(const TaskPolicy&) const = default;
};

TaskPolicy Derive(std::string_view preset, bool plan_mode);
std::string ExecutionPolicyBlock(const TaskPolicy& policy);

Context WithContext(const Context& ctx, const TaskPolicy& policy);
std::optional<TaskPolicy> FromContext(const Context& ctx);

}  // namespace qm::taskpolicy
