// MCP administration: how a pane adds, installs, connects, switches,
// disconnects and removes the MCP servers of its runtime, with the
// configuration files, the activation store, the host, the tool registry and
// the capability runtime kept in step. The settings routes and the install
// tools reach it through the session interface; the controller delegates to
// the manager the assembly gives it.
//
//   auto r = api->InstallMCPServer(entry, "local");  // ready, or what the user must do
//   api->SetMCPServerEnabled("docs", "project", false);
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "mcpdiag/install_result.h"
#include "plugin/client.h"

namespace qm::control {

// The scope of an install: "user" (also any other value), "local" (the user
// file, switched on for this workspace only) or "project" (quillmot.toml).
inline constexpr std::string_view kMCPScopeUser = "user";
inline constexpr std::string_view kMCPScopeLocal = "local";
inline constexpr std::string_view kMCPScopeProject = "project";

// One configured server as the settings page shows it.
struct MCPServerState {
  config::PluginEntry Entry;
  bool Enabled = false;
  // A project-scope switch of this server exists for this workspace.
  bool LocalOverride = false;
  // From the server's schema cache: its instructions and tools.
  std::string Description;
  std::vector<plugin::ToolInfo> Tools;
  // A cached schema exists but was taken from another launch of the server.
  bool Stale = false;
};

struct MCPImportCounts {
  int Total = 0;
  int Added = 0;
  int Updated = 0;
  int Connected = 0;
  int Failed = 0;
  int Skipped = 0;
  bool operator==(const MCPImportCounts&) const = default;
};

// The removal itself stands even when Err reports a failed clean-up.
struct MCPRemoval {
  bool Disconnected = false;  // a live server was closed
  Error Err;
};

class MCPAdministration {
 public:
  virtual ~MCPAdministration() = default;

  // Saves a global server in the user file after it connected; nothing is
  // saved when it does not connect.
  virtual Result<int> AddMCPServer(const config::PluginEntry& entry) = 0;
  // Connects now, or lists the tools of the live server; writes no file.
  virtual Result<int> ConnectMCPServer(const config::PluginEntry& entry) = 0;
  // Registers cached tools (or a connect tool) that start the server on first use.
  virtual Result<int> RegisterMCPServerOnDemand(const config::PluginEntry& entry) = 0;
  // The front end's install: refusals are results; an error only when a
  // save or the confinement to this workspace failed.
  virtual Result<mcpdiag::MCPInstallResult> InstallMCPServer(const config::PluginEntry& entry,
                                                             std::string_view scope) = 0;
  virtual Result<int> ConnectConfiguredMCPServer(std::string_view name) = 0;
  // Drops the live server and its recorded failure, then connects again.
  virtual Result<int> ReconnectMCPServer(std::string_view name) = 0;
  virtual Result<bool> MCPServerEnabled(std::string_view name) const = 0;
  // scope: "global" or "project". Enabling registers the server on demand;
  // disabling disconnects it.
  virtual Error SetMCPServerEnabled(std::string_view name, std::string_view scope, bool enabled) = 0;
  virtual Error ClearMCPServerOverride(std::string_view name, std::string_view scope) = 0;
  // Whether a live server or any of its tools went.
  virtual bool DisconnectMCPServer(std::string_view name) = 0;
  // Keeps the server's tools out of the registry until its next connect;
  // false without a registry.
  virtual bool UnregisterMCPServerTools(std::string_view name) = 0;
  virtual MCPRemoval RemoveMCPServer(std::string_view name) = 0;
  virtual Result<MCPImportCounts> ImportMCPEntries(const std::vector<config::PluginEntry>& entries) = 0;

  // Listings: empty when the configuration cannot be loaded.
  virtual std::vector<std::string> ConfiguredMCPNames() const = 0;
  virtual std::vector<std::string> DisconnectedMCPNames() const = 0;
  virtual std::vector<MCPServerState> ConfiguredMCPServers() const = 0;
  // Registered tools per server; nullopt without a registry.
  virtual std::optional<std::map<std::string, int>> MCPCatalogTools() const = 0;
};

}  // namespace qm::control
