/*
 * Combines single facts about a tool into the yes-or-no answers that decide what a planner or
 * another read-only agent may run.
 */
#include "agent/readonly.h"

#include "text/strings.h"

namespace qm::agent {

bool readOnlyHostMutator(const tool::ToolPtr& t) {
  auto* h = tool::Capability<tool::ReadOnlyExecutionHostMutationTool>(t);
  return h && h->ReadOnlyExecutionHostMutation();
}

bool plannerMCPConnectAllowed(const tool::ToolPtr& t) {
  // A connect tool answers for its own server; a tool without that interface falls back to
  // mcpAuthorized.
  if (auto* c = tool::Capability<mcpLifecycleConnect>(t)) return c->MCPServerAuthorized();
  return mcpAuthorized(t);
}

bool plannerAllowsMCPTarget(const tool::ToolPtr& t, std::string_view name) {
  if (!t) return false;
  return isInstalledMCPTool(t) || isMCPLifecycleConnectTarget(t) || isMCPExecutionTarget(t, name);
}

bool readOnlyExecutionAllowsMCPStartup(const tool::ToolPtr& t) {
  return t && t->ReadOnly() && !mcpDestructive(t) && mcpAuthorized(t) && isInstalledMCPTool(t);
}

}  // namespace qm::agent
