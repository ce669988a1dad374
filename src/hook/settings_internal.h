// Reading one settings file and finding the global one, shared by loading,
// the trust record and the inspection.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hook/hook.h"

namespace qm::hook {

struct settingsFile {
  std::string status;      // "missing", "unreadable", "malformed" or "ok"
  std::string parseError;  // for "unreadable" and "malformed"
  std::vector<std::pair<Event, std::vector<HookConfig>>> entries;
};
// root: the workspace for its own settings file, read below it (no link out,
// no device or FIFO); empty for the user's files, whose links are followed.
settingsFile readSettingsFile(std::string_view path, const std::string& root = "");

struct globalSource {
  std::string path;
  settingsFile file;
  bool legacy = false;
};
// The global file, or the legacy one when the global file is missing.
globalSource findGlobalSource(const LoadOptions& opts);
// The legacy file in use lies inside the workspace (it is the workspace's own).
bool legacyInsideWorkspace(const globalSource& g, std::string_view workspaceRoot);

// The compiler's message for a matcher that does not compile, else empty.
std::string matcherError(std::string_view match);

}  // namespace qm::hook
