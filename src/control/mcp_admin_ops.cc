// The MCP administration and capability scope operations of the session
// interface, over the runtime's MCP services and the scope descriptions.
#include <future>

#include "control/controller.h"
#include "control/scopes.h"

namespace qm::control {

Result<int> Controller::AddMCPServer(const config::PluginEntry& entry) { return services_.MCP->AddMCPServer(entry); }

Result<int> Controller::ConnectMCPServer(const config::PluginEntry& entry) {
  return services_.MCP->ConnectMCPServer(entry);
}

Result<int> Controller::RegisterMCPServerOnDemand(const config::PluginEntry& entry) {
  return services_.MCP->RegisterMCPServerOnDemand(entry);
}

Result<mcpdiag::MCPInstallResult> Controller::InstallMCPServer(const config::PluginEntry& entry,
                                                               std::string_view scope) {
  return services_.MCP->InstallMCPServer(entry, scope);
}

Context Controller::withLaunchApproval(const Context& ctx) const {
  return launchApprover_ ? plugin::WithLaunchApprover(ctx, launchApprover_) : ctx;
}

Result<int> Controller::onApprovalTask(const std::function<Result<int>(const Context&)>& fn) {
  // The user's answer may take long: the wait ends when the controller closes.
  auto done = std::make_shared<std::promise<Result<int>>>();
  auto answer = done->get_future();
  const bool started = background_.Go([this, fn, done](const Context& ctx) {
    done->set_value(fn(withLaunchApproval(ctx)));
  });
  if (!started) return Fail(Error::New("the session is closing"));
  return answer.get();
}

Result<int> Controller::ConnectConfiguredMCPServer(std::string_view raw) {
  const std::string name(raw);
  return onApprovalTask(
      [this, name](const Context& ctx) { return services_.MCP->ConnectConfiguredMCPServerAsking(ctx, name); });
}

Result<int> Controller::ReconnectMCPServer(std::string_view raw) {
  const std::string name(raw);
  return onApprovalTask(
      [this, name](const Context& ctx) { return services_.MCP->ReconnectMCPServerAsking(ctx, name); });
}

Result<bool> Controller::MCPServerEnabled(std::string_view name) const { return services_.MCP->MCPServerEnabled(name); }

Error Controller::SetMCPServerEnabled(std::string_view name, std::string_view scope, bool enabled) {
  return services_.MCP->SetMCPServerEnabled(name, scope, enabled);
}

Error Controller::ClearMCPServerOverride(std::string_view name, std::string_view scope) {
  return services_.MCP->ClearMCPServerOverride(name, scope);
}

bool Controller::DisconnectMCPServer(std::string_view name) { return services_.MCP->DisconnectMCPServer(name); }

bool Controller::UnregisterMCPServerTools(std::string_view name) {
  return services_.MCP->UnregisterMCPServerTools(name);
}

MCPRemoval Controller::RemoveMCPServer(std::string_view name) { return services_.MCP->RemoveMCPServer(name); }

Result<MCPImportCounts> Controller::ImportMCPEntries(const std::vector<config::PluginEntry>& entries) {
  return services_.MCP->ImportMCPEntries(entries);
}

std::vector<MCPServerState> Controller::ConfiguredMCPServers() const { return services_.MCP->ConfiguredMCPServers(); }

std::optional<std::map<std::string, int>> Controller::MCPCatalogTools() const {
  return services_.MCP->MCPCatalogTools();
}

::qm::control::CapabilityScope Controller::CapabilityScope() const {
  ::qm::control::CapabilityScope s = DescribeScope(WorkspaceRoot());
  s.Current = true;
  return s;
}

}  // namespace qm::control
