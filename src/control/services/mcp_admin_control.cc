/*
 * Forwards administration calls to the runtime's MCP services. Connecting a configured server and
 * reconnecting one take a longer path through OnApprovalTask, which runs the service's asking
 * variant on a task of the group, with the launch approver in its context, and blocks the caller
 * until the result is there. The other overrides call the service directly on the caller's thread
 * and pass no context. The task group is held by reference, so it has to outlive the object.
 */
#include "control/services/mcp_admin_control.h"

#include <future>

namespace qm::control {

MCPAdminControl::MCPAdminControl(Required<MCPServices> mcp, std::shared_ptr<plugin::LaunchApprover> approver,
                                 TaskGroup& tasks)
    : mcp_(std::move(mcp)), approver_(std::move(approver)), tasks_(tasks) {}

// With a null approver the context goes on unchanged, so code further down finds no approver in it
// unless the caller had put one there.
Context MCPAdminControl::WithLaunchApproval(const Context& ctx) const {
  return approver_ ? plugin::WithLaunchApprover(ctx, approver_) : ctx;
}

Result<int> MCPAdminControl::OnApprovalTask(const std::function<Result<int>(const Context&)>& fn) {
  // The user's answer may take long: the wait ends when the tasks close.
  auto done = std::make_shared<std::promise<Result<int>>>();
  // The future is taken before the task starts. The promise sits behind a shared pointer because a
  // std::promise can only be moved, while the lambda that captures it stays copyable.
  auto answer = done->get_future();
  const bool started =
      tasks_.Go([this, fn, done](const Context& ctx) { done->set_value(fn(WithLaunchApproval(ctx))); });
  // A task that was not started never sets the promise, so the refusal has to return before the
  // wait below.
  if (!started) return Fail(Error::New("the session is closing"));
  return answer.get();
}

// Nothing carries an outcome back to the caller, so fn has to report its own result.
bool MCPAdminControl::StartApprovalTask(std::function<void(const Context&)> fn) {
  return tasks_.Go([this, fn = std::move(fn)](const Context& ctx) { fn(WithLaunchApproval(ctx)); });
}

Result<int> MCPAdminControl::AddMCPServer(const config::PluginEntry& entry) { return mcp_->AddMCPServer(entry); }

Result<int> MCPAdminControl::ConnectMCPServer(const config::PluginEntry& entry) {
  return mcp_->ConnectMCPServer(entry);
}

Result<int> MCPAdminControl::RegisterMCPServerOnDemand(const config::PluginEntry& entry) {
  return mcp_->RegisterMCPServerOnDemand(entry);
}

Result<mcpdiag::MCPInstallResult> MCPAdminControl::InstallMCPServer(const config::PluginEntry& entry,
                                                                    std::string_view scope) {
  return mcp_->InstallMCPServer(entry, scope);
}

Result<int> MCPAdminControl::ConnectConfiguredMCPServer(std::string_view raw) {
  // The task works on an owned copy of the name instead of the caller's view. The name is passed
  // on as given, without trimming.
  const std::string name(raw);
  return OnApprovalTask([this, name](const Context& ctx) { return mcp_->ConnectConfiguredMCPServerAsking(ctx, name); });
}

Result<int> MCPAdminControl::ReconnectMCPServer(std::string_view raw) {
  const std::string name(raw);
  return OnApprovalTask([this, name](const Context& ctx) { return mcp_->ReconnectMCPServerAsking(ctx, name); });
}

Result<bool> MCPAdminControl::MCPServerEnabled(std::string_view name) const { return mcp_->MCPServerEnabled(name); }

Error MCPAdminControl::SetMCPServerEnabled(std::string_view name, std::string_view scope, bool enabled) {
  return mcp_->SetMCPServerEnabled(name, scope, enabled);
}

Error MCPAdminControl::ClearMCPServerOverride(std::string_view name, std::string_view scope) {
  return mcp_->ClearMCPServerOverride(name, scope);
}

bool MCPAdminControl::DisconnectMCPServer(std::string_view name) { return mcp_->DisconnectMCPServer(name); }

bool MCPAdminControl::UnregisterMCPServerTools(std::string_view name) { return mcp_->UnregisterMCPServerTools(name); }

MCPRemoval MCPAdminControl::RemoveMCPServer(std::string_view name) { return mcp_->RemoveMCPServer(name); }

Result<MCPImportCounts> MCPAdminControl::ImportMCPEntries(const std::vector<config::PluginEntry>& entries) {
  return mcp_->ImportMCPEntries(entries);
}

std::vector<std::string> MCPAdminControl::ConfiguredMCPNames() const { return mcp_->ConfiguredMCPNames(); }

std::vector<std::string> MCPAdminControl::DisconnectedMCPNames() const { return mcp_->DisconnectedMCPNames(); }

std::vector<MCPServerState> MCPAdminControl::ConfiguredMCPServers() const { return mcp_->ConfiguredMCPServers(); }

std::optional<std::map<std::string, int>> MCPAdminControl::MCPCatalogTools() const { return mcp_->MCPCatalogTools(); }

}  // namespace qm::control
