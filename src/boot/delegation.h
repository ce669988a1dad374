// The delegation tools of a runtime around one task tool.
#pragma once

#include "agent/delegation/subagent_task.h"
#include "tool/registry.h"

namespace qm::boot {

// task, parallel_tasks, fleet, read_subagent_result, list_subagents,
// read_only_task; without a task tool only the result and list tools, empty.
void addDelegationTools(tool::Registry& registry, const agent::TaskToolPtr& task);

}  // namespace qm::boot
