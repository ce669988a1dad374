// The dependency graph of one runtime generation's components: who provides
// each capability, who depends on whom, the activation order (dependencies
// first) and the drain order (dependents first), and for each requirement
// the provider and version that satisfy it (the component's epoch).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "extension/capability.h"
#include "extension/contribution.h"

namespace qm::extension {

using ComponentID = std::string;

struct ComponentDescriptor {
  ComponentID ID{};
  ContributionSource Source{};  // its Scope orders ties
  std::vector<Requirement> Requires{};
  std::vector<Capability> Provides{};
  std::vector<InterceptorPoint> Intercepts{};
  std::vector<Slot> Replaces{};
  int64_t Priority = 0;   // higher sorts first among ready components
  bool Optional = false;  // compared by the plan only
};

// Why a graph could not be built: "invalid_component", "duplicate_component",
// "invalid_capability", "invalid_requirement", "duplicate_provider",
// "dependency_unsatisfied" or "dependency_cycle".
struct GraphError {
  std::string Reason{};
  std::vector<ComponentID> Cycle{};
  std::string Detail{};

  // extension: <reason>: A -> B -> A, or extension: <reason>: <detail>
  std::string Message() const;
};
// The graph error as an error value whose payload is the GraphError.
Error graphErrorValue(GraphError e);

struct ComponentEpoch {
  CapabilityKey Key{};
  ComponentID ProviderComponentID{};
  std::string ProviderVersion{};
  std::string ProviderSchemaHash{};

  // "<key>|<provider>|<version>|<schema hash>"
  std::string String() const;
};

struct DependencyGraph {
  std::map<ComponentID, ComponentDescriptor> Components{};
  // Each component's providers, ascending; none without a linked requirement.
  std::map<ComponentID, std::vector<ComponentID>> Edges{};
  // Capability key text -> providers, ascending.
  std::map<std::string, std::vector<ComponentID>> Providers{};
  std::vector<std::string> Diagnostics{};  // optional requirements left unmet, sorted

  std::vector<ComponentID> ActivateOrder() const;
  std::vector<ComponentID> DrainOrder() const;
  // The first capability of a linked provider that satisfies req.
  bool EpochFor(std::string_view id, const Requirement& req, ComponentEpoch& out) const;
};
using DependencyGraphPtr = std::shared_ptr<const DependencyGraph>;

// Fails with an error carrying a GraphError (As<GraphError>).
Result<DependencyGraphPtr> BuildDependencyGraph(const std::vector<ComponentDescriptor>& components);

// The orders of an absent graph are empty, and it has no epochs.
std::vector<ComponentID> ActivateOrder(const DependencyGraph* g);
std::vector<ComponentID> DrainOrder(const DependencyGraph* g);

}  // namespace qm::extension
