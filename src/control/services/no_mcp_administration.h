// The MCP services of a runtime without MCP servers: no host, nothing
// configured, and every change refused with "MCP servers are unavailable".
// The stand-in MCP services and the test doubles share it.
#pragma once

#include "control/services/services.h"

namespace qm::control {

// Gives each caller an answer it can handle without a special case: lists come back empty, changes
// carry one shared error, and the plain bool methods return false. The class is not final, so a
// test double can override just the methods it needs.
class NoMCPServices : public MCPServices {
 public:
  std::optional<plugin::HostView> Host() override { return std::nullopt; }
  Result<int> AddMCPServer(const config::PluginEntry&) override { return Fail(unavailable()); }
  Result<int> ConnectMCPServer(const config::PluginEntry&) override { return Fail(unavailable()); }
  Result<int> RegisterMCPServerOnDemand(const config::PluginEntry&) override { return Fail(unavailable()); }
  Result<mcpdiag::MCPInstallResult> InstallMCPServer(const config::PluginEntry&, std::string_view) override {
    return Fail(unavailable());
  }
  Result<int> ConnectConfiguredMCPServer(std::string_view) override { return Fail(unavailable()); }
  Result<int> ReconnectMCPServer(std::string_view) override { return Fail(unavailable()); }
  // Calls the plain method virtually and ignores the context, so overriding
  // ConnectConfiguredMCPServer in a subclass changes this form too. The reconnect pair works the
  // same way.
  Result<int> ConnectConfiguredMCPServerAsking(const Context&, std::string_view name) override {
    return ConnectConfiguredMCPServer(name);
  }
  Result<int> ReconnectMCPServerAsking(const Context&, std::string_view name) override {
    return ReconnectMCPServer(name);
  }
  // An error and not false, so that a server that cannot be looked up is not taken for a disabled
  // one.
  Result<bool> MCPServerEnabled(std::string_view) const override { return Fail(unavailable()); }
  Error SetMCPServerEnabled(std::string_view, std::string_view, bool) override { return unavailable(); }
  Error ClearMCPServerOverride(std::string_view, std::string_view) override { return unavailable(); }
  bool DisconnectMCPServer(std::string_view) override { return false; }
  bool UnregisterMCPServerTools(std::string_view) override { return false; }
  MCPRemoval RemoveMCPServer(std::string_view) override { return {false, unavailable()}; }
  Result<MCPImportCounts> ImportMCPEntries(const std::vector<config::PluginEntry>&) override {
    return Fail(unavailable());
  }
  std::vector<std::string> ConfiguredMCPNames() const override { return {}; }
  std::vector<std::string> DisconnectedMCPNames() const override { return {}; }
  std::vector<MCPServerState> ConfiguredMCPServers() const override { return {}; }
  // No value, as distinct from an empty map, which would be a catalogue without tools.
  std::optional<std::map<std::string, int>> MCPCatalogTools() const override { return std::nullopt; }

 private:
  // Keeps the message in one place, so all refusals read the same.
  static Error unavailable() { return Error::New("MCP servers are unavailable"); }
};

}  // namespace qm::control
