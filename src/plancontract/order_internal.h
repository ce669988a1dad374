// The phase and dependency order shared by normalisation, validation and plan order.
#pragma once

#include <string>
#include <vector>

#include "plancontract/plan.h"

namespace qm::plancontract {

// The phase id of every step, by position: the top-most ancestor of its
// parent chain, empty for a phase.
std::vector<std::string> phaseIDs(const std::vector<Step>& steps);

// Positions of the steps of each sibling group: the phases first (always
// present), then the sub-steps of each phase in order of first appearance.
std::vector<std::vector<size_t>> siblingGroups(const std::vector<Step>& steps, const std::vector<std::string>& phases);

struct sortedGroup {
  std::vector<size_t> order;
  bool cycle = false;
};
sortedGroup sortSiblings(const std::vector<Step>& steps, const std::vector<size_t>& group);

}  // namespace qm::plancontract
