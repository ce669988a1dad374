/*
 * Builds the capability catalog on demand and wires up the tool, runtime, router and ledgers that
 * use it. The runtime gets a closure instead of a finished catalog, so each call reads the
 * registry, skills and host as they are then. The closure and the runtime need each other, so they
 * are joined through a shared weak reference filled in once the runtime exists. The executor and
 * the planner get separate ledgers and audits, while the planner's tool is cloned from the
 * executor's.
 */
#include "boot/capability.h"

#include "boot/subagent_config.h"
#include "capability/catalog.h"
#include "log/log.h"

namespace qm::boot {

capability::Catalog runtimeCatalog(const capabilityInputs& f) {
  capability::Inputs in;
  if (f.registry) in.Tools = f.registry->AllContractEntries();
  if (f.skills) in.Skills = f.skills->List();
  if (f.host) {
    for (const std::string& n : f.host->ServerNames()) in.Running.insert(n);
    for (const plugin::Failure& failure : f.host->Failures()) in.Failures[failure.Name] = failure.Error;
  }
  // While the runtime lives, its snapshot replaces f.servers and f.specs entirely and the function
  // returns early. With the reference unset or expired, the configured servers and the caches
  // loaded for the specs are used instead.
  if (auto rt = f.runtime.lock()) {
    // Asked from inside calls in flight, which hold the dispatch barrier.
    agent::MCPCatalogState st = rt->CatalogSnapshot();
    in.Servers = std::move(st.Entries);
    // The optional parts are moved only when the snapshot has them; otherwise the field keeps its
    // default from capability::Inputs.
    if (st.Cached) in.Cached = std::move(*st.Cached);
    in.Fresh = std::move(st.CacheOK);
    if (st.Disabled) in.Disabled = std::move(*st.Disabled);
    if (st.Connected) in.Live = std::move(*st.Connected);
    return capability::BuildCatalog(in);
  }
  in.Servers = f.servers;
  capability::CachedToolLists cached = capability::LoadCachedToolsForSpecs(f.specs);
  in.Cached = std::move(cached.Tools);
  in.Fresh = std::move(cached.Fresh);
  return capability::BuildCatalog(in);
}

capabilityAssembly newCapabilityAssembly(const capabilityInputs& in, const config::Config& cfg,
                                         const subagentConfig& subagents, provider::ProviderPtr main_provider,
                                         std::string main_model, std::shared_ptr<const provider::Pricing> main_price,
                                         event::SinkPtr sink) {
  capabilityAssembly out;
  out.audit = std::make_shared<capability::Audit>();
  out.ledger = std::make_shared<capability::Ledger>();
  // The registry holds the tool: the catalog holds the registry only weakly.
  capabilityInputs weakIn = in;
  std::weak_ptr<tool::Registry> weakRegistry = in.registry;
  weakIn.registry = nullptr;
  // An empty cell for now: the closure must exist before the runtime it refers to. A catalog asked
  // for before the cell is filled takes the configured-servers path. The reference is weak so that
  // the closure given to the runtime does not keep that runtime alive.
  auto runtimeRef = std::make_shared<std::weak_ptr<agent::MCPCapabilityRuntime>>();
  agent::CatalogFunc catalog = [weakIn, weakRegistry, runtimeRef] {
    capabilityInputs now = weakIn;
    now.registry = weakRegistry.lock();
    now.runtime = *runtimeRef;
    return runtimeCatalog(now);
  };
  // One MCP capability runtime for every front end of this runtime; its
  // background starts live as long as the host.
  out.mcp = agent::NewMCPCapabilityRuntime(Background(), in.host, {}, in.registry, catalog);
  out.mcp->ConfigureServers(in.servers, in.specs, std::nullopt);
  *runtimeRef = out.mcp;
  out.tool = out.mcp->NewFrontend(out.ledger, out.audit);

  // The router's model: the "capability-router" sub-agent model, else the runtime's own.
  capability::SemanticRouterOptions ro{.Provider = std::move(main_provider), .Sink = std::move(sink),
                                       .Model = std::move(main_model), .Pricing = std::move(main_price),
                                       .Audit = out.audit};
  const std::string model = firstConfigured(cfg.Agent.SubagentModels, "capability-router");
  if (!model.empty() && subagents.resolveProvider) {
    const std::string effort = firstConfigured(cfg.Agent.SubagentEfforts, "capability-router");
    // When the model can't be resolved the build goes on: a warning is logged and the router keeps
    // the main provider, model and pricing set above.
    if (auto p = subagents.resolveProvider(model, effort)) {
      ro.Provider = std::move(p->provider);
      ro.Model = model;
      // Without a price of its own the model gets null, not the main model's price, which would
      // bill it at the wrong rate.
      ro.Pricing = p->price ? std::make_shared<const provider::Pricing>(*p->price) : nullptr;
    } else {
      log::Warn("boot: capability router model", {{"model", model}, {"err", p.error()}});
    }
  }
  out.router = std::make_shared<capability::SemanticRouter>(std::move(ro));
  out.plannerLedger = std::make_shared<capability::Ledger>();
  out.plannerAudit = std::make_shared<capability::Audit>();
  return out;
}

void givePlannerItsCapabilityProxy(tool::Registry& planner_registry, capabilityAssembly& caps) {
  // A planner registry that has no use_capability is left without one; this only swaps an existing
  // entry.
  if (!caps.tool || !planner_registry.Get("use_capability")) return;
  planner_registry.Add(caps.tool->CloneForAgent(caps.plannerLedger, caps.plannerAudit));
}

}  // namespace qm::boot
