// The MCP administration a pane hands its routes: the runtime's MCP services,
// with the user's connects run on tasks of the pane's own, so that a launch
// approval they ask for waits at most until the pane closes.
//
//   MCPAdminControl admin(services.MCP, approver, tasks);
//   auto tools = admin.ReconnectMCPServer("docs");  // may ask the user first
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/task_group.h"
#include "control/services/mcp_admin.h"
#include "control/services/services.h"
#include "plugin/launch_approval.h"

namespace qm::control {

class MCPAdminControl final : public MCPAdministration {
 public:
  // approver: who is asked before a workspace's server starts; null when
  // nobody can answer (headless). tasks outlive this component.
  MCPAdminControl(Required<MCPServices> mcp, std::shared_ptr<plugin::LaunchApprover> approver, TaskGroup& tasks);

  // ctx carrying the launch approver.
  Context WithLaunchApproval(const Context& ctx) const;
  // fn on one of the tasks with a context that carries the launch approver
  // and ends when the tasks close; its result.
  Result<int> OnApprovalTask(const std::function<Result<int>(const Context&)>& fn);
  // The same without waiting for the answer; false when the session is closing.
  bool StartApprovalTask(std::function<void(const Context&)> fn);

  Result<int> AddMCPServer(const config::PluginEntry& entry) override;
  Result<int> ConnectMCPServer(const config::PluginEntry& entry) override;
  Result<int> RegisterMCPServerOnDemand(const config::PluginEntry& entry) override;
  Result<mcpdiag::MCPInstallResult> InstallMCPServer(const config::PluginEntry& entry,
                                                     std::string_view scope) override;
  Result<int> ConnectConfiguredMCPServer(std::string_view name) override;
  Result<int> ReconnectMCPServer(std::string_view name) override;
  Result<bool> MCPServerEnabled(std::string_view name) const override;
  Error SetMCPServerEnabled(std::string_view name, std::string_view scope, bool enabled) override;
  Error ClearMCPServerOverride(std::string_view name, std::string_view scope) override;
  bool DisconnectMCPServer(std::string_view name) override;
  bool UnregisterMCPServerTools(std::string_view name) override;
  MCPRemoval RemoveMCPServer(std::string_view name) override;
  Result<MCPImportCounts> ImportMCPEntries(const std::vector<config::PluginEntry>& entries) override;
  std::vector<std::string> ConfiguredMCPNames() const override;
  std::vector<std::string> DisconnectedMCPNames() const override;
  std::vector<MCPServerState> ConfiguredMCPServers() const override;
  std::optional<std::map<std::string, int>> MCPCatalogTools() const override;

 private:
  const Required<MCPServices> mcp_;
  const std::shared_ptr<plugin::LaunchApprover> approver_;
  TaskGroup& tasks_;
};

}  // namespace qm::control
