// The install_source tool: the model's way to install or uninstall a skill,
// an MCP server or a plugin package from a source. Nothing from a source is
// fetched, run or written without the user's approval: an apply goes through
// the approval hook, and without one the tool refuses.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "tool/tool.h"

namespace qm::netclient {
class Client;
}

namespace qm::installsource {

struct MCPConnectResult {
  int ToolCount = 0;
  std::function<void()> Disconnect;  // may be empty
};
using MCPConnector = std::function<Result<MCPConnectResult>(const config::PluginEntry& entry)>;
using OnDisconnectFunc = std::function<bool(std::string_view serverName)>;
// Sees the actions about to be applied (their JSON texts); an error refuses them.
using ApprovalFunc = std::function<Error(const std::vector<std::string>& actions)>;

struct ToolOptions {
  std::string Root;  // empty: the current folder
  std::string Home;  // empty: the user's home folder
  std::shared_ptr<netclient::Client> HTTPClient;
  MCPConnector ConnectMCP;
  OnDisconnectFunc OnDisconnect;
  ApprovalFunc Approval;
  bool RequireApprovedPlan = false;
};

tool::ToolPtr NewTool(ToolOptions opts);

inline constexpr std::string_view kToolName = "install_source";

}  // namespace qm::installsource
