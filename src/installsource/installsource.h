// The install_source tool: the model's way to install or uninstall a skill,
// an MCP server or a plugin package from a source, in two phases: a plan
// (which writes nothing) with per-action risk and a plan id, then an apply
// of exactly that plan. The permission layer puts a plan id that begins
// "high:" to the user; fetches go through the address guard.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "netclient/proxy.h"
#include "tool/tool.h"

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
  // Where global skills and plugin state live; empty: <Home>/.quillmot when
  // Home is given, else the storage root "home".
  std::string QuillmotHome;
  // The proxy policy of fetches; every fetch goes through the address guard.
  netclient::ProxySpec Proxy;
  // GitHub's web, raw-content and REST hosts (tests point them at loopback).
  std::string GitHubWeb = "https://github.com";
  std::string GitHubRaw = "https://raw.githubusercontent.com";
  std::string GitHubAPI = "https://api.github.com";
  // Whether git runs here (empty: gitcmd::Available); without it a GitHub
  // repository is fetched as a tarball.
  std::function<bool()> GitAvailable;
  MCPConnector ConnectMCP;
  OnDisconnectFunc OnDisconnect;
  ApprovalFunc Approval;
  bool RequireApprovedPlan = false;
};

tool::ToolPtr NewTool(ToolOptions opts);

// GitHub's hosts from the user's environment (QUILLMOT_GITHUB_WEB_URL,
// _RAW_URL, _API_URL: a mirror; tests point them at loopback), never from a
// workspace; unset ones keep their defaults.
void GitHubHostsFromEnvironment(ToolOptions& opts);

inline constexpr std::string_view kToolName = "install_source";

}  // namespace qm::installsource
