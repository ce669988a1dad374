// Setters of the boundary settings that validate before they change a
// configuration in memory: the permission lists and the shell. The caller
// saves.
#pragma once

#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace qm::config {

// "ask", "allow" or "deny" (trimmed, any case), stored lower-cased.
Result<> SetPermissionMode(Config& config, std::string_view mode);
// Appends a valid rule text (trimmed) to "allow", "ask" or "deny" unless that
// list already holds it.
Result<> AddPermissionRule(Config& config, std::string_view list, std::string_view rule);
// prefer: "auto" (also for empty), "bash", "powershell" or "pwsh"; path trimmed.
Result<> SetShell(Config& config, std::string_view prefer, std::string_view path);

}  // namespace qm::config
