// A sub-agent's tools: the parent's registry narrowed by the run's allowed
// tools and its depth, with the tools only sub-agents have.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tool/registry.h"
#include "tool/tool.h"

namespace qm::agent::subagent {

// The runtime's MCP capability runtime, from which a sub-agent gets a
// use_capability of its own that records nothing in the top-level ledger.
class MCPCapabilityRuntime {
 public:
  virtual ~MCPCapabilityRuntime() = default;
  virtual tool::ToolPtr NewSubagentCapabilityTool() = 0;
};

// A parent use_capability that can make such a copy of itself.
class SubagentCapabilityCopier {
 public:
  virtual ~SubagentCapabilityCopier() = default;
  virtual tool::ToolPtr CopyForSubagent() const = 0;
};

const std::vector<std::string>& delegationTools();
const std::vector<std::string>& fanOutTools();
const std::vector<std::string>& jobTools();

// Shell-style patterns (*, ?, [...]) matched against the registry's names in
// its order, other entries kept as written; no duplicates.
std::vector<std::string> expandToolPatterns(const tool::Registry* registry, const std::vector<std::string>& patterns);
// A malformed pattern matches nothing.
bool toolPatternMatch(std::string_view pattern, std::string_view name);

std::shared_ptr<tool::Registry> FilterRegistry(const tool::Registry* parent, const std::vector<std::string>& allowed,
                                               const std::vector<std::string>& excluded);

// A max_depth of 0 or less counts as 1; runtime may be null.
std::shared_ptr<tool::Registry> SubagentToolRegistryForDepthWithRuntime(const tool::Registry* parent,
                                                                        const std::vector<std::string>& allowed,
                                                                        int child_depth, int max_depth,
                                                                        MCPCapabilityRuntime* runtime);
std::shared_ptr<tool::Registry> ReadOnlySubagentToolRegistryForDepthWithRuntime(
    const tool::Registry* parent, const std::vector<std::string>& allowed, int child_depth, int max_depth,
    MCPCapabilityRuntime* runtime);

struct capabilityAllowlist {
  std::set<std::string> ids;
  std::set<std::string> servers;
};
capabilityAllowlist mcpCapabilityAllowlist(const tool::Registry* parent, const std::vector<std::string>& allowed);

}  // namespace qm::agent::subagent
