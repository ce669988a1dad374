// The remembered workspace folders ("serve-workspaces.json" in the state
// root, newest first, at most 32) and the folder check of a pane's workspace.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qm::serve {

inline constexpr size_t kMostRememberedWorkspaces = 32;

// The file's path; empty when the state root is unknown.
std::string workspacesPath();
// The remembered folders in stored order; empty when the file is missing or unreadable.
std::vector<std::string> Workspaces();
// Adds dir at the front unless it is listed already.
void rememberWorkspace(std::string_view dir);
// Drops every entry equal to dir.
void forgetWorkspace(std::string_view dir);
// The absolute folder, or "missing path", "<abs> is not a directory" or the file system's error.
Result<std::string> resolveWorkspaceDir(std::string_view path);

}  // namespace qm::serve
