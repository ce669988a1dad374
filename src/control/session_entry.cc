// Entry points of the session interface for programmatic senders: a
// sub-agent skill run for its answer, and the executor's context maintenance
// view.
#include "agent/agent.h"
#include "control/controller.h"

namespace qm::control {

Result<std::string> Controller::RunSubagentProfile(const Context& ctx, std::string_view name, std::string_view task,
                                                   bool read_only) {
  return orchestrator_.RunSubagentProfile(ctx, name, task, read_only);
}

agent::ContextMaintenanceSnapshot Controller::ContextMaintenanceSnapshot() const {
  auto a = agentOf(executor_);
  return a ? a->ContextMgr().ContextMaintenanceSnapshot() : agent::ContextMaintenanceSnapshot{};
}

}  // namespace qm::control
