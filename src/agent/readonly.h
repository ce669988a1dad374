// The MCP facts the read-only execution boundary asks of a tool, shared by
// tool execution and the registry filters of read-only agents.
#pragma once

#include <string_view>

#include "tool/tool.h"

namespace qm::agent {

// Implemented by the tools that connect an MCP server.
class mcpLifecycleConnect {
 public:
  virtual ~mcpLifecycleConnect() = default;
  virtual bool MCPLifecycleConnect() const = 0;
  virtual bool MCPServerAuthorized() const = 0;
};

bool isInstalledMCPTool(const tool::ToolPtr& t);
bool isMCPExecutionTarget(const tool::ToolPtr& t, std::string_view name);
bool isMCPLifecycleConnectTarget(const tool::ToolPtr& t);
bool mcpAuthorized(const tool::ToolPtr& t);
bool mcpDestructive(const tool::ToolPtr& t);
bool readOnlyHostMutator(const tool::ToolPtr& t);
bool plannerMCPConnectAllowed(const tool::ToolPtr& t);
bool plannerAllowsMCPTarget(const tool::ToolPtr& t, std::string_view name);
// A read-only agent may run a host-mutating reader that only starts an
// authorised MCP server to read from it.
bool readOnlyExecutionAllowsMCPStartup(const tool::ToolPtr& t);

}  // namespace qm::agent
