// What installed plugin packages add to a loaded configuration: their MCP
// servers (never over a configured name) and their skill, agent and command
// folders, with the package that owns each.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "path/style.h"

namespace qm::pluginpkg {
struct MCPServer;
struct InstalledPackage;
}  // namespace qm::pluginpkg

namespace qm::config {

// Folds the enabled packages of the home folder into config, in installed-name order.
void mergeInstalledPluginPackages(Config* config, std::string_view workspace);
// Adds one folder to the skill paths (unless listed under any spelling) and records its owner.
void addPluginSkillRoot(Config& config, std::string_view folder, std::string_view package, bool agent);
bool stringSliceContainsPath(const std::vector<std::string>& list, std::string_view path);

// The entry of one manifest server of an installed package.
PluginEntry pluginPackageEntry(const pluginpkg::InstalledPackage& pkg, std::string_view name,
                               const pluginpkg::MCPServer& server, std::string_view workspace);

// The path variables: ${CLAUDE_PLUGIN_ROOT} / $CLAUDE_PLUGIN_ROOT become the
// package root and ${CLAUDE_PROJECT_DIR} / $CLAUDE_PROJECT_DIR the workspace;
// the text after each occurrence up to the next "$" takes the path style's
// separators.
std::string expandPluginPathVar(std::string_view text, std::string_view variable, std::string_view value,
                                path::PathStyle style);
std::string pluginPackageValue(std::string_view root, std::string_view text, path::PathStyle style);
std::string pluginPackageWorkspaceValue(std::string_view root, std::string_view workspace, std::string_view text,
                                        path::PathStyle style);
// The expanded command, joined to the root when it is not absolute.
std::string pluginPackageCommand(std::string_view root, std::string_view workspace, std::string_view command,
                                 path::PathStyle style);

}  // namespace qm::config
