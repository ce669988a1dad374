// The runtime's tool set: the built-in tools with the file and search tools
// replaced by copies bound to one workspace, its roots, guards and session
// temporary folder.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "netclient/proxy.h"
#include "sandbox/sandbox.h"
#include "sessiontemp/sessiontemp.h"
#include "tool/tool.h"
#include "tool_builtin/confine.h"
#include "tool_builtin/grep.h"
#include "tool_builtin/paths.h"
#include "tool_builtin/tools.h"
#include "tool_builtin/write_file.h"

namespace qm::tool::builtin {

struct Workspace {
  std::string WorkDir;
  std::vector<std::string> WritableRoots;
  std::vector<std::string> ForbiddenReadRoots;
  // The bash sandbox request with its shell (picked once, so no call probes
  // for one); grep prepares ripgrep's launch with it too.
  sandbox::Spec Sandbox;
  std::chrono::seconds BashTimeout{120};
  std::string RgPath;  // empty: the native search engine
  PathResolverPtr Paths;
  SessionDataGuard Guard;
  ManagedConfigPaths Managed;
  FileOverlayPtr Overlay;
  sessiontemp::Manager SessionTemp;
  WriteReceiptFunc WriteReceipt;
  netclient::ProxySpec Proxy;  // the network settings web_fetch follows

  // Every built-in (only the enabled ones when the list is not empty), in
  // name order, with the workspace-bound tools in place of their records.
  std::vector<ToolPtr> Tools(const std::vector<std::string>& enabled) const;

  // What the writer tools are bound to.
  WriteConfinement Writers() const;
};

// Registers the bare records of this package's tools once per process
// (RegisterBuiltinTools).
void RegisterFileTools();

// The writers of a runtime without a workspace folder: no work folder,
// overlay, temporary folders or receipt.
std::vector<ToolPtr> ConfineWriters(const std::vector<std::string>& roots, const ManagedConfigPaths& managed,
                                    const SessionDataGuard& guard, const std::vector<std::string>& forbidRoots);

// The bash tool of a runtime without a workspace folder: the session-data
// guard, the sandbox request (its shell when that has a path, else the
// automatic choice) and the time-out (none when not given).
ToolPtr ConfineBash(const SessionDataGuard& guard, const sandbox::Spec& sb, std::optional<Duration> timeout = {});

// The grep tool of a runtime without a workspace folder.
ToolPtr ConfineGrep(const std::string& rgPath, const sandbox::Spec& sb, const std::vector<std::string>& forbidRoots);

// A copy of a bash tool whose enforced sandbox may write only below the real
// roots; null for another tool, another sandbox mode or no root that resolves.
ToolPtr RebindBashWriteRoots(const ToolPtr& t, const std::vector<std::string>& roots);

// A copy of a tool bound to other temporary folders, for the tools that use them.
ToolPtr BindSessionTemp(const ToolPtr& t, sessiontemp::Manager temp);

// The readers of a runtime without a workspace folder.
std::vector<ToolPtr> ConfineReaders(const std::vector<std::string>& forbidRoots);

}  // namespace qm::tool::builtin
