// The planner half of a planner/executor runtime: the planner's fixed
// system prompt and the runner the controller drives when a planner model
// is configured (the coordinator behind the controller's setter interfaces).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "agent/delegation/coordinator.h"
#include "control/state/executor.h"

namespace qm::boot {

// The fixed planner text, then the memory block under "# Planning context"
// when the block is not blank.
std::string plannerSystemPrompt(std::string_view memory_block);

// The route decision of each turn, as the coordinator asks for it.
agent::PlannerPolicy plannerRoutePolicy();

// The coordinator as the controller's runner: the approvers, the asker, plan
// mode and the languages reach both of its agents.
std::shared_ptr<agent::Runner> coordinatorRunner(agent::CoordinatorPtr coordinator);

}  // namespace qm::boot
