// Registration of a runtime's own tools: the built-in tools bound to the
// workspace, and the turn-exit tools.
#pragma once

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "command/command.h"
#include "config/config.h"
#include "control/services/services.h"
#include "netclient/http.h"
#include "netclient/proxy.h"
#include "plugin/host.h"
#include "pluginspec/pluginspec.h"
#include "sandbox/sandbox.h"
#include "sessiontemp/sessiontemp.h"
#include "skill/store.h"
#include "tool/registry.h"
#include "tool_builtin/file_tools.h"
#include "tool_builtin/workspace.h"

namespace qm::control {
class Controller;
}

namespace qm::boot {

struct builtinSettings {
  std::vector<std::string> enabled;
  std::vector<std::string> writeRoots;
  std::chrono::seconds bashTimeout{120};
  tool::builtin::PathResolverPtr paths;
  sandbox::Spec sandbox;
  std::string rgPath;
  std::ostream* stderrWriter = nullptr;
  std::string workspaceRoot;
  netclient::ProxySpec proxy;
  std::vector<std::string> forbidReadRoots;
  tool::builtin::SessionDataGuard guard;
  tool::builtin::ManagedConfigPaths managed;
  tool::builtin::FileOverlayPtr overlay;
  sessiontemp::Manager sessionTemp;
  tool::builtin::WriteReceiptFunc fileWriteRecorder;
};

// The built-in tools, configured for the workspace where it is set.
void addBuiltins(tool::Registry& registry, const builtinSettings& s);

// ask (and conclude_blocked once it exists).
void addTurnExitTools(tool::Registry& registry);

// The custom commands of the workspace's command folders; a file that fails
// to load leaves the others (the error goes to errw).
std::vector<command::Command> loadCustomCommands(std::string_view root, std::ostream& errw);

// slash_command over the store's slash skills (with implicit invocation)
// followed by the visible custom commands.
tool::ToolPtr newSlashCommandTool(const skill::StorePtr& store, bool implicit,
                                  const std::vector<command::Command>& commands);

// install_source with the hooks through which it connects and disconnects
// MCP servers of the running runtime; no approval hook, so it installs
// nothing on its own.
void addInstallSourceTool(const Context& ctx, const std::shared_ptr<tool::Registry>& registry,
                          const plugin::HostPtr& host, std::string_view root, const netclient::ProxySpec& proxy,
                          std::ostream* errw, const pluginspec::Options& launch);

// The docs command over the product documents embedded in the program.
std::shared_ptr<control::DocsServices> newDocsServices();

// Trimmed and lower-cased, empty or "auto".
bool autoShellPrefer(std::string_view prefer);

}  // namespace qm::boot
