/*
 * Links components to the providers of the capabilities they require and turns the links into a
 * start order and a stop order. BuildDependencyGraph registers every component and its
 * capabilities first, then resolves requirements into Edges, and refuses the set at the first
 * inconsistency or cycle. The finished graph is handed out as a shared pointer to const, so the
 * order and epoch queries read it without changing it. Sorted maps, sorted lists and an id
 * tie-break keep results independent of the order in which components were passed in.
 */
#include "extension/graph.h"

#include <algorithm>
#include <functional>
#include <set>

#include <fmt/format.h>

#include "text/strings.h"

namespace qm::extension {
namespace {

Error graphFail(std::string reason, std::string detail) {
  return graphErrorValue(GraphError{std::move(reason), {}, std::move(detail)});
}

std::string joinIDs(const std::vector<ComponentID>& ids, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += sep;
    out += ids[i];
  }
  return out;
}

// Depth of a component's dependencies; each walk has its own visited set.
int dependencyRank(const DependencyGraph& g, const ComponentID& id, std::set<ComponentID>& visited) {
  // A component already seen in this walk counts as depth 0. This also ends the recursion if the
  // edges form a loop.
  if (!visited.insert(id).second) return 0;
  auto it = g.Edges.find(id);
  if (it == g.Edges.end() || it->second.empty()) return 0;
  int best = 0;
  for (const ComponentID& dep : it->second) best = std::max(best, dependencyRank(g, dep, visited));
  // One level above the deepest provider: a component whose single provider has no edges gets 0 +
  // 1 = 1.
  return best + 1;
}

int rankOf(const DependencyGraph& g, const ComponentID& id) {
  std::set<ComponentID> visited;
  return dependencyRank(g, id, visited);
}

// Orders by lower rank, then higher tier, then higher priority, then id. Ids are unique map keys,
// so two different components never tie. Both ids must be in Components, because at() throws
// otherwise.
bool componentLess(const DependencyGraph& g, const ComponentID& a, const ComponentID& b) {
  const int ra = rankOf(g, a), rb = rankOf(g, b);
  if (ra != rb) return ra < rb;
  const ComponentDescriptor& da = g.Components.at(a);
  const ComponentDescriptor& db = g.Components.at(b);
  const int ta = tierRank(da.Source.Scope), tb = tierRank(db.Source.Scope);
  if (ta != tb) return ta > tb;
  if (da.Priority != db.Priority) return da.Priority > db.Priority;
  return a < b;
}

// Repeatedly takes the first ready component and releases its dependents. Rank and tier only
// choose among components that are ready at the same time; the unmet counts are what put providers
// first.
std::vector<ComponentID> topoOrder(const DependencyGraph& g, bool reverse) {
  std::map<ComponentID, size_t> unmet;
  std::map<ComponentID, std::vector<ComponentID>> dependents;
  for (const auto& [id, _] : g.Components) {
    auto it = g.Edges.find(id);
    // Counts links, not distinct providers. A component that needs two capabilities of one
    // provider has that provider twice in Edges, so it starts at 2 here, is listed twice in
    // dependents, and is decremented twice.
    unmet[id] = it == g.Edges.end() ? 0 : it->second.size();
    if (it == g.Edges.end()) continue;
    for (const ComponentID& provider : it->second) dependents[provider].push_back(id);
  }
  for (auto& [_, list] : dependents) std::sort(list.begin(), list.end());
  auto less = [&](const ComponentID& a, const ComponentID& b) { return componentLess(g, a, b); };
  std::vector<ComponentID> ready;
  for (const auto& [id, n] : unmet) {
    if (n == 0) ready.push_back(id);
  }
  std::stable_sort(ready.begin(), ready.end(), less);
  std::vector<ComponentID> order;
  order.reserve(g.Components.size());
  while (!ready.empty()) {
    // Copied rather than referenced, since the erase below shifts the elements of ready.
    ComponentID next = ready.front();
    ready.erase(ready.begin());
    order.push_back(next);
    auto it = dependents.find(next);
    if (it == dependents.end()) continue;
    for (const ComponentID& d : it->second) {
      if (--unmet[d] == 0) {
        ready.push_back(d);
        // Sorted again so that a newly released component competes with those still waiting.
        // Without this a project component released late would queue behind a builtin one.
        std::stable_sort(ready.begin(), ready.end(), less);
      }
    }
  }
  // Reversing the whole order puts each dependent before its providers, and flips the tie-breaks
  // as well.
  if (reverse) std::reverse(order.begin(), order.end());
  return order;
}

// The first cycle along Edges, searching from each unvisited component in id order.
std::vector<ComponentID> detectRequiredCycle(const DependencyGraph& g) {
  // Meeting a component marked onPath closes a cycle; meeting one marked done does not, as
  // everything reachable from it has already been searched.
  enum class mark { unvisited, onPath, done };
  std::map<ComponentID, mark> state;
  std::vector<ComponentID> path;
  std::vector<ComponentID> cycle;
  // Held in a std::function so that the lambda can call itself by name.
  std::function<bool(const ComponentID&)> visit = [&](const ComponentID& id) -> bool {
    state[id] = mark::onPath;
    path.push_back(id);
    if (auto it = g.Edges.find(id); it != g.Edges.end()) {
      // Edges also holds optional requirements that found a provider, so those links can close a
      // cycle too.
      for (const ComponentID& dep : it->second) {
        const mark m = state.contains(dep) ? state[dep] : mark::unvisited;
        if (m == mark::onPath) {
          auto from = std::find(path.begin(), path.end(), dep);
          // The cycle starts where dep sits on the path, leaving out what led up to it. With path
          // X, A, B and dep A the result is A, B, A.
          cycle.assign(from, path.end());
          cycle.push_back(dep);
          return true;
        }
        if (m == mark::unvisited && visit(dep)) return true;
      }
    }
    path.pop_back();
    state[id] = mark::done;
    return false;
  };
  for (const auto& [id, _] : g.Components) {
    if (state.contains(id)) continue;
    if (visit(id)) return cycle;
  }
  return {};
}

}  // namespace

std::string GraphError::Message() const {
  // A cycle takes precedence over Detail, so a GraphError carrying both shows just the cycle.
  if (!Cycle.empty()) return fmt::format("extension: {}: {}", Reason, joinIDs(Cycle, " -> "));
  if (!Detail.empty()) return fmt::format("extension: {}: {}", Reason, Detail);
  return "extension: " + Reason;
}

Error graphErrorValue(GraphError e) {
  // The text is built before e is moved. Calling Message() inside the Typed call could read a
  // moved-from value, as argument order is unspecified.
  std::string msg = e.Message();
  return Error::Typed(std::move(e), std::move(msg));
}

std::string ComponentEpoch::String() const {
  return fmt::format("{}|{}|{}|{}", Key.String(), ProviderComponentID, ProviderVersion, ProviderSchemaHash);
}

// Uses two passes, so a component may require something provided by one that comes later in the
// list. Each failure returns at once and the partly built graph is dropped.
Result<DependencyGraphPtr> BuildDependencyGraph(const std::vector<ComponentDescriptor>& components) {
  auto g = std::make_shared<DependencyGraph>();
  for (const ComponentDescriptor& d : components) {
    if (d.ID.empty()) return Fail(graphFail("invalid_component", "empty component id"));
    if (g->Components.contains(d.ID)) return Fail(graphFail("duplicate_component", d.ID));
    for (const Capability& c : d.Provides) {
      if (auto ok = c.Validate(); !ok) return Fail(graphFail("invalid_capability", ok.error().Message()));
      g->Providers[c.Key.String()].push_back(d.ID);
    }
    for (const Requirement& r : d.Requires) {
      if (auto ok = r.Validate(); !ok) return Fail(graphFail("invalid_requirement", ok.error().Message()));
    }
    g->Components.emplace(d.ID, d);
  }
  // Sorted so that matches below come out ascending, and an ambiguity error names its providers in
  // the same order for each input order.
  for (auto& [_, ids] : g->Providers) std::sort(ids.begin(), ids.end());

  for (const ComponentDescriptor& d : components) {
    std::vector<ComponentID> edges;
    for (const Requirement& r : d.Requires) {
      const std::string key = r.Key.String();
      std::vector<ComponentID> matches;
      // The key text narrows the candidates; SatisfiedBy then decides whether one of the
      // provider's capabilities really fits.
      if (auto it = g->Providers.find(key); it != g->Providers.end()) {
        for (const ComponentID& pid : it->second) {
          const ComponentDescriptor& p = g->Components.at(pid);
          for (const Capability& c : p.Provides) {
            if (r.SatisfiedBy(c)) {
              matches.push_back(pid);
              // One fitting capability is enough, and going on could count the same provider twice
              // and report a false ambiguity.
              break;
            }
          }
        }
      }
      // Checked before Optional is looked at, so an optional requirement with two fitting
      // providers also fails the build.
      if (matches.size() > 1) {
        return Fail(graphFail("duplicate_provider", fmt::format("{}: providers {}", key, joinIDs(matches, ", "))));
      }
      if (matches.size() == 1) {
        edges.push_back(matches.front());
        continue;
      }
      // An unmet optional requirement leaves a diagnostic and no edge, so it has no effect on rank
      // or order.
      if (!r.Optional) return Fail(graphFail("dependency_unsatisfied", fmt::format("{} requires {}", d.ID, key)));
      g->Diagnostics.push_back(fmt::format("optional dependency unsatisfied: {} requires {}", d.ID, key));
    }
    if (!edges.empty()) {
      std::sort(edges.begin(), edges.end());
      g->Edges[d.ID] = std::move(edges);
    }
  }

  // Has to wait until all edges are linked, since the last component may be the one that closes
  // the loop.
  if (std::vector<ComponentID> cycle = detectRequiredCycle(*g); !cycle.empty()) {
    return Fail(graphErrorValue(GraphError{"dependency_cycle", std::move(cycle), ""}));
  }
  std::sort(g->Diagnostics.begin(), g->Diagnostics.end());
  return DependencyGraphPtr(std::move(g));
}

std::vector<ComponentID> DependencyGraph::ActivateOrder() const { return topoOrder(*this, false); }
std::vector<ComponentID> DependencyGraph::DrainOrder() const { return topoOrder(*this, true); }

bool DependencyGraph::EpochFor(std::string_view id, const Requirement& req, ComponentEpoch& out) const {
  // Reset first, so a false return leaves an empty epoch rather than the caller's earlier one.
  out = {};
  auto it = Edges.find(std::string(id));
  if (it == Edges.end()) return false;
  // Searches linked providers alone, so a component with a fitting capability but no edge from id
  // is not reported.
  for (const ComponentID& pid : it->second) {
    auto p = Components.find(pid);
    if (p == Components.end()) continue;
    for (const Capability& c : p->second.Provides) {
      if (req.SatisfiedBy(c)) {
        out = {c.Key, pid, c.Version, c.SchemaHash};
        return true;
      }
    }
  }
  return false;
}

std::vector<ComponentID> ActivateOrder(const DependencyGraph* g) { return g ? g->ActivateOrder() : std::vector<ComponentID>{}; }
std::vector<ComponentID> DrainOrder(const DependencyGraph* g) { return g ? g->DrainOrder() : std::vector<ComponentID>{}; }

}  // namespace qm::extension
