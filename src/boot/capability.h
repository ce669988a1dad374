// The runtime's capability routing: one audit and one ledger for the
// executor, the executor's use_capability over a catalog built afresh at
// every use, the semantic router on the "capability-router" model, and the
// controller's routing service that seeds the executor and the planner.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/capability/mcp_runtime.h"
#include "agent/capability/use_capability.h"
#include "capability/audit.h"
#include "capability/ledger.h"
#include "capability/semantic.h"
#include "config/config.h"
#include "control/services/capability_routing.h"
#include "event/sink.h"
#include "plugin/host.h"
#include "plugin/spec.h"
#include "provider/provider.h"
#include "skill/store.h"
#include "tool/registry.h"

namespace qm::boot {

struct subagentConfig;

struct capabilityAssembly {
  capability::AuditPtr audit;
  capability::LedgerPtr ledger;
  agent::UseCapabilityToolPtr tool;
  agent::MCPCapabilityRuntimePtr mcp;
  capability::SemanticRouterPtr router;
  // The planner's own ledger and audit, with a use_capability copy over them.
  capability::LedgerPtr plannerLedger;
  capability::AuditPtr plannerAudit;
};

struct capabilityInputs {
  std::shared_ptr<tool::Registry> registry;
  skill::StorePtr skills;  // the main store; may be null
  std::vector<config::PluginEntry> servers;
  std::vector<plugin::Spec> specs;
  plugin::HostPtr host;  // may be null
  // With one, the servers, cached tools and switches come from it.
  std::weak_ptr<agent::MCPCapabilityRuntime> runtime{};
};

// The catalog of this moment: every registered tool, the enabled skills, the
// configured servers with the host's state and their schema caches.
capability::Catalog runtimeCatalog(const capabilityInputs& in);

// The executor's use_capability is made here; the assembly registers it last.
capabilityAssembly newCapabilityAssembly(const capabilityInputs& in, const config::Config& cfg,
                                         const subagentConfig& subagents, provider::ProviderPtr main_provider,
                                         std::string main_model, std::shared_ptr<const provider::Pricing> main_price,
                                         event::SinkPtr sink);

// The planner's registry with its own use_capability in place of the parent's.
void givePlannerItsCapabilityProxy(tool::Registry& planner_registry, capabilityAssembly& caps);

}  // namespace qm::boot
