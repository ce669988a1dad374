// Allow rules the user chose to keep for a workspace ("allow persistently").
// They live in the user's state root, one owner-only file per workspace
// identity, never in the workspace itself: a cloned repository's own files
// cannot grant anything. The runtime reads them as the user's allow rules for
// that workspace.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qm::control {

struct RememberResult {
  std::string Rule;  // the rule text
  std::string Path;  // the file concerned
  bool Saved = false;
  std::string CoveredBy;  // an existing rule that already covers Rule, or empty
  Error Err;
};

// <state root>/permissions/<workspace key>.json; "" when there is no state
// root or the workspace has no identity.
std::string rememberedRulesPath(std::string_view workspace_root);

// The remembered allow rules of a workspace; none when the file is missing.
Result<std::vector<std::string>> LoadRememberedRules(std::string_view workspace_root);

// Adds rule to the workspace's remembered rules unless one already covers it,
// dropping the rules it covers; written atomically (0600) under a file lock.
RememberResult rememberPermissionRule(std::string_view workspace_root, std::string_view rule);

}  // namespace qm::control
