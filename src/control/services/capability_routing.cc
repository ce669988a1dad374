/*
 * Builds a catalog anew for each call, routes the turn's text over it and prepends the rendered
 * result to the message. WithCapabilityRoute picks the text, routeCapabilities decides and counts,
 * and currentCatalog merges the sources. Apart from the options, only the cached tool lists are
 * kept between calls.
 */
#include "control/services/capability_routing.h"

#include "agent/capability/use_capability.h"
#include "agent/context/transient_blocks.h"
#include "agentpreset/agentpreset.h"
#include "text/strings.h"

namespace qm::control {

CapabilityRoutes::CapabilityRoutes(CapabilityRoutingOptions o) : o_(std::move(o)) {
  // A runtime supplies its own cached lists on each call, so loading them here would be wasted.
  // Without one, lists cached after construction stay unseen by this object.
  if (o_.Runtime) return;
  capability::CachedToolLists cached = capability::LoadCachedToolsForSpecs(o_.Specs);
  cached_ = std::move(cached.Tools);
  cacheKeyOK_ = std::move(cached.Fresh);
}

std::shared_ptr<CapabilityRoutes> NewCapabilityRouting(CapabilityRoutingOptions o) {
  return std::make_shared<CapabilityRoutes>(std::move(o));
}

capability::Catalog CapabilityRoutes::currentCatalog() const {
  capability::Inputs in;
  // Every registered tool: the skill tools sit behind use_capability, and a
  // skill they can run is ready even when they are not offered directly.
  if (o_.Registry) in.Tools = o_.Registry->AllContractEntries();
  if (o_.Skills) in.Skills = o_.Skills->Enabled();
  if (o_.ProxyTools) in.Live = o_.ProxyTools();
  // Live tools have an order of sources: ProxyTools first, the registered use_capability tool if
  // that gave none, and last the runtime, whose connected set replaces either one.
  if (in.Live.empty() && o_.Registry) {
    if (auto proxy = std::dynamic_pointer_cast<agent::UseCapabilityTool>(o_.Registry->Get("use_capability")))
      in.Live = proxy->ConnectedProxyTools();
  }
  if (o_.Runtime) {
    agent::MCPCatalogState st = o_.Runtime->CapabilityCatalogState();
    in.Servers = std::move(st.Entries);
    if (st.Cached) in.Cached = std::move(*st.Cached);
    in.Fresh = std::move(st.CacheOK);
    if (st.Disabled) in.Disabled = std::move(*st.Disabled);
    // An empty connected set must not wipe the live tools found above.
    if (st.Connected && !st.Connected->empty()) in.Live = std::move(*st.Connected);
  } else {
    in.Servers = o_.Plugins;
    in.Cached = cached_;
    in.Fresh = cacheKeyOK_;
  }
  if (o_.MCP) {
    if (auto host = o_.MCP->Host()) {
      in.Running.insert(host->ServerNames.begin(), host->ServerNames.end());
      for (const plugin::Failure& f : host->Failures) in.Failures[f.Name] = f.Error;
    }
  }
  return capability::BuildCatalog(in);
}

capability::RouteDecision CapabilityRoutes::routeCapabilities(const Context& ctx, std::string_view text,
                                                              std::string_view agent_preset) {
  const capability::Catalog catalog = currentCatalog();
  const bool vedidadu = agent_preset == agentpreset::kVedidadu;
  capability::RouteDecision d =
      vedidadu ? capability::RouteVedidadu(text, catalog.Entries) : capability::Route(text, catalog.Entries);
  // Only ever raises the flag, so a route that asked for the proxy by itself keeps it.
  if (o_.CapabilityProxy) d.CapabilityProxy = true;
  bool semantic = false;
  if (vedidadu && o_.Router) {
    const bool strong = std::any_of(d.Candidates.begin(), d.Candidates.end(), [](const capability::RouteCandidate& c) {
      return c.Policy == capability::kPolicyRequire || c.Policy == capability::kPolicyPrefer;
    });
    // The semantic step runs only when the lexical one found nothing firm. One candidate with the
    // prefer policy skips it; an empty candidate list does not, since any_of is false on it.
    if (!strong) {
      const size_t before = d.Candidates.size();
      capability::RouteDecision routed = o_.Router->RouteSemantic(ctx, text, catalog, d);
      routed.CapabilityProxy = o_.CapabilityProxy || routed.CapabilityProxy;
      semantic = true;
      // The second argument compares counts, not contents: two candidates before and two others
      // after still give true.
      if (o_.Audit) o_.Audit->RecordRoute(true, routed.Candidates.size() == before);
      d = std::move(routed);
    }
  }
  if (o_.Audit) {
    // The semantic branch has already recorded its route, so this keeps it to one RecordRoute per
    // decision.
    if (!semantic) o_.Audit->RecordRoute(false, false);
    o_.Audit->RecordDecision(d);
  }
  return d;
}

std::string CapabilityRoutes::WithCapabilityRoute(const Context& ctx, std::string_view composed,
                                                  std::string_view raw_input, std::string_view agent_preset) {
  std::string text = text::Trimmed(agent::StripTransientUserBlocks(raw_input));
  // Raw input that holds nothing but transient blocks falls back to the composed text. If that is
  // empty too, the message goes out unchanged and no agent is seeded.
  if (text.empty()) text = text::Trimmed(agent::StripTransientUserBlocks(composed));
  if (text.empty()) return std::string(composed);
  const capability::RouteDecision d = routeCapabilities(ctx, text, agent_preset);
  // Seeding comes before the check for an empty block, so the agents get the decision even when
  // the message shows no route.
  for (const agent::AgentPtr& a : o_.Agents)
    if (a) a->SeedCapabilityRoute(d);
  const std::string block = capability::RenderTransientBlock(d);
  if (block.empty()) return std::string(composed);
  return block + "\n\n" + std::string(composed);
}

}  // namespace qm::control
