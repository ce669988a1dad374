// Setters of the boundary settings that validate before they change a
// configuration in memory: the permission lists and the shell. The caller
// saves.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace qm::config {

// "ask", "allow" or "deny" (trimmed, any case), stored lower-cased.
Result<> SetPermissionMode(Config& config, std::string_view mode);
// The rule list named "allow", "ask" or "deny" (trimmed, any case), to change in place.
Result<std::vector<std::string>*> ruleList(Config& config, std::string_view list);
// Appends a valid rule text (trimmed) to the list unless it already holds it.
Result<> AddPermissionRule(Config& config, std::string_view list, std::string_view rule);
// Removes the first rule exactly equal to the trimmed text; false when none.
Result<bool> RemovePermissionRule(Config& config, std::string_view list, std::string_view rule);
// prefer: "auto" (also for empty), "bash", "powershell" or "pwsh"; path trimmed.
Result<> SetShell(Config& config, std::string_view prefer, std::string_view path);

}  // namespace qm::config
