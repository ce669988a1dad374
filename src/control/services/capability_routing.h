// Capability routing of a fresh turn, as the controller's service: a fresh
// catalog of the runtime's tools, skills and MCP servers, the lexical (and
// in the delivery profile the semantic) route of the turn's text, the
// audit's counts, the decision seeded into the executor's and the planner's
// ledgers, and the route block put in front of the turn text.
//
//   auto routing = NewCapabilityRouting({.Registry = reg, .Skills = skills, .MCP = mcp, .Agents = {executor}});
//   std::string send = routing->WithCapabilityRoute(ctx, composed, raw, "balanced");
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.h"
#include "agent/capability/mcp_runtime.h"
#include "capability/audit.h"
#include "capability/catalog.h"
#include "capability/route.h"
#include "capability/semantic.h"
#include "config/config.h"
#include "control/services/services.h"
#include "plugin/spec.h"
#include "tool/registry.h"

namespace qm::control {

using ProxyToolsFunc = std::function<capability::CachedTools()>;

struct CapabilityRoutingOptions {
  std::shared_ptr<tool::Registry> Registry{};
  std::shared_ptr<SkillCatalog> Skills{};
  std::shared_ptr<MCPServices> MCP{};
  // Without a capability runtime: the configured MCP entries and their
  // launch specs; the cached tool lists are read once, here.
  std::vector<config::PluginEntry> Plugins{};
  std::vector<plugin::Spec> Specs{};
  // With one, the servers, their cached tools and switches come from it,
  // so servers added, switched or removed since the build are routed too.
  agent::MCPCapabilityRuntimePtr Runtime{};
  capability::SemanticRouterPtr Router{};  // may be absent: no semantic step
  capability::AuditPtr Audit{};            // may be absent: nothing is counted
  bool CapabilityProxy = false;            // every decision carries it
  ProxyToolsFunc ProxyTools{};             // may be absent
  // The agents whose ledgers each route seeds: the executor, and the planner of a pair.
  std::vector<agent::AgentPtr> Agents{};
};

class CapabilityRoutes final : public CapabilityRouting {
 public:
  explicit CapabilityRoutes(CapabilityRoutingOptions o);
  std::string WithCapabilityRoute(const Context& ctx, std::string_view composed, std::string_view raw_input,
                                  std::string_view agent_preset) override;
  capability::RouteDecision routeCapabilities(const Context& ctx, std::string_view text, std::string_view agent_preset);
  // The catalog a route of this moment is made over.
  capability::Catalog currentCatalog() const;

 private:
  CapabilityRoutingOptions o_;
  capability::CachedTools cached_;
  std::map<std::string, bool> cacheKeyOK_;
};

std::shared_ptr<CapabilityRoutes> NewCapabilityRouting(CapabilityRoutingOptions o);

}  // namespace qm::control
