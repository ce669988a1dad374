// Configured MCP server entries as launch records, with the runtime's
// defaults, the per-server adjustments of the servers we know and each
// server's private state folder.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "config/config.h"
#include "mcplaunch/mcplaunch.h"
#include "plugin/spec.h"

namespace qm::pluginspec {

struct Options {
  Duration DefaultStartupTimeout{0};
  Duration DefaultCallTimeout{0};
  mcplaunch::ManagerPtr LaunchManager;
  std::string ConfigSource;  // for entries that carry none
  std::string StateHome;     // empty: no state folders
  std::vector<std::string> WriterRoots;
  std::vector<std::string> ForbidReadRoots;
  bool Network = false;
  std::map<std::string, std::string> PackageOwners;  // server name -> package
};

// One record per entry, in order.
std::vector<plugin::Spec> ForRootWithOptions(const std::vector<config::PluginEntry>& entries,
                                             std::string_view workspace_root, const Options& options);
plugin::Spec FromEntry(std::string_view workspace_root, const config::PluginEntry& entry, const Options& options);
// Process mode "host" unless set; with a state home, the server's state folder.
void ApplyIsolation(plugin::Spec* spec, std::string_view workspace_root, const Options& options);
// The records with the adjustments of the code-graph and codebase-memory servers.
std::vector<plugin::Spec> ApplyKnownOverrides(std::vector<plugin::Spec> specs, std::string_view workspace_root);
plugin::Spec ApplyKnownOverride(std::string_view workspace_root, plugin::Spec spec);
// Server name -> the plugin package that contributed it.
std::map<std::string, std::string> PackageOwners(const config::Config* cfg);

// <state home>/mcp-state/<16 digits of the workspace fingerprint, or "global">/<slug of the name>.
std::string MCPStateDir(std::string_view state_home, std::string_view workspace_root, std::string_view name);

bool isCodeGraphSpecName(std::string_view name);
bool isCodebaseMemoryID(std::string_view id);
bool isCodebaseMemoryCommand(std::string_view command);
bool isCodebaseMemorySpec(const plugin::Spec& spec);
bool isStdioSpecType(std::string_view type);

}  // namespace qm::pluginspec
