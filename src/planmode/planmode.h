// Plan mode: which tool calls are refused while the model plans, and the
// plan-mode flag carried in a call's context.
#pragma once

#include <string>

#include "base/context.h"

namespace qm::planmode {

// The tool's own answer to the plan-mode question.
enum class SafetyClass : int {
  Unclassified = 0,  // no PlanModeClassifier
  PlanSafe = 1,
  NotPlanSafe = 2,
};

struct Call {
  std::string Name{};  // canonical name, or a proxy call's resolved target
  bool ReadOnly = false;
  SafetyClass Class = SafetyClass::Unclassified;
  std::string Args{};
};

struct Decision {
  bool Blocked = false;
  std::string Reason{};  // the tool result when blocked

  bool operator==(const Decision&) const = default;
};

class Policy {
 public:
  Decision Decide(const Call& call) const;
};

Context WithActive(const Context& ctx, bool active);
// False when the context carries no flag.
bool Active(const Context& ctx);

}  // namespace qm::planmode
