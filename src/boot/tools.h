// Registration of a runtime's own tools: the built-in tools bound to the
// workspace, and the turn-exit tools.
#pragma once

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "netclient/proxy.h"
#include "sandbox/sandbox.h"
#include "sessiontemp/sessiontemp.h"
#include "tool/builtin/tools.h"
#include "tool/builtin/workspace.h"
#include "tool/registry.h"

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

// Trimmed and lower-cased, empty or "auto".
bool autoShellPrefer(std::string_view prefer);

}  // namespace qm::boot
