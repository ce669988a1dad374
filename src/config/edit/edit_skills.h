// The skill edits of a configuration in memory: extra skill folders and
// their exclusions, disabled skills and implicit invocation, matched by the
// comparison key of a skill folder (skill_path.h). The caller saves.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"
#include "config/skill_path.h"
#include "path/style.h"

namespace qm::config {

// Each edit compares folders by their key under the style (the host's by
// default) and stores the trimmed path as written.

// Drops the folder's exclusions, then appends it unless it is listed.
Result<> AddSkillPath(Config& config, std::string_view path);
Result<> AddSkillPath(Config& config, std::string_view path, path::PathStyle style);
// Removes the first listed entry of that folder; exclusions stay.
Result<bool> RemoveSkillPath(Config& config, std::string_view path);
Result<bool> RemoveSkillPath(Config& config, std::string_view path, path::PathStyle style);
// Appends the folder to the exclusions unless it is there; paths stay.
Result<> ExcludeSkillPath(Config& config, std::string_view path);
Result<> ExcludeSkillPath(Config& config, std::string_view path, path::PathStyle style);
// Removes every exclusion of the folder.
Result<> RestoreSkillPath(Config& config, std::string_view path);
Result<> RestoreSkillPath(Config& config, std::string_view path, path::PathStyle style);
Result<> SetSkillPathEnabled(Config& config, std::string_view path, bool enabled);
Result<> SetSkillPathEnabled(Config& config, std::string_view path, bool enabled, path::PathStyle style);
void removeExcludedSkillPath(Config& config, std::string_view key, path::PathStyle style);

// Disables (appending the name as written) or enables a skill by name; the
// stored list comes back cleaned of blank, invalid and repeated names.
Result<> SetSkillEnabled(Config& config, std::string_view name, bool enabled);
void SetSkillImplicitInvocation(Config& config, bool enabled);

}  // namespace qm::config
