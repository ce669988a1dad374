// The extension side of one built runtime, as runtime assembly records it:
// the frozen snapshot, the runtime set its effects are tracked in, the
// dependency graph of its components, the plan against the generation it
// replaced and the components' lifecycle status. A rebuild hands the
// previous one back so that the next plan is computed against it.
#pragma once

#include <memory>

#include "extension/graph.h"
#include "extension/lifecycle.h"
#include "extension/plan.h"
#include "extension_snapshot/snapshot.h"

namespace qm::extension {

struct RuntimeBuild {
  RuntimeSnapshotPtr Snapshot{};  // none when the snapshot could not be assembled
  RuntimeSetPtr Set{};
  DependencyGraphPtr Graph{};  // none when the graph could not be built
  RuntimePlanPtr Plan{};
  std::shared_ptr<const RuntimeStatus> Status{};
  LifecycleRegistryPtr Lifecycle{};

  uint64_t Generation() const { return Snapshot ? Snapshot->Generation() : 0; }
};
using RuntimeBuildPtr = std::shared_ptr<const RuntimeBuild>;

}  // namespace qm::extension
