// The fleet: a small dependency graph of sub-agent items, checked before
// anything starts (ids, edges, cycles, concurrent write claims) and driven
// so that an item starts once its dependencies completed, with their answers.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "agent/subagent/write_claims.h"
#include "agentgraph/graph.h"
#include "base/error.h"

namespace qm::agent {

struct fleetTaskItem {
  std::string Prompt;
  std::string AdoptRef;
  std::string ID;
  std::vector<std::string> DependsOn;
  std::string Description;
  std::string Profile;
  std::vector<std::string> WritePaths;
  bool ReadOnly = false;
  std::vector<std::string> Tools;
  int64_t MaxSteps = 0;
  std::string Model;
  std::string Effort;
};

// "context.exhausted", "provider.transient", "provider.rejected" or "" (unclassified).
using fleetFailureClass = std::string;

struct fleetItemResult {
  size_t index = 0;
  agentgraph::NodeState status = std::string(agentgraph::kStatePending);
  fleetFailureClass failure;
  std::string profile;
  std::string output;
  Error err;
  std::string ref;
};

// Built once per call, read-only afterwards; positions are 0-based.
struct fleetPlan {
  std::vector<std::string> ids;
  std::vector<std::vector<size_t>> deps;
  std::vector<std::vector<size_t>> dependents;
  std::vector<std::set<size_t>> reachable;
  std::vector<int> rank;
  bool failFast = false;
  std::vector<bool> defaultID;

  Error rejectCycles() const;
  void computeReachability();
  void computeRanks();
  // "task 3", or "task 3 (\"c\")" for an item that declares its own id.
  std::string describe(size_t i) const;
  // Items that may run at the same time may not claim overlapping paths; unset claims never conflict.
  Error validateConcurrentWriteClaims(const std::vector<subagent::WritePathSet>& claims) const;
  // Everything pending behind an item that did not complete becomes skipped with its failure class.
  void skipDependents(std::vector<fleetItemResult>& results, size_t i) const;
};

Result<fleetPlan> newFleetPlan(const std::vector<fleetTaskItem>& items, bool fail_fast);
fleetFailureClass classifyFleetFailure(const Error& err);
std::string formatFleetAggregate(const std::vector<fleetItemResult>& results, bool cancelled);

}  // namespace qm::agent
