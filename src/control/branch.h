// The pure side of branches: short ids, titles, the text tree of a session
// folder's branches and the lookup of a branch by id, prefix, name or path.
//
//   std::string tree = FormatBranchTree(*store::ListBranches(dir), currentID);
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "store/listing.h"

namespace qm::control {

// "0115-103045.123" for "20250115-103045.123456789-main"; other ids in their one-line form cut at 18.
std::string shortBranchID(std::string_view id);
// Whitespace runs collapsed; over limit code points (limit > 0): the first limit-1 and "...".
std::string oneLineBranch(std::string_view text, int limit);
// "JSON array", "JSON object", "JSON response: success", "JSON payload: error", or "".
std::string structuredBranchLabel(std::string_view trimmed);
std::string branchTitle(int depth, const store::BranchInfo& b);
// "name (id)", or the id when the branch has no name.
std::string branchDisplayName(const store::BranchInfo& b);
std::string FormatBranchTree(const std::vector<store::BranchInfo>& branches, std::string_view current_id);
Result<store::BranchInfo> resolveBranch(const std::vector<store::BranchInfo>& branches, std::string_view query);

}  // namespace qm::control
