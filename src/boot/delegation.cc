/*
 * Registers the delegation tools around one shared task tool; when that is null, the result and
 * list tools are still added, with nothing behind them.
 */
#include "boot/delegation.h"

namespace qm::boot {

void addDelegationTools(tool::Registry& registry, const agent::TaskToolPtr& task) {
  if (task) {
    registry.Add(task);
    registry.Add(std::make_shared<agent::ParallelTasksTool>(task));
    registry.Add(std::make_shared<agent::FleetTool>(task));
  }
  registry.Add(std::make_shared<agent::SubagentResultTool>(task));
  registry.Add(std::make_shared<agent::SubagentListTool>(task));
  if (task) registry.Add(std::make_shared<agent::ReadOnlyTaskTool>(task));
}

}  // namespace qm::boot
