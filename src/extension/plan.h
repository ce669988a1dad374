// The runtime plan: how one generation's dependency graph differs from the
// previous one (added, removed, reloaded and unchanged components), the
// orders to activate and drain by, and which part of the runtime the change
// touches. Pure computation: nothing is started or stopped here.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "extension/graph.h"

namespace qm::extension {

enum class SubgraphKind : uint8_t {
  SubgraphNone = 0,         // nothing added, removed or reloaded
  SubgraphInterceptor = 1,  // only interceptors, strategies and slot replacements
  SubgraphProvider = 2,     // only model-provider capabilities
  SubgraphUI = 3,           // only UI capabilities
  SubgraphMCP = 4,          // only MCP capabilities, schemas unchanged
  SubgraphSidecar = 5,      // several of the above, nothing else
  SubgraphFull = 6,         // anything else, any MCP schema change included
};

struct RuntimePlan {
  uint64_t FromGeneration = 0;
  uint64_t ToGeneration = 0;
  std::vector<ComponentID> Added{};      // ascending
  std::vector<ComponentID> Removed{};    // ascending
  std::vector<ComponentID> Reloaded{};   // ascending
  std::vector<ComponentID> Unchanged{};  // ascending
  std::vector<ComponentID> ActivateOrder{};
  std::vector<ComponentID> DrainOrder{};  // removed and reloaded, old graph's drain order
  bool PrefixChanged = false;             // set by the caller
  bool ProviderChanged = false;
  SubgraphKind Kind = SubgraphKind::SubgraphNone;
  DependencyGraphPtr Graph{};  // the new graph

  bool HasChanges() const { return !Added.empty() || !Removed.empty() || !Reloaded.empty(); }
};
using RuntimePlanPtr = std::shared_ptr<const RuntimePlan>;

// Either graph may be absent.
RuntimePlan DiffRuntimePlan(const DependencyGraph* old_graph, const DependencyGraphPtr& new_graph, uint64_t from_gen,
                            uint64_t to_gen);

// Queries; an absent plan is a no-op and affects nothing.
bool IsNoOp(const RuntimePlan* p);
bool MayChangePrefix(const RuntimePlan* p);
bool AffectsSidecars(const RuntimePlan* p);
bool AffectsInterceptors(const RuntimePlan* p);
bool AffectsUI(const RuntimePlan* p);
bool AffectsProviders(const RuntimePlan* p);

// The plan as the runtime status shows it.
struct RuntimePlanView {
  uint64_t FromGeneration = 0;           // "fromGeneration"
  uint64_t ToGeneration = 0;             // "toGeneration"
  std::vector<ComponentID> Added{};      // "added", left out when empty
  std::vector<ComponentID> Removed{};    // "removed", left out when empty
  std::vector<ComponentID> Reloaded{};   // "reloaded", left out when empty
  std::vector<ComponentID> Unchanged{};  // "unchanged", left out when empty
  bool PrefixChanged = false;            // "prefixChanged"
  bool ProviderChanged = false;          // "providerChanged"

  bool operator==(const RuntimePlanView&) const = default;
};
// None for an absent plan.
std::shared_ptr<RuntimePlanView> PlanView(const RuntimePlan* p);

nlohmann::ordered_json RuntimePlanViewJSON(const RuntimePlanView& v);
Result<std::string> ToJSON(const RuntimePlanView& v);
Result<RuntimePlanView> RuntimePlanViewFromJSONValue(const nlohmann::ordered_json& v);
Result<RuntimePlanView> RuntimePlanViewFromJSON(std::string_view text);

std::string_view SubgraphKindName(SubgraphKind k);

}  // namespace qm::extension
