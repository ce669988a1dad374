// The module folders of a project, for /plan-exec's routing of plan steps:
// the source folders two levels below the nearest project folder.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "control/services/services.h"

namespace qm::control {

// The folders under the project folder (start, or one of its two parents,
// holding go.mod, package.json or .git) that directly hold files, as
// "/"-separated relative paths in walk order; empty without a project folder.
std::vector<std::string> detectProjectModules(std::string_view start);

// Detection started at the workspace root.
std::shared_ptr<ProjectModules> NewProjectModules(std::string workspaceRoot);

}  // namespace qm::control
