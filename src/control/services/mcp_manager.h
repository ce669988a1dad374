// The MCP manager of one runtime: the MCP services the assembly hands the
// controller. Every operation reads the configuration files and the
// activation store afresh for the workspace root, works on the runtime's
// host and tool registry, and keeps the capability runtime in step, so that
// use_capability and routing see the servers the settings page shows.
//
//   auto mcp = NewMCPManager({.Host = host, .Registry = reg, .Capabilities = rt,
//                             .WorkspaceRoot = root, .Launch = launch});
//   mcp->InstallMCPServer(entry, "local");
#pragma once

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "agent/capability/mcp_runtime.h"
#include "base/context.h"
#include "config/activation.h"
#include "config/config.h"
#include "control/services/services.h"
#include "plugin/host.h"
#include "plugin/spec.h"
#include "pluginspec/pluginspec.h"
#include "tool/registry.h"

namespace qm::control {

struct MCPManagerOptions {
  plugin::HostPtr Host;                          // required
  std::shared_ptr<tool::Registry> Registry{};    // may be absent: no tools are added or removed
  agent::MCPCapabilityRuntimePtr Capabilities{};  // may be absent
  std::string WorkspaceRoot;
  // The runtime's launch defaults: time-outs, launch store, isolation, state folders.
  pluginspec::Options Launch{};
  std::ostream* Stderr = nullptr;  // where started servers' standard error goes
  // Connections and lazy starts live under it.
  Context Life = Background();
  config::ActivationStore Store{};
};

std::shared_ptr<MCPServices> NewMCPManager(MCPManagerOptions o);
// The host a manager made by NewMCPManager administers; none for other services.
plugin::HostPtr MCPHostOf(const MCPServices& services);

// The configured servers as the settings page shows them, for a workspace:
// switches from the store (the entry's auto_start when it cannot be read),
// and the facts of each server's schema cache for its launch record.
std::vector<MCPServerState> mcpServerStates(const std::vector<config::PluginEntry>& entries, std::string_view root,
                                            const config::ActivationStore& store, const pluginspec::Options& launch);

// The launch record of an entry in the workspace: "${VAR}" expanded, the
// known servers' adjustments, a workspace file's server run in the workspace
// and waiting for the user's approval of its launch.
plugin::Spec mcpIdentitySpec(const config::PluginEntry& entry, std::string_view root,
                             const pluginspec::Options& launch);

// "mcp__" + the normalised server name + "__".
std::string mcpToolPrefix(std::string_view server);

}  // namespace qm::control
